/*
 * Issues, refreshes and revokes tokens by pairing the JWT engine with the store that records their
 * sessions. New tokens are signed first and handed out only once the store has accepted them, so a
 * store failure discards them. A refresh goes through `prepare_refresh`, which signs, and
 * `commit`, which rotates. Most failures come back as a `SessionError`, made from a `Refusal` or
 * from the engine's or store's own error.
 */
#include "sessions/sessions.hpp"

#include <utility>

#include "fatal.hpp"

namespace quorvane::sessions {

namespace {

// The view points into the claim, which must outlive it; an absent claim reads as empty.
std::string_view text_of(const std::optional<std::string>& claim) noexcept {
  return claim ? std::string_view(*claim) : std::string_view();
}

std::unexpected<SessionError> refused(Refusal why) { return std::unexpected(SessionError(why)); }

template <typename Error>
std::unexpected<SessionError> failed(Error error) {
  return std::unexpected(SessionError(std::move(error)));
}

}  // namespace

// The texts are passed as views into `claims`, so keep the claims alive while the ids are in use.
// A missing `iat` becomes 0.
store::TokenIds token_ids(const auth::JwtClaims& claims) noexcept {
  return {text_of(claims.jti), text_of(claims.sid),       text_of(claims.iss),
          text_of(claims.sub), text_of(claims.tenant_id), claims.iat.value_or(0)};
}

// Calls that need only the store, such as `revoke_session` and `list`, never come here and so work
// without an engine.
const auth::JwtEngine& Sessions::engine() const {
  if (engine_ == nullptr) auth::fatal("a session call that reads or issues tokens was made without an engine");
  return *engine_;
}

SessionResult<StartedSession> Sessions::issue(std::int64_t now, auth::JwtIssueClaims claims) {
  std::string family = store::new_family_id();
  // Set before signing, so that the tokens carry the id under which the store keeps the family.
  claims.sid = family;
  auto issued = engine().issue_at(now, claims);
  if (!issued) return failed(std::move(issued.error()));
  // A reference into `issued`, so the record has to be built before the return moves `issued`
  // away.
  const auth::JwtIssuedIds& ids = issued->ids;
  const store::FamilyRecord record{family,  claims.iss.value_or(""), claims.sub,       claims.tenant_id,
                                   ids.iat, ids.refresh_exp,         ids.refresh_jti()};
  if (auto kept = store_.start_family(record); !kept) return failed(std::move(kept.error()));
  return StartedSession{std::move(*issued), std::move(family)};
}

// Takes claims that are already verified. Signing comes before the rotation, so a signing failure
// leaves the presented token unspent.
SessionResult<Refreshed> Sessions::refresh(std::int64_t now, const auth::JwtClaims& presented,
                                           std::optional<std::int64_t> ttl) {
  auto pending = prepare_refresh(now, presented, ttl);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return commit(std::move(*pending));
}

SessionResult<PendingRefresh> Sessions::prepare_refresh(std::int64_t now, const auth::JwtClaims& presented,
                                                        std::optional<std::int64_t> ttl) {
  if (!presented.sid) return refused(Refusal::kWithoutSession);
  // Carried over as the token has them: every audience, the scope, the
  // session and the custom claims; not nbf, which the token has passed.
  auto issued = engine().issue_at(now, auth::refreshed_claims(presented, now, ttl));
  if (!issued) return failed(std::move(issued.error()));
  return PendingRefresh{std::move(*issued), token_ids(presented), now};
}

SessionResult<Refreshed> Sessions::commit(PendingRefresh pending) {
  const auto outcome = store_.rotate({pending.presented, pending.issued.ids.refresh_jti(), pending.now});
  if (!outcome) return failed(outcome.error());
  switch (*outcome) {
    case store::RotationOutcome::kRotated:
    // A replay also gets the newly signed tokens; the outcome goes with them so that the caller
    // can tell the two apart.
    case store::RotationOutcome::kReplayed: return Refreshed{std::move(pending.issued), *outcome};
    case store::RotationOutcome::kReused: return refused(Refusal::kReused);
    case store::RotationOutcome::kRefused: break;
  }
  // Reached by `kRefused`, and by any value the switch does not name.
  return refused(Refusal::kRefused);
}

SessionResult<Refreshed> Sessions::refresh(std::int64_t now, std::string_view token, std::optional<std::int64_t> ttl) {
  const auto presented = engine().verify_refresh_token_at(now, token);
  if (!presented) return failed(presented.error());
  return refresh(now, *presented, ttl);
}

SessionResult<RevokedToken> Sessions::revoke_token(std::int64_t now, std::string_view token) {
  // A refresh token first: any failure but its type is a refresh token's.
  auto claims = engine().verify_refresh_token_at(now, token);
  // An access token fails the first check with exactly this message and is then verified as one.
  // An expired refresh token fails with another, so `refresh` stays true and that error is
  // returned.
  const bool refresh = claims.has_value() || claims.error().message() != auth::kJwtNotRefreshToken;
  if (!refresh) claims = engine().verify_access_token_at(now, token);
  if (!claims) return failed(std::move(claims.error()));
  return revoke_verified(*claims, refresh);
}

// A refresh token with a `sid` ends its whole session. An access token, or a refresh token without
// `sid`, is revoked alone by its `jti`, and `session` stays empty.
SessionResult<RevokedToken> Sessions::revoke_verified(const auth::JwtClaims& claims, bool refresh) {
  RevokedToken revoked{refresh, std::nullopt, claims.exp};
  if (refresh && claims.sid) {
    if (auto done = revoke_session(*claims.sid); !done) return std::unexpected(std::move(done.error()));
    revoked.session = claims.sid;
    return revoked;
  }
  if (!claims.jti) return refused(Refusal::kNoTokenId);
  if (auto done = store_.revoke_token(*claims.jti, claims.exp); !done) return failed(std::move(done.error()));
  return revoked;
}

SessionResult<void> Sessions::revoke_session(std::string_view id) {
  const auto revoked = store_.revoke_session(id);
  if (!revoked) return failed(revoked.error());
  // The store call worked but found nothing to revoke, which is a refusal and not a store error.
  if (!*revoked) return refused(Refusal::kNoSuchSession);
  return {};
}

// Leaving out `iss` or `tenant_id` widens the sign-out to every issuer or tenant of that subject.
// Unlike `revoke_session`, it has no refusal for finding nothing.
SessionResult<store::SignOut> Sessions::revoke_subject(std::optional<std::string_view> iss, std::string_view sub,
                                                       std::optional<std::string_view> tenant_id) {
  auto signed_out = store_.revoke_subject(iss, sub, tenant_id);
  if (!signed_out) return failed(std::move(signed_out.error()));
  return *signed_out;
}

// Asks the store itself, not the polled list, and returns the store's error unwrapped.
store::StoreResult<store::Denial> Sessions::denial(const auth::JwtClaims& claims) {
  return store_.denial(token_ids(claims));
}

store::StoreResult<std::vector<store::Session>> Sessions::list(std::string_view iss, std::string_view sub,
                                                               std::optional<std::string_view> tenant_id,
                                                               std::int64_t now) {
  return store_.sessions(iss, sub, tenant_id, now);
}

}  // namespace quorvane::sessions
