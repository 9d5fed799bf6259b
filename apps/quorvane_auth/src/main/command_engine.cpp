/*
 * Puts two token engines behind the one TokenService interface, so that a command calls the same
 * methods whichever key it has. The legacy service refuses options its format cannot carry and
 * reshapes its engine's claims into the standard struct, while the standard service turns a
 * request into engine claims or checks and passes the results on. Errors travel back as values,
 * unwrapped or converted to the type each method returns. Each service owns its engine, and its
 * methods are const.
 */
#include "command_engine.hpp"

#include <string>
#include <utility>

#include "quorvane_auth/claims_json.hpp"

namespace quorvane::cli {

namespace {

// Serves methods with either error type: where CommandFailure is expected, the AuthError converts
// through that type's implicit constructor.
std::unexpected<auth::AuthError> failure(std::string_view message) { return std::unexpected(auth::AuthError(message)); }

constexpr std::string_view kLegacyRefreshHoldsNoClaims = "a legacy refresh token holds no claims";

// The legacy format, exactly as it has always been.
class LegacyService final : public TokenService {
 public:
  explicit LegacyService(const auth::SigningKey& key) : engine_(key) {}

  // The request can be ignored because issue refuses one that carries a ttl.
  std::int64_t lifetime(const IssueRequest&) const noexcept override { return auth::kTokenLifetimeSeconds; }

  std::expected<auth::TokenPair, auth::AuthError> issue(const IssueRequest& request) const override {
    // Presence counts, not value: a tenant_id equal to kDefaultTenantId is refused too, although
    // the token would have had that tenant anyway.
    if (request.tenant_id || request.ttl || request.iss || !request.aud.empty() || request.scope ||
        request.not_before || !request.custom_claims.empty())
      return failure(kLegacyKeyTakesNoClaimOptions);
    return engine_.issue_token(request.user_id, request.email, request.role, kDefaultTenantId);
  }

  std::expected<auth::JwtClaims, CommandFailure> verify(std::string_view token,
                                                        const VerifyRequest& request) const override {
    // A leeway given as 0 is refused as well, since the optional then holds a value.
    if (request.leeway || request.iss || !request.aud.empty() || !request.scopes.empty())
      return failure(kLegacyKeyTakesNoClaimOptions);
    auto claims = engine_.verify_token(token);
    if (!claims) return std::unexpected(std::move(claims.error()));
    auth::JwtClaims verified;
    // The JSON must be written before the moves below, which take the strings out of `claims`. If
    // writing it fails, the whole call fails, even though the token has verified.
    if (request.json) {
      auto json = auth::claims_json(*claims);
      if (!json) return std::unexpected(std::move(json.error()));
      verified.json = std::move(*json);
    }
    verified.sub = std::move(claims->sub);
    verified.email = std::move(claims->email);
    verified.role = std::move(claims->role);
    verified.tenant_id = std::move(claims->tenant_id);
    verified.iat = claims->iat;
    verified.exp = claims->exp;
    return verified;
  }

  std::expected<auth::JwtClaims, CommandFailure> verify_refresh(std::string_view, std::int64_t) const override {
    // Fails without looking at the token or the time.
    return failure(kLegacyRefreshHoldsNoClaims);
  }

  // Calls the engine directly, so a cycle does not include the option checks and claim conversion
  // of issue and verify.
  std::expected<void, auth::AuthError> cycle(std::string_view user_id, std::string_view email, std::string_view role,
                                             std::string_view tenant_id) const override {
    const auto pair = engine_.issue_token(user_id, email, role, tenant_id);
    if (!pair) return std::unexpected(pair.error());
    const auto claims = engine_.verify_token(pair->access_token);
    if (!claims) return std::unexpected(claims.error());
    return {};
  }

  const auth::JwtEngine* jwt_engine() const noexcept override { return nullptr; }
  std::string_view algorithm() const noexcept override { return "legacy"; }

