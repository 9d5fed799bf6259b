#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_auth/jwt_engine.hpp"

/// The store of refresh-token families, revoked tokens and sign-out marks:
/// SQLite on one machine, PostgreSQL for several. It keeps ids and times
/// only: no token text, no key material.
namespace quorvane::store {

/// Why a store call failed. The message names the store as
/// StoreLocation::shown does, never a password, a token or key material.
struct StoreError {
  enum class Kind {
    kSetting,      ///< the store setting itself is refused (status 2)
    kUnavailable,  ///< the store cannot be reached, read or written (status 1; serve answers 503)
    kSchema,       ///< the store's schema is older or newer than this program's (status 1)
    kRefused,      ///< a text of the call that no store keeps, one holding a NUL byte (status 1): the store is fine
  };
  Kind kind = Kind::kUnavailable;
  std::string message;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

/// Where the store is, as a store setting names it.
struct StoreLocation {
  enum class Kind { kSqlite, kPostgresql };
  Kind kind = Kind::kSqlite;
  std::string target;  ///< kSqlite: the file's path; kPostgresql: the libpq URI as given
  std::string shown;   ///< what messages show: "sqlite:PATH", or the URI without its user information
};

/// Reads a store setting (QUORVANE_STORE, --store): "sqlite:PATH" or a
/// libpq URI ("postgresql://..." or "postgres://..."). Refuses, as kSetting:
/// any other form, an empty path, a URI that libpq does not take, one that
/// holds a password or another secret such as sslpassword (the message does
/// not repeat it: passwords come from PGPASSFILE or PGPASSWORD), and a host
/// that is neither a unix socket folder nor loopback without
/// sslmode=verify-full.
[[nodiscard]] StoreResult<StoreLocation> parse_store_location(std::string_view setting);

/// The schema version this program reads and writes.
[[nodiscard]] int current_schema_version() noexcept;

/// A new family (session) id: 128 random bits, base64url.
[[nodiscard]] std::string new_family_id();

/// Seconds after a rotation during which the token it replaced, presented
/// again, gets a new pair instead of revoking its family (two tabs, or a
/// client that lost the answer).
inline constexpr std::int64_t kRotationGraceSeconds = 10;
/// How long past a token's exp a revocation that covers it is kept: a
/// verifier may accept the token that long, as its leeway allows.
inline constexpr std::int64_t kRevocationLeewaySeconds = auth::kJwtMaxLeewaySeconds;
/// How long a sign-out mark is kept, in seconds: until the longest-lived
/// token issued up to it has expired, leeway included.
inline constexpr std::int64_t kSubjectMarkLifetimeSeconds = auth::kJwtMaxLifetimeSeconds + kRevocationLeewaySeconds;

/// A family (session) as it is started and kept: the one record of it, to
/// which what later describes a session is added as members of its own.
struct FamilyRecord {
  std::string_view id;           ///< the tokens' sid
  std::string_view iss;          ///< empty for tokens without an issuer
  std::string_view sub;
  std::string_view tenant_id;
  std::int64_t created = 0;      ///< the tokens' iat
  std::int64_t expires = 0;      ///< the first refresh token's exp, which ends every refresh of the family
  std::string_view refresh_jti;  ///< the jti of its first refresh token: the current one
};

/// Who a verified token belongs to and what it is, as denials are checked.
struct TokenIds {
  std::string_view jti;  ///< empty when the token has none
  std::string_view sid;  ///< empty when the token has none
  std::string_view iss;  ///< empty for tokens without an issuer
  std::string_view sub;
  std::string_view tenant_id;
  std::int64_t iat = 0;
};

/// Why a verified token is denied, if it is.
enum class Denial {
  kNone,
  kTokenRevoked,    ///< its jti was revoked
  kSessionRevoked,  ///< its family was revoked (revoke --session, a refresh token reused, sign-out)
  kSignedOut,       ///< issued no later than its subject's sign-out mark
};

/// What a sign-out did.
struct SignOut {
  std::int64_t mark = 0;       ///< tokens issued up to it are denied
  std::uint64_t sessions = 0;  ///< the families it revoked
};

/// A refresh presented to the store.
struct Rotation {
  TokenIds presented;         ///< the verified refresh token; its sid names the family
  std::string_view next_jti;  ///< the jti of the refresh token issued in its place
  std::int64_t now = 0;
};

/// What the store made of a refresh.
enum class RotationOutcome {
  kRotated,   ///< it was the family's current token: next_jti is current now
  kReplayed,  ///< the token the last rotation replaced, within kRotationGraceSeconds: next_jti is current now
  kReused,    ///< another earlier token of a live family: the family is revoked now
  kRefused,   ///< the family is revoked, expired or unknown, or the token is denied
};

/// A live family, as `sessions` lists it.
struct Session {
  std::string id;
  std::string tenant_id;
  std::int64_t created = 0;
  std::int64_t last_refreshed = 0;  ///< equal to created before its first refresh
  std::int64_t expires = 0;
};

/// One entry of the revocation list that verifiers keep in memory.
struct Revocation {
  enum class Kind { kToken, kSession, kSubject };
  Kind kind = Kind::kToken;
  std::string id;                ///< kToken: the jti; kSession: the family id
  std::string iss;               ///< kSubject
  std::string sub;               ///< kSubject
  std::optional<std::string> tenant_id;  ///< kSubject: none for every tenant of the subject
  std::int64_t at = 0;           ///< kSubject: the mark; tokens with iat <= at are denied
  std::int64_t expires = 0;  ///< when the entry may be dropped: the last exp it covers plus kRevocationLeewaySeconds
};

/// The revocations made after a given change, in the order made.
struct RevocationChanges {
  std::vector<Revocation> entries;
  std::uint64_t version = 0;  ///< the change counter they bring a verifier to
};

/// How many rows a prune removed.
struct PruneCounts {
  std::uint64_t families = 0;
  std::uint64_t revocations = 0;
};

/// What opening a store asks of its schema.
enum class SchemaUse {
  kCurrent,  ///< it must be current_schema_version(): kSchema otherwise
  kMigrate,  ///< made or migrated to current_schema_version() first, under the store's lock
};

/// How long one call of a PostgreSQL store may take in all: waiting for a
/// connection, connecting, and each round trip of its transaction. The
/// server's own limits (statement_timeout) do nothing when the server itself
/// is stuck (stopped, a disk that hangs, a network cut off).
inline constexpr std::chrono::milliseconds kCallDeadline{5000};

/// What a store is opened with besides its place.
struct StoreOptions {
  std::chrono::milliseconds call_deadline = kCallDeadline;  ///< PostgreSQL's: a call later than this fails kUnavailable
};

/// A store. Every call may be made from any number of threads at once; a
/// call that fails leaves the store as it was (each is one transaction).
/// A call given a text that holds a NUL byte (an id, iss, sub or tenant_id)
/// fails kRefused, naming which, and reaches neither backend.
class Store {
 public:
  /// Opens the store. A SQLite file is made (0600, with its -wal and -shm)
  /// only with kMigrate; a file or folder that its group or others can
  /// write is refused.
  [[nodiscard]] static StoreResult<std::unique_ptr<Store>> open(const StoreLocation& location, SchemaUse use,
                                                                const StoreOptions& options = {});

