#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_pair.hpp"
#include "store.hpp"

/// Refresh-token families (sessions): started when a pair is issued,
/// rotated at each refresh, revoked by token, session or subject. Each of
/// these is written here once, for every command and endpoint that does it.
namespace quorvane::sessions {

/// Who a verified token belongs to and what it is, as the store reads it:
/// borrowed from `claims`, a claim the token lacks as empty (iat as 0).
[[nodiscard]] store::TokenIds token_ids(const auth::JwtClaims& claims) noexcept;

/// Why a session call refused what it was given, the store and the tokens
/// being fine. The words are the caller's: a command and an endpoint say it
/// each in its own way.
enum class Refusal {
  kWithoutSession,  ///< a refresh token that belongs to no session (no sid)
  kReused,          ///< an earlier refresh token of a live session: the session is revoked now
  kRefused,         ///< the session is revoked, expired or unknown, or the token is denied
  kNoSuchSession,   ///< no session has the id
  kNoTokenId,       ///< a token without a jti, by which alone the store could refuse it
};

/// What failed: the engine (verifying or issuing), the store, or the call.
using SessionError = std::variant<auth::JwtError, store::StoreError, Refusal>;

template <typename T>
using SessionResult = std::expected<T, SessionError>;

/// A pair issued with the session it starts.
struct StartedSession {
  auth::JwtIssued issued;
  std::string family;  ///< the session's id: both tokens' sid
};

/// A pair issued for a refresh the store made current.
struct Refreshed {
  auth::JwtIssued issued;
  store::RotationOutcome outcome = store::RotationOutcome::kRotated;  ///< kRotated or kReplayed
};

/// A pair issued for a refresh, not yet made current: it goes out only
/// once commit() has the store take it.
struct PendingRefresh {
  auth::JwtIssued issued;
  store::TokenIds presented;  ///< borrowed from the presented claims, which must outlive commit()
  std::int64_t now = 0;
};

/// What revoking a token did.
struct RevokedToken {
  bool refresh = false;  ///< it was a refresh token
  std::optional<std::string> session;  ///< a refresh token's session, revoked in its place
  std::int64_t exp = 0;                ///< otherwise, the token's exp, until which it is refused
};

/// The sessions of one store. Calls that read or issue tokens need the
/// engine; the others (revoking by id or subject, listing, denials) do not,
/// so that a command that does only those needs no key.
class Sessions {
 public:
  explicit Sessions(store::Store& store) noexcept : store_(store) {}
  Sessions(store::Store& store, const auth::JwtEngine& engine) noexcept : store_(store), engine_(&engine) {}

  /// Issues a pair for `claims` (its sid replaced by a new session's id) and
  /// keeps its session, whose end is the refresh token's exp. Nothing of the
  /// pair may go out when this fails: a pair the store does not know never
  /// refreshes.
  [[nodiscard]] SessionResult<StartedSession> issue(std::int64_t now, auth::JwtIssueClaims claims);

  /// A new pair for the verified refresh token `presented`, its access token
  /// living `ttl` (the session's when absent; the caller keeps it within the
  /// session's), made current by compare-and-set: only a pair the store made
  /// current comes back.
  [[nodiscard]] SessionResult<Refreshed> refresh(std::int64_t now, const auth::JwtClaims& presented,
                                                 std::optional<std::int64_t> ttl = std::nullopt);
  /// refresh's first half: the pair issued for `presented`, kept from the
  /// store until commit(), so that a caller may still give it up (a client
  /// that has gone) with nothing rotated.
  [[nodiscard]] SessionResult<PendingRefresh> prepare_refresh(std::int64_t now, const auth::JwtClaims& presented,
                                                              std::optional<std::int64_t> ttl = std::nullopt);
  /// refresh's second half: the compare-and-set rotation of a prepared pair.
  [[nodiscard]] SessionResult<Refreshed> commit(PendingRefresh pending);
  /// As refresh, verifying `token` first.
  [[nodiscard]] SessionResult<Refreshed> refresh(std::int64_t now, std::string_view token,
                                                 std::optional<std::int64_t> ttl = std::nullopt);

  /// Revokes a token whose signature verifies at `now`: a refresh token by
  /// its session when it has one, any other by its jti until its exp.
  [[nodiscard]] SessionResult<RevokedToken> revoke_token(std::int64_t now, std::string_view token);
  /// Revokes a token the caller has verified, `refresh` telling its type,
  /// as revoke_token does.
  [[nodiscard]] SessionResult<RevokedToken> revoke_verified(const auth::JwtClaims& claims, bool refresh);
  /// Revokes the session `id`.
  [[nodiscard]] SessionResult<void> revoke_session(std::string_view id);
  /// Signs the subject out everywhere (see store::Store::revoke_subject).
  [[nodiscard]] SessionResult<store::SignOut> revoke_subject(std::optional<std::string_view> iss, std::string_view sub,
                                                             std::optional<std::string_view> tenant_id);

  /// Why the verified token is denied, if it is.
  [[nodiscard]] store::StoreResult<store::Denial> denial(const auth::JwtClaims& claims);
  /// The subject's live sessions (of `tenant_id`, or of every tenant), oldest first.
  [[nodiscard]] store::StoreResult<std::vector<store::Session>> list(std::string_view iss, std::string_view sub,
                                                                     std::optional<std::string_view> tenant_id,
                                                                     std::int64_t now);

 private:
  [[nodiscard]] const auth::JwtEngine& engine() const;

  store::Store& store_;
  const auth::JwtEngine* engine_ = nullptr;
};

}  // namespace quorvane::sessions
