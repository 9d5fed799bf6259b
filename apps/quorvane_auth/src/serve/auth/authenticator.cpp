/*
 * Decides whether a request's bearer token lets it through. authenticate takes the token from the
 * header, gets its record from verified_access_token (from the cache or by a signature check),
 * then applies the checks that can differ between two uses of one token: revocation and the
 * route's audiences and scopes. Records are shared and immutable, so a cached one can serve
 * several requests at once. Refusals after the header count are tallied in the metrics once each,
 * as is success.
 */
#include "auth/authenticator.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "http/http_values.hpp"
#include "quorvane_auth/codec.hpp"
#include "quorvane_auth/jwt_engine.hpp"

namespace quorvane::cli::serve {

namespace {

std::shared_ptr<const VerifiedToken> verified_token(auth::JwtClaims&& claims, std::uint64_t generation,
                                                    std::int64_t leeway, bool claims_header, bool keep_ids) {
  auto token = std::make_shared<VerifiedToken>();
  // Caps the sum instead of overflowing: an exp of 1000 with a leeway of 60 gives 1060, while an
  // exp within the leeway of the largest value gives that largest value. The comparison itself
  // stays in range as long as the leeway is not negative.
  token->valid_until = claims.exp > std::numeric_limits<std::int64_t>::max() - leeway
                           ? std::numeric_limits<std::int64_t>::max()
                           : claims.exp + leeway;
  token->generation = generation;
  // Must run before the moves below: scope, sub and tenant_id are also header claims, and would be
  // read here after being moved from.
  for (std::size_t i = 0; i < kClaimHeaders.size(); ++i)
    if (const auto& claim = claims.*kClaimHeaders[i].claim) token->headers[i] = header_safe(*claim);
  if (claims_header) auth::encode_base64url(claims.json, token->claims_base64url);
  if (claims.aud) token->aud = std::move(*claims.aud);
  token->scope = std::move(claims.scope);
  if (keep_ids) {
    sessions::RevocationIds& ids = token->ids;
    const auto take = [](std::optional<std::string>& claim, std::string& id) {
      if (claim) id = std::move(*claim);
    };
    take(claims.jti, ids.jti);
    take(claims.sid, ids.sid);
    take(claims.iss, ids.iss);
    take(claims.sub, ids.sub);
    take(claims.tenant_id, ids.tenant_id);
    // Absent text claims leave their ids empty, and an absent iat is kept as 0.
    ids.iat = claims.iat.value_or(0);
  }
  return token;
}

// Which of the request's demands the token fails, if any.
enum class Shortfall { kNone, kAudience, kScope };

// One matching audience is enough, but every scope must be present, and an empty list demands
// nothing. For scopes read and write, a token holding only read yields kScope. Audience is tested
// first, so a token failing both is reported as kAudience.
Shortfall shortfall_of(const VerifiedToken& token, const AuthDemands& demands) noexcept {
  if (!demands.aud.empty() && std::none_of(demands.aud.begin(), demands.aud.end(), [&](const std::string& aud) {
        return std::find(token.aud.begin(), token.aud.end(), aud) != token.aud.end();
      }))
    return Shortfall::kAudience;
  for (const std::string& scope : demands.scopes)
    if (!token.scope || !auth::scope_has(*token.scope, scope)) return Shortfall::kScope;
  return Shortfall::kNone;
}

}  // namespace

// The cache takes its bounds here, once; a later change to the settings does not resize it.
Authenticator::Authenticator(const AuthConfig& settings, KeySource& keys, Metrics& metrics,
                             const sessions::RevocationList* revocations, Clock clock)
    : settings_(settings),
      keys_(keys),
      metrics_(metrics),
      revocations_(revocations),
      clock_(clock),
      cache_(settings.cache_entries, settings.cache_bytes) {}

AuthResult Authenticator::authenticate(const Request& request, const AuthDemands& demands) {
  const auto authorization = request.equal_range(http::field::authorization);
  // With two headers neither is read, so the answer does not depend on which one would have been
  // picked. The first test also keeps std::next from stepping past an empty range.
  if (authorization.first != authorization.second && std::next(authorization.first) != authorization.second)
    return {AuthVerdict::kTwoAuthorizations, VerifyOutcome::kOk, nullptr};
  const BearerCredentials credentials = authorization.first == authorization.second
                                            ? BearerCredentials{}
                                            : bearer_credentials(authorization.first->value());

  // Counts and builds the refusal together. The stale and scope answers below count for
  // themselves, because their verdict is not kRefused.
  const auto refuse = [&](VerifyOutcome outcome) {
    metrics_.count_verification(outcome);
    return AuthResult{AuthVerdict::kRefused, outcome, nullptr};
  };
  if (credentials.kind == BearerKind::kNone) return refuse(VerifyOutcome::kMissingToken);
  if (credentials.kind == BearerKind::kMalformed) return refuse(outcome_of(auth::JwtErrorCode::kMalformed));
  // Held for the whole call: the engine that verifies and the generation stamped on the cached
  // record must come from the same snapshot, even if the keys change meanwhile.
  const auto snapshot = keys_.current();
  if (!snapshot || !snapshot->engine) return refuse(VerifyOutcome::kNoKeys);

  // One reading serves cache expiry, verification and revocation, so they cannot disagree about
  // the time within a request.
  const std::int64_t now = clock_();
  auto verified = verified_access_token(*snapshot, credentials.token, now, demands.aud);
  if (!verified) {
    // Tells the key source that a token named a key the snapshot lacks; this request is refused
    // all the same.
    if (verified.error() == auth::JwtErrorCode::kUnknownKey) keys_.unknown_kid();
    return refuse(outcome_of(verified.error()));
  }
  // Refers into verified, so the pointer is moved out only in the last return, after every check
  // has used it.
  const VerifiedToken& token = **verified;
  // Checked on every answer, cached or not: a revocation reaches tokens
  // verified before it.
  const sessions::RevocationVerdict verdict =
      revocations_ != nullptr ? revocations_->check(token.ids, now) : sessions::RevocationVerdict::kAllowed;
  if (verdict == sessions::RevocationVerdict::kRevoked) return refuse(VerifyOutcome::kRevoked);
  if (verdict == sessions::RevocationVerdict::kStale) {
    metrics_.count_verification(VerifyOutcome::kStoreStale);
    return {AuthVerdict::kStale, VerifyOutcome::kStoreStale, nullptr};
  }

  // A token cached as verified for one route's audience is not thereby
  // fit for a route that names none, when the command line names none
  // either: a token with an audience is for those who check it.
  if (settings_.aud.empty() && demands.aud.empty() && !token.aud.empty())
    return refuse(outcome_of(auth::JwtErrorCode::kWrongAudience));
  // Needed after a cache hit too, since the lookup ignores audiences. A token for a and b, cached
  // by a route demanding a, is also found for a route demanding c, and is refused here.
  switch (shortfall_of(token, demands)) {
    case Shortfall::kAudience: return refuse(outcome_of(auth::JwtErrorCode::kWrongAudience));
    case Shortfall::kScope: {
      const VerifyOutcome outcome = outcome_of(auth::JwtErrorCode::kInsufficientScope);
      metrics_.count_verification(outcome);
      return {AuthVerdict::kScopeShort, outcome, nullptr};
    }
    case Shortfall::kNone: break;
  }
  metrics_.count_verification(VerifyOutcome::kOk);
  return {AuthVerdict::kAllowed, VerifyOutcome::kOk, std::move(*verified)};
}

std::expected<std::shared_ptr<const VerifiedToken>, auth::JwtErrorCode> Authenticator::verified_access_token(
    const KeySnapshot& keys, std::string_view text, std::int64_t now, const std::vector<std::string>& route_aud) {
  TokenCache::Digest digest{};
  if (cache_.enabled()) {
    digest = TokenCache::digest_of(text);
    auto cached = cache_.find(digest, keys.generation, now);
    // Counts a hit or a miss; with the cache off, neither.
    metrics_.count_cache(cached != nullptr);
    if (cached) return cached;
  }
  auth::JwtChecks checks;
  checks.leeway = settings_.leeway;
  if (settings_.iss) checks.iss = *settings_.iss;
  // The command line's audiences bind every route; without them, the
  // route's demand is the one a token with an audience must meet.
  checks.aud = settings_.aud.empty() ? route_aud : settings_.aud;
  checks.keep_claims_json = settings_.claims_header;
  auto claims = keys.engine->verify_access_token_at(now, text, checks);
  // Failures are not cached, so a bad token is verified again each time it comes.
  if (!claims) return std::unexpected(claims.error().code());
  // The ids are kept only when there is a revocation list, the one case in which authenticate
  // looks at them.
  auto token = verified_token(std::move(*claims), keys.generation, settings_.leeway, settings_.claims_header,
                              revocations_ != nullptr);
  if (cache_.enabled()) cache_.insert(digest, token);
  return token;
}

}  // namespace quorvane::cli::serve