  virtual ~Store() = default;

  /// As messages name the store.
  [[nodiscard]] virtual const std::string& shown() const noexcept = 0;
  /// The schema version the store has now.
  [[nodiscard]] virtual StoreResult<int> schema_version() = 0;

  /// Keeps a new family whose current refresh token is start.refresh_jti.
  [[nodiscard]] virtual StoreResult<void> start_family(const FamilyRecord& start) = 0;
  /// Replaces the family's current refresh token by compare-and-set (see
  /// RotationOutcome); a reuse revokes the family and is a revocation.
  [[nodiscard]] virtual StoreResult<RotationOutcome> rotate(const Rotation& rotation) = 0;

  /// Why the token is denied, if it is: its jti, its family, its subject's
  /// mark. For a verifier that has no list of its own.
  [[nodiscard]] virtual StoreResult<Denial> denial(const TokenIds& token) = 0;
  /// Denies the jti until `expires` (the token's exp) plus kRevocationLeewaySeconds.
  [[nodiscard]] virtual StoreResult<void> revoke_token(std::string_view jti, std::int64_t expires) = 0;
  /// Revokes the family; false when there is no such family (then nothing changes).
  [[nodiscard]] virtual StoreResult<bool> revoke_session(std::string_view family_id) = 0;
  /// Signs the subject out everywhere: revokes each of its families (of
  /// `iss`, or of every issuer; of `tenant_id`, or of every tenant), each
  /// with an entry of its own, so that every token of those sessions is
  /// denied whatever the clock of the instance that issued it said; and marks
  /// it at the store's clock, so that every token issued up to that second is
  /// denied, sessions or not. Without `iss`, the mark is made under every
  /// issuer of the subject's families and under none (tokens without iss).
  [[nodiscard]] virtual StoreResult<SignOut> revoke_subject(std::optional<std::string_view> iss, std::string_view sub,
                                                            std::optional<std::string_view> tenant_id) = 0;

  /// The subject's live families (of `tenant_id`, or of every tenant), oldest first.
  [[nodiscard]] virtual StoreResult<std::vector<Session>> sessions(std::string_view iss, std::string_view sub,
                                                                   std::optional<std::string_view> tenant_id,
                                                                   std::int64_t now) = 0;

  /// The change counter: it grows with every revocation.
  [[nodiscard]] virtual StoreResult<std::uint64_t> version() = 0;
  /// The revocations made after change `since` that have not expired at
  /// `now`: with since 0, the whole list.
  [[nodiscard]] virtual StoreResult<RevocationChanges> revocations_since(std::uint64_t since, std::int64_t now) = 0;

  /// Removes the revocations that expired before `now` and the families
  /// whose end, plus kRevocationLeewaySeconds, is before it: as long as a
  /// verifier may accept a token of a family, a sign-out still finds it.
  [[nodiscard]] virtual StoreResult<PruneCounts> prune(std::int64_t now) = 0;
};

}  // namespace quorvane::store
