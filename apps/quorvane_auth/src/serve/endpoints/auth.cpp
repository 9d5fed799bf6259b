// /auth: the token taken from the request, verified through the cache, checked against the revocation list and the
// request's demands.

#include "serve/serve_app.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "endpoints/answers.hpp"
#include "http/http_values.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "serve/server_log.hpp"

namespace quorvane::cli::serve {

namespace {

// The challenges of /auth (RFC 6750 section 3): one fixed text for each
// way a token fails, never anything the token holds.
constexpr std::string_view kChallenge = "Bearer";

std::string_view challenge_of(auth::JwtErrorCode code) noexcept {
  using enum auth::JwtErrorCode;
  switch (code) {
    case kExpired: return R"(Bearer error="invalid_token", error_description="The access token expired")";
    case kNotYetValid: return R"(Bearer error="invalid_token", error_description="The access token is not valid yet")";
    case kBadSignature:
      return R"(Bearer error="invalid_token", error_description="The access token's signature does not verify")";
    case kMalformed: return R"(Bearer error="invalid_token", error_description="The access token is malformed")";
    case kWrongAudience:
      return R"(Bearer error="invalid_token", error_description="The access token is not for this audience")";
    case kWrongIssuer:
      return R"(Bearer error="invalid_token", error_description="The access token's issuer is not accepted")";
    case kUnknownKey:
      return R"(Bearer error="invalid_token", error_description="The access token names a key this server does not hold")";
    case kWrongTokenType:
      return R"(Bearer error="invalid_token", error_description="The token is not an access token")";
    case kKeySetting:
    case kInput:
    case kInsufficientScope: break;
  }
  return R"(Bearer error="invalid_token", error_description="The access token cannot be verified")";
}

constexpr std::string_view kRevokedChallenge =
    R"(Bearer error="invalid_token", error_description="The access token was revoked")";

constexpr std::string_view kNoKeysChallenge =
    R"(Bearer error="invalid_token", error_description="No key is available to verify the access token")";

// The X-Auth headers, in VerifiedToken::headers' order.
constexpr std::array<std::string_view, 5> kClaimHeaders{"X-Auth-Subject", "X-Auth-Email", "X-Auth-Role",
                                                        "X-Auth-Tenant", "X-Auth-Scope"};
constexpr std::string_view kClaimsHeader = "X-Auth-Claims";

// What a request to /auth demands beyond the command line's.
struct Demands {
  std::vector<std::string> aud;     ///< the token must name one of them
  std::vector<std::string> scopes;  ///< the token's scope must hold each
};

// Reads the query of /auth: aud and scope, each as often as wanted, never
// empty; a scope value may hold several scope-tokens one space apart.
std::optional<Demands> read_demands(std::optional<std::string_view> query) {
  Demands demands;
  if (!query) return demands;
  auto fields = read_form(*query);
  if (!fields) return std::nullopt;
  for (FormField& field : *fields) {
    if (field.value.empty()) return std::nullopt;
    if (field.name == "aud") {
      demands.aud.push_back(std::move(field.value));
    } else if (field.name == "scope" && auth::is_valid_scope(field.value)) {
      std::string_view scope = field.value;
      while (!scope.empty()) {
        const std::size_t space = scope.find(' ');
        demands.scopes.emplace_back(scope.substr(0, space));
        scope.remove_prefix(space == std::string_view::npos ? scope.size() : space + 1);
      }
    } else {
      return std::nullopt;
    }
  }
  return demands;
}

std::shared_ptr<const VerifiedToken> verified_token(auth::JwtClaims&& claims, std::uint64_t generation,
                                                    std::int64_t leeway, bool claims_header, bool keep_ids) {
  auto token = std::make_shared<VerifiedToken>();
  token->valid_until = claims.exp > std::numeric_limits<std::int64_t>::max() - leeway
                           ? std::numeric_limits<std::int64_t>::max()
                           : claims.exp + leeway;
  token->generation = generation;
  const auto header = [](const std::optional<std::string>& claim) {
    return claim ? std::string(header_safe(*claim)) : std::string();
  };
  token->headers = {header(claims.sub), header(claims.email), header(claims.role), header(claims.tenant_id),
                    header(claims.scope)};
  if (claims_header) append_base64url(claims.json, token->claims_base64url);
  if (claims.aud) token->aud = std::move(*claims.aud);
  token->scope = std::move(claims.scope);
  if (keep_ids) {
    RevocationIds& ids = token->ids;
    const auto take = [](std::optional<std::string>& claim, std::string& id) {
      if (claim) id = std::move(*claim);
    };
    take(claims.jti, ids.jti);
    take(claims.sid, ids.sid);
    take(claims.iss, ids.iss);
    take(claims.sub, ids.sub);
    take(claims.tenant_id, ids.tenant_id);
    ids.iat = claims.iat.value_or(0);
  }
  return token;
}

// Which of the request's demands the token fails, if any.
enum class Shortfall { kNone, kAudience, kScope };

Shortfall shortfall_of(const VerifiedToken& token, const Demands& demands) noexcept {
  if (!demands.aud.empty() && std::none_of(demands.aud.begin(), demands.aud.end(), [&](const std::string& aud) {
        return std::find(token.aud.begin(), token.aud.end(), aud) != token.aud.end();
      }))
    return Shortfall::kAudience;
  for (const std::string& scope : demands.scopes)
    if (!token.scope || !auth::scope_has(*token.scope, scope)) return Shortfall::kScope;
  return Shortfall::kNone;
}

}  // namespace

Answer ServeApp::auth(const Request& request, std::optional<std::string_view> query) {
  Answer answer = answer_for(request, Endpoint::kAuth);
  const auto demands = read_demands(query);
  if (!demands)
    return with_text(answer, http::status::bad_request, "bad_query",
                     "the query takes aud and scope, each with a value, percent-encoded\n");

  const auto authorization = request.equal_range(http::field::authorization);
  if (authorization.first != authorization.second && std::next(authorization.first) != authorization.second)
    return with_text(answer, http::status::bad_request, "bad_request", "two Authorization headers\n");
  const BearerCredentials credentials = authorization.first == authorization.second
                                            ? BearerCredentials{}
                                            : bearer_credentials(authorization.first->value());

  const auto refuse = [&](VerifyOutcome outcome, std::string_view challenge) -> Answer& {
    metrics_.count_verification(outcome);
    answer.response.result(http::status::unauthorized);
    answer.response.set(http::field::www_authenticate, challenge);
    answer.outcome = to_string(outcome);
    return answer;
  };
  if (credentials.kind == BearerKind::kNone) return refuse(VerifyOutcome::kMissingToken, kChallenge);
  if (credentials.kind == BearerKind::kMalformed)
    return refuse(outcome_of(auth::JwtErrorCode::kMalformed), challenge_of(auth::JwtErrorCode::kMalformed));
  const auto snapshot = keys_.current();
  if (!snapshot || !snapshot->engine) return refuse(VerifyOutcome::kNoKeys, kNoKeysChallenge);

  const std::int64_t now = clock_();
  const auto verified = verified_access_token(*snapshot, credentials.token, now, demands->aud);
  if (!verified) {
    if (verified.error() == auth::JwtErrorCode::kUnknownKey) keys_.unknown_kid();
    return refuse(outcome_of(verified.error()), challenge_of(verified.error()));
  }
  const std::shared_ptr<const VerifiedToken>& token = *verified;
  // Checked on every answer, cached or not: a revocation reaches tokens
  // verified before it.
  const RevocationVerdict verdict =
      revocations_ != nullptr ? revocations_->check(token->ids, now) : RevocationVerdict::kAllowed;
  if (verdict == RevocationVerdict::kRevoked) return refuse(VerifyOutcome::kRevoked, kRevokedChallenge);
  if (verdict == RevocationVerdict::kStale) {
    metrics_.count_verification(VerifyOutcome::kStoreStale);
    return with_text(answer, http::status::service_unavailable, "store_stale",
                     "the revocation list is out of date: the store cannot be reached\n");
  }

  // A token cached as verified for one route's audience is not thereby
  // fit for a route that names none, when the command line names none
  // either: a token with an audience is for those who check it.
  if (settings_.aud.empty() && demands->aud.empty() && !token->aud.empty())
    return refuse(outcome_of(auth::JwtErrorCode::kWrongAudience), challenge_of(auth::JwtErrorCode::kWrongAudience));
  switch (shortfall_of(*token, *demands)) {
    case Shortfall::kAudience:
      return refuse(outcome_of(auth::JwtErrorCode::kWrongAudience), challenge_of(auth::JwtErrorCode::kWrongAudience));
    case Shortfall::kScope: {
      // The scopes demanded are scope-tokens, checked as the query was read.
      std::string challenge(
          R"(Bearer error="insufficient_scope", error_description="The access token lacks a scope this resource requires", scope=")");
      for (std::size_t i = 0; i < demands->scopes.size(); ++i) {
        if (i != 0) challenge += ' ';
        challenge += demands->scopes[i];
      }
      challenge += '"';
      refuse(outcome_of(auth::JwtErrorCode::kInsufficientScope), challenge);
      answer.response.result(http::status::forbidden);
      return answer;
    }
    case Shortfall::kNone: break;
  }
  metrics_.count_verification(VerifyOutcome::kOk);
  answer.response.result(http::status::ok);
  for (std::size_t i = 0; i < kClaimHeaders.size(); ++i) answer.response.set(kClaimHeaders[i], token->headers[i]);
  if (settings_.claims_header) answer.response.set(kClaimsHeader, token->claims_base64url);
  answer.outcome = "ok";
  return answer;
}

std::expected<std::shared_ptr<const VerifiedToken>, auth::JwtErrorCode> ServeApp::verified_access_token(
    const KeySnapshot& keys, std::string_view text, std::int64_t now, const std::vector<std::string>& route_aud) {
  TokenCache::Digest digest{};
  if (cache_.enabled()) {
    digest = TokenCache::digest_of(text);
    auto cached = cache_.find(digest, keys.generation, now);
    metrics_.count_cache(cached != nullptr);
    if (cached) return cached;
  }
  auth::JwtChecks checks = command_line_checks(settings_);
  // The command line's audiences bind every route; without them, the
  // route's demand is the one a token with an audience must meet.
  checks.aud = settings_.aud.empty() ? route_aud : settings_.aud;
  checks.keep_claims_json = settings_.claims_header;
  auto claims = keys.engine->verify_access_token_at(now, text, checks);
  if (!claims) return std::unexpected(claims.error().code());
  auto token = verified_token(std::move(*claims), keys.generation, settings_.leeway, settings_.claims_header,
                              revocations_ != nullptr);
  if (cache_.enabled()) cache_.insert(digest, token);
  return token;
}

}  // namespace quorvane::cli::serve