 private:
  auth::TokenEngine engine_;
};

// Standard tokens (JWS) under the configured JWKs or a published JWK Set.
class StandardService final : public TokenService {
 public:
  explicit StandardService(auth::JwtEngine engine) : engine_(std::move(engine)) {}

  // Uses the same fallback as issue_claims; change both together, or the lifetime reported will
  // differ from the one issued.
  std::int64_t lifetime(const IssueRequest& request) const noexcept override {
    return request.ttl.value_or(auth::kJwtDefaultLifetimeSeconds);
  }

  std::expected<auth::TokenPair, auth::AuthError> issue(const IssueRequest& request) const override {
    const auth::JwtIssueClaims claims = issue_claims(request);
    // An `at` of 0 still counts as a given time, because only its presence is tested.
    auto pair = request.at ? engine_.issue_pair_at(*request.at, claims) : engine_.issue_pair(claims);
    if (!pair) return std::unexpected(pair.error().error());
    return std::move(*pair);
  }

  std::expected<auth::JwtClaims, CommandFailure> verify(std::string_view token,
                                                        const VerifyRequest& request) const override {
    // Filled by position, so the order must match the fields of JwtChecks. Without a leeway the
    // engine gets 0.
    const auth::JwtChecks checks{request.leeway.value_or(0), request.iss, request.aud, request.json, request.scopes};
    auto claims = request.at ? engine_.verify_access_token_at(*request.at, token, checks)
                             : engine_.verify_access_token(token, checks);
    if (!claims) return std::unexpected(CommandFailure(claims.error()));
    return std::move(*claims);
  }

  // Only the token and the time reach the engine; no issuer, audience or scope is asked for here.
  std::expected<auth::JwtClaims, CommandFailure> verify_refresh(std::string_view token,
                                                                std::int64_t at) const override {
    auto claims = engine_.verify_refresh_token_at(at, token);
    if (!claims) return std::unexpected(CommandFailure(claims.error()));
    return std::move(*claims);
  }

  std::expected<void, auth::AuthError> cycle(std::string_view user_id, std::string_view email, std::string_view role,
                                             std::string_view tenant_id) const override {
    // The first two empty braces stand for iss and aud, as the order in issue_claims shows.
    const auto pair =
        engine_.issue_pair({user_id, email, role, tenant_id, auth::kJwtDefaultLifetimeSeconds, {}, {}, {}, {}});
    if (!pair) return std::unexpected(pair.error().error());
    const auto claims = engine_.verify_access_token(pair->access_token);
    if (!claims) return std::unexpected(claims.error().error());
    return {};
  }

  // Points into this service, so it must not be used after the service is destroyed.
  const auth::JwtEngine* jwt_engine() const noexcept override { return &engine_; }
  std::string_view algorithm() const noexcept override { return auth::algorithm_name(engine_.algorithm()); }

 private:
  auth::JwtEngine engine_;
};

}  // namespace

// Fills in defaults only for what is absent: a ttl of 60 with no tenant gives kDefaultTenantId and
// 60 seconds, and a ttl of 0 stays 0, as no range is checked here.
auth::JwtIssueClaims issue_claims(const IssueRequest& request) noexcept {
  auth::JwtIssueClaims claims{request.user_id,
                              request.email,
                              request.role,
                              request.tenant_id.value_or(kDefaultTenantId),
                              request.ttl.value_or(auth::kJwtDefaultLifetimeSeconds),
                              request.iss,
                              request.aud,
                              {},
                              {}};
  // Set by name, so these do not depend on the field order that the initializer above relies on.
  claims.not_before = request.not_before;
  claims.custom_claims = request.custom_claims;
  claims.scope = request.scope;
  claims.sid = request.sid;
  return claims;
}

std::unique_ptr<TokenService> legacy_service(const auth::SigningKey& key) {
  return std::make_unique<LegacyService>(key);
}

std::unique_ptr<TokenService> standard_service(auth::JwtEngine engine) {
  return std::make_unique<StandardService>(std::move(engine));
}

}  // namespace quorvane::cli
