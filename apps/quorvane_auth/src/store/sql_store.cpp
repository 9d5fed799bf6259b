/*
 * Keeps token families and revocations in SQL tables and answers from them whether a token may
 * still be used. open_store wraps a backend in the store and hands it out once the schema is
 * migrated or checked. The store's calls run their statements inside the backend's within, which
 * commits when the callback succeeds and rolls back when it returns an error. A new revocation
 * entry takes its number from one shared change counter, and readers use that number to fetch just
 * the entries they lack. Code that needs both family rows and the counter takes the families
 * first, an order that new code has to keep.
 */
#include "sql_store.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <utility>

namespace quorvane::store::sql {
namespace {

// The schema. The version table names the version the other tables are at;
// each migration step brings them one version further, in a transaction of
// its own. Times are whole seconds since the epoch; booleans are 0 or 1.
constexpr const char* kVersionTable = "CREATE TABLE IF NOT EXISTS quorvane_schema (version INTEGER NOT NULL)";

// Version 1. The state's one row holds the change counter: every
// revocation increments it in its own transaction and takes the new value as
// its seq, so that writers of revocations wait for each other at that row
// and seq order is commit order (a reader of `seq > last` never misses one).
constexpr std::array kVersion1 = {
    "CREATE TABLE quorvane_state (id INTEGER PRIMARY KEY CHECK (id = 1), changes BIGINT NOT NULL)",
    "INSERT INTO quorvane_state (id, changes) VALUES (1, 0)",
    "CREATE TABLE quorvane_families ("
    "id TEXT PRIMARY KEY, iss TEXT NOT NULL, sub TEXT NOT NULL, tenant_id TEXT NOT NULL, "
    "created BIGINT NOT NULL, last_refreshed BIGINT NOT NULL, expires BIGINT NOT NULL, "
    "current_jti TEXT NOT NULL, previous_jti TEXT, rotated_at BIGINT, revoked INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX quorvane_families_subject ON quorvane_families (iss, sub, tenant_id)",
    "CREATE INDEX quorvane_families_expires ON quorvane_families (expires)",
    // kind: 'token' (id: the jti), 'session' (id: the family), 'subject'
    // (iss, sub, tenant_id or NULL for every tenant; at: the mark).
    "CREATE TABLE quorvane_revocations ("
    "seq BIGINT PRIMARY KEY, kind TEXT NOT NULL, id TEXT, iss TEXT, sub TEXT, tenant_id TEXT, "
    "at BIGINT NOT NULL, expires BIGINT NOT NULL)",
    "CREATE INDEX quorvane_revocations_entry ON quorvane_revocations (kind, id)",
    "CREATE INDEX quorvane_revocations_subject ON quorvane_revocations (kind, iss, sub)",
    "CREATE INDEX quorvane_revocations_expires ON quorvane_revocations (expires)",
};

// Entry i brings a store from version i to i + 1, so kVersion1 at index 0 makes version 1. A store
// that has passed a step skips it, so a schema change goes into a new entry at the end, not into
// one that has already run somewhere. migrate() counts the entries here while check_current()
// compares with current_schema_version(); the two have to agree, or a store just migrated is
// turned away at the next open.
const std::array<std::span<const char* const>, 1> kMigrations = {std::span<const char* const>(kVersion1)};

// max() gives one row even for an empty table, with NULL in it, which single() turns into version
// 0.
constexpr const char* kReadVersion = "SELECT max(version) FROM quorvane_schema";
// Runs together with kWriteVersion in one transaction, so the table holds exactly one row after a
// step.
constexpr const char* kClearVersion = "DELETE FROM quorvane_schema";
constexpr const char* kWriteVersion = "INSERT INTO quorvane_schema (version) VALUES ($1)";

// The increment is undone with its transaction, so a revocation that is rolled back leaves no
// used-up number behind.
constexpr const char* kBumpChanges = "UPDATE quorvane_state SET changes = changes + 1 WHERE id = 1 RETURNING changes";
constexpr const char* kReadChanges = "SELECT changes FROM quorvane_state WHERE id = 1";
constexpr const char* kInsertRevocation =
    "INSERT INTO quorvane_revocations (seq, kind, id, iss, sub, tenant_id, at, expires) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
// $5 fills both created and last_refreshed. previous_jti and rotated_at stay NULL until the first
// rotation, which is why rotate() tests that they are there before it compares them.
constexpr const char* kInsertFamily =
    "INSERT INTO quorvane_families (id, iss, sub, tenant_id, created, last_refreshed, expires, current_jti) "
    "VALUES ($1, $2, $3, $4, $5, $5, $6, $7)";
// The right-hand sides read the row as it was before the update, so previous_jti receives the jti
// being replaced, not $2. With current A and next B at time 100, the row ends as current B,
// previous A, rotated_at 100.
constexpr const char* kRotateFamily =
    "UPDATE quorvane_families SET previous_jti = current_jti, current_jti = $2, rotated_at = $3, last_refreshed = $3 "
    "WHERE id = $1";
// Leaves previous_jti and rotated_at alone. If A is presented again at 103 with next C, the row
// above becomes current C, previous A, rotated_at still 100, so repeated replays cannot stretch
// the grace.
constexpr const char* kReplayFamily =
    "UPDATE quorvane_families SET current_jti = $2, last_refreshed = $3 WHERE id = $1";
constexpr const char* kRevokeFamily = "UPDATE quorvane_families SET revoked = 1 WHERE id = $1";
// A NULL $1 or $3 drops its condition, so the same statement serves one issuer or all of them, one
// tenant or all of them.
constexpr const char* kRevokeSubjectFamilies =
    "UPDATE quorvane_families SET revoked = 1 "
    "WHERE ($1 IS NULL OR iss = $1) AND sub = $2 AND ($3 IS NULL OR tenant_id = $3) AND revoked = 0";
// The issuers a sign-out without one marks the subject under: those of its
// families, revoked or not, and none.
constexpr const char* kSubjectIssuers =
    "SELECT '' UNION SELECT iss FROM quorvane_families WHERE sub = $1 AND ($2 IS NULL OR tenant_id = $2) ORDER BY 1";
// One round trip: the jti's entries, the family's, and the subject's latest
// mark. The revocation list of sessions (RevocationSnapshot::revokes) is this rule over
// the same entries: what is denied here is denied there.
constexpr const char* kDenial =
    "SELECT (SELECT count(*) FROM quorvane_revocations WHERE kind = 'token' AND id = $1), "
    "(SELECT count(*) FROM quorvane_revocations WHERE kind = 'session' AND id = $2), "
    "(SELECT max(at) FROM quorvane_revocations WHERE kind = 'subject' AND iss = $3 AND sub = $4 "
    "AND (tenant_id IS NULL OR tenant_id = $5))";
// A session whose expires equals $4 is already over, the same limit that rotate() applies. The id
// settles the order of sessions created in the same second.
constexpr const char* kSessions =
    "SELECT id, tenant_id, created, last_refreshed, expires FROM quorvane_families "
    "WHERE iss = $1 AND sub = $2 AND ($3 IS NULL OR tenant_id = $3) AND revoked = 0 AND expires > $4 "
    "ORDER BY created, id";
// Entries already expired at $2 are left out, so a reader sees gaps in seq and must not take a gap
// for a missed entry.
constexpr const char* kRevocationsSince =
    "SELECT seq, kind, id, iss, sub, tenant_id, at, expires FROM quorvane_revocations "
    "WHERE seq > $1 AND expires > $2 ORDER BY seq";
// RETURNING 1 yields one row for each row deleted. prune() counts those, as Transaction::run
// reports nothing but rows.
constexpr const char* kPruneFamilies = "DELETE FROM quorvane_families WHERE expires < $1 RETURNING 1";
constexpr const char* kPruneRevocations = "DELETE FROM quorvane_revocations WHERE expires < $1 RETURNING 1";

// These texts are stored in the kind column and are also spelled out inside kDenial, so a change
// here has to be made there and in the rows already kept.
constexpr std::string_view kKindToken = "token";
constexpr std::string_view kKindSession = "session";
constexpr std::string_view kKindSubject = "subject";

// The list's array lives until the end of the caller's full expression, which covers the call. A
// text Param only views its characters, so the string behind it has to live that long too.
StoreResult<std::vector<Row>> run(Transaction& tx, const char* statement, std::initializer_list<Param> params = {}) {
  return tx.run(statement, std::span<const Param>(params.begin(), params.size()));
}

// A column as a number; a NULL reads as `absent`.
std::int64_t number(const std::optional<std::string>& column, std::int64_t absent = 0) {
  if (!column) return absent;
  std::int64_t value = 0;
  // from_chars leaves value untouched when the text has no leading number or one too large, so
  // such a column reads as 0 and not as `absent`.
  std::from_chars(column->data(), column->data() + column->size(), value);
  return value;
}

// The first column of the first row as a number.
StoreResult<std::int64_t> single(StoreResult<std::vector<Row>> rows, std::int64_t absent = 0) {
  // Passing the error through lets callers nest single(run(...)) and check once for both.
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No row at all counts as `absent`, just as a NULL does.
  if (rows->empty() || rows->front().empty()) return absent;
  return number(rows->front().front(), absent);
}

StoreError schema_error(std::string message) { return StoreError{StoreError::Kind::kSchema, std::move(message)}; }

// Shared by migrate() and check_current(), as neither goes on with a store at a later version,
// whose tables may no longer fit these statements.
StoreError newer_schema(std::string_view shown, std::int64_t version) {
  return schema_error("the store " + std::string(shown) + " has schema version " + std::to_string(version) +
                      ", newer than this program's " + std::to_string(current_schema_version()) +
                      ": this program is older than the store; use a newer quorvane-auth");
}

// The callback given to within can only report success or an error, so results leave it through
// locals captured by reference. They are returned only after within has succeeded, commit
// included; on a failure the caller gets the error and no half-made result. The private methods
// ending in _in, clock and add_revocation take the open Transaction and begin none of their own,
// so they can be combined within one atomic call.
class SqlStore final : public Store {
 public:
  explicit SqlStore(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

  const std::string& shown() const noexcept override { return backend_->shown(); }

  StoreResult<int> schema_version() override {
    std::int64_t version = 0;
    auto done = backend_->within(Work::kRead, [&](Transaction& tx) -> StoreResult<void> {
      // The table is looked for first because selecting from a missing one is an error, while a
      // store without a schema should read as version 0.
      auto kept = single(run(tx, backend_->dialect().version_table_kept));
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (*kept == 0) return {};
      auto read = single(run(tx, kReadVersion));
      if (!read) return std::unexpected(std::move(read.error()));
      version = *read;
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return static_cast<int>(version);
  }

  // Runs one transaction per step, so a failure keeps the steps already committed and a later run
  // resumes after them. Running it on a store that is up to date changes nothing.
  StoreResult<void> migrate() {
    const auto target_count = static_cast<std::int64_t>(kMigrations.size());
    for (std::int64_t step = 1; step <= target_count; ++step) {
      auto done = backend_->within(Work::kMigrate, [&](Transaction& tx) -> StoreResult<void> {
        if (auto made = run(tx, kVersionTable); !made) return std::unexpected(std::move(made.error()));
        // Read again in each step's transaction, since another migrator may have committed this
        // step while this one waited for the lock. If it did, version >= step holds and the
        // statements, which would fail on tables that exist, are not run.
        auto version = single(run(tx, kReadVersion));
        if (!version) return std::unexpected(std::move(version.error()));
        // Checked before any step's statements, so a store from a newer program is refused with
        // its tables unchanged.
        if (*version > target_count) return std::unexpected(newer_schema(shown(), *version));
        if (*version >= step) return {};
        for (const char* statement : kMigrations[static_cast<std::size_t>(step - 1)]) {
          if (auto ran = run(tx, statement); !ran) return std::unexpected(std::move(ran.error()));
        }
        if (auto ran = run(tx, kClearVersion); !ran) return std::unexpected(std::move(ran.error()));
        // The version is written in the same transaction as the step's tables, so the two cannot
        // disagree after a crash between them.
        if (auto ran = run(tx, kWriteVersion, {Param::of(step)}); !ran) return std::unexpected(std::move(ran.error()));
        return {};
      });
      if (!done) return done;
    }
    return {};
  }

  // Changes nothing in the store. The table is looked for separately because schema_version()
  // answers 0 both for a missing version table and for an empty one, and a missing table gets a
  // message of its own.
  StoreResult<void> check_current() {
    bool kept = false;
    auto version = backend_->within(Work::kRead, [&](Transaction& tx) -> StoreResult<void> {
      auto table = single(run(tx, backend_->dialect().version_table_kept));
      if (!table) return std::unexpected(std::move(table.error()));
      kept = *table != 0;
      return {};
    });
    if (!version) return version;
    if (!kept) {
      return std::unexpected(
          schema_error("the store " + shown() + " has no schema yet: make it with `quorvane-auth store migrate`"));
    }
    auto read = schema_version();
    if (!read) return std::unexpected(std::move(read.error()));
    const int current = current_schema_version();
    if (*read < current) {
      return std::unexpected(schema_error("the store " + shown() + " has schema version " + std::to_string(*read) +
                                          ", older than this program's " + std::to_string(current) +
                                          ": run `quorvane-auth store migrate`"));
    }
    if (*read > current) return std::unexpected(newer_schema(shown(), *read));
    return {};
  }

  // An id already in use fails on the primary key and comes back as an error; the existing family
  // is not touched.
  StoreResult<void> start_family(const FamilyRecord& start) override {
    return backend_->within(Work::kWrite, [&](Transaction& tx) -> StoreResult<void> {
      auto ran = run(tx, kInsertFamily,
                     {Param::of(start.id), Param::of(start.iss), Param::of(start.sub), Param::of(start.tenant_id),
                      Param::of(start.created), Param::of(start.expires), Param::of(start.refresh_jti)});
      if (!ran) return std::unexpected(std::move(ran.error()));
      return {};
    });
  }

  // Exchanges a presented token for next_jti. The family's row is locked first, so two refreshes
  // of one family run one after the other and the second sees what the first wrote. The outcome
  // starts as kRefused, and the early returns leave it so without writing. Only a token that
  // passes the expiry, owner and denial checks can be rotated, replayed or counted as reuse.
  StoreResult<RotationOutcome> rotate(const Rotation& rotation) override {
    const TokenIds& presented = rotation.presented;
    // An empty id could match nothing useful and an empty next_jti would become the family's
    // current one, so these are refused before a transaction is begun.
    if (presented.sid.empty() || presented.jti.empty() || rotation.next_jti.empty()) return RotationOutcome::kRefused;
    RotationOutcome outcome = RotationOutcome::kRefused;
    auto done = backend_->within(Work::kWrite, [&](Transaction& tx) -> StoreResult<void> {
      auto rows = run(tx, backend_->dialect().family_for_rotation, {Param::of(presented.sid)});
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty()) return {};
      // iss, sub, tenant_id, expires, current_jti, previous_jti, rotated_at, revoked
      const Row& family = rows->front();
      // The columns are read by position, so both dialects' family_for_rotation must keep the
      // order listed above. A family is over at its expiry second: with expires 1000, a refresh at
      // 999 passes and one at 1000 is refused.
      if (number(family[7]) != 0 || rotation.now >= number(family[3])) return {};
      // A token whose owner differs from the family's is refused without revoking the family, so a
      // mismatch does not end the real owner's session.
      if (family[0].value_or("") != presented.iss || family[1].value_or("") != presented.sub ||
          family[2].value_or("") != presented.tenant_id) {
        return {};
      }
      // Checked inside the same transaction as the rotation and before the reuse test, so a token
      // already denied is refused and does not revoke its family.
      auto denied = denial_in(tx, presented);
      if (!denied) return std::unexpected(std::move(denied.error()));
      if (*denied != Denial::kNone) return {};
      const Param id = Param::of(presented.sid);
      if (family[4] && *family[4] == presented.jti) {
        auto ran = run(tx, kRotateFamily, {id, Param::of(rotation.next_jti), Param::of(rotation.now)});
        if (!ran) return std::unexpected(std::move(ran.error()));
        outcome = RotationOutcome::kRotated;
        return {};
      }
      // The token the last rotation replaced, again within the grace: a new
      // pair, and the window stays where that rotation put it.
      if (family[5] && *family[5] == presented.jti && family[6] &&
          rotation.now - number(family[6]) <= kRotationGraceSeconds) {
        auto ran = run(tx, kReplayFamily, {id, Param::of(rotation.next_jti), Param::of(rotation.now)});
        if (!ran) return std::unexpected(std::move(ran.error()));
        outcome = RotationOutcome::kReplayed;
        return {};
      }
      // The token is neither the current one nor the previous one within its grace, so the whole
      // family is ended. The callback then reports success, because an error would roll the
      // revocation back; the caller learns of the reuse from the outcome.
      if (auto revoked = revoke_family_in(tx, presented.sid, number(family[3])); !revoked) return revoked;
      outcome = RotationOutcome::kReused;
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return outcome;
  }

  StoreResult<Denial> denial(const TokenIds& token) override {
    Denial found = Denial::kNone;
    auto done = backend_->within(Work::kRead, [&](Transaction& tx) -> StoreResult<void> {
      auto denied = denial_in(tx, token);
      if (!denied) return std::unexpected(std::move(denied.error()));
      found = *denied;
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return found;
  }

  // The jti is not looked up, so a token unknown to the store can be revoked too. Revoking it
  // again adds another entry under a new seq, which does not change the answer of denial().
  StoreResult<void> revoke_token(std::string_view jti, std::int64_t expires) override {
    return backend_->within(Work::kWrite, [&](Transaction& tx) -> StoreResult<void> {
      auto at = clock(tx);
      if (!at) return std::unexpected(std::move(at.error()));
      return add_revocation(tx, kKindToken, Param::of(jti), {}, *at, kept_past(expires));
    });
  }

  // Returns false only when there is no such family; one revoked before still gives true. The
  // locking read keeps a rotation of the same family from running between the check and the
  // revocation.
  StoreResult<bool> revoke_session(std::string_view family_id) override {
    bool found = false;
    auto done = backend_->within(Work::kWrite, [&](Transaction& tx) -> StoreResult<void> {
      auto rows = run(tx, backend_->dialect().family_for_rotation, {Param::of(family_id)});
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty()) return {};
      found = true;
      if (number(rows->front()[7]) != 0) return {};  // revoked already: its entry or its mark is there
      return revoke_family_in(tx, family_id, number(rows->front()[3]));
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return found;
  }

  // Ends the subject's sessions in two ways: an entry for each live family, and a mark per issuer
  // that also denies tokens tied to no family here. Without an issuer, a subject with one live
  // family under each of A and B gets two session entries and marks for '', A and B. With the
  // counter at 7 before, these take seq 8 to 12 and the call reports 2 families. A failure at any
  // entry rolls all of it back.
  StoreResult<SignOut> revoke_subject(std::optional<std::string_view> iss, std::string_view sub,
                                      std::optional<std::string_view> tenant_id) override {
    SignOut signed_out;
    auto done = backend_->within(Work::kWrite, [&](Transaction& tx) -> StoreResult<void> {
      signed_out = {};
      const std::initializer_list<Param> subject = {Param::of(iss), Param::of(sub), Param::of(tenant_id)};
      // The families first, in id order, then the counter: the order in
      // which a rotation takes its family and a reuse the counter, so that
      // the two never wait for each other in a circle.
      auto families = run(tx, backend_->dialect().subject_families, subject);
      if (!families) return std::unexpected(std::move(families.error()));
      std::vector<std::string> issuers;
      if (iss) {
        issuers.emplace_back(*iss);
      } else {
        auto found = run(tx, kSubjectIssuers, {Param::of(sub), Param::of(tenant_id)});
        if (!found) return std::unexpected(std::move(found.error()));
        for (Row& row : *found) issuers.push_back(std::move(row[0]).value_or(""));
      }
      if (auto ran = run(tx, kRevokeSubjectFamilies, subject); !ran) return std::unexpected(std::move(ran.error()));
      // Read once, so all entries of this sign-out and the time returned carry the same second.
      auto at = clock(tx);
      if (!at) return std::unexpected(std::move(at.error()));
      // Each family by its id as well as by the mark: a token of a session
      // the sign-out ended is denied even when its iat, read on a clock
      // ahead of the store's, is later than the mark.
      for (const Row& family : *families) {
        // Only a view: the Param made from it needs `families` alive until the insert has run.
        const std::string_view id = family[0] ? std::string_view(*family[0]) : std::string_view();
        if (auto added = add_revocation(tx, kKindSession, Param::of(id), {}, *at, kept_past(number(family[1])));
            !added) {
          return added;
        }
      }
      for (const std::string& issuer : issuers) {
        const Subject marked{Param::of(std::string_view(issuer)), Param::of(sub), Param::of(tenant_id)};
        if (auto added =
                add_revocation(tx, kKindSubject, Param::null(), marked, *at, *at + kSubjectMarkLifetimeSeconds);
            !added) {
          return added;
        }
      }
      signed_out = {*at, families->size()};
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return signed_out;
  }

  // now comes from the caller and is used only to leave out expired sessions; an unknown subject
  // gives an empty list and no error.
  StoreResult<std::vector<Session>> sessions(std::string_view iss, std::string_view sub,
                                             std::optional<std::string_view> tenant_id, std::int64_t now) override {
    std::vector<Session> found;
    auto done = backend_->within(Work::kRead, [&](Transaction& tx) -> StoreResult<void> {
      auto rows = run(tx, kSessions, {Param::of(iss), Param::of(sub), Param::of(tenant_id), Param::of(now)});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (Row& row : *rows) {
        found.push_back(Session{std::move(row[0]).value_or(""), std::move(row[1]).value_or(""), number(row[2]),
                                number(row[3]), number(row[4])});
      }
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return found;
  }

  // A cheap test for readers: the counter moves with each new revocation entry, while rotations
  // and pruning leave it as it is.
  StoreResult<std::uint64_t> version() override {
    std::int64_t changes = 0;
    auto done = backend_->within(Work::kRead, [&](Transaction& tx) -> StoreResult<void> {
      auto read = single(run(tx, kReadChanges));
      if (!read) return std::unexpected(std::move(read.error()));
      changes = *read;
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return static_cast<std::uint64_t>(changes);
  }

  // Returns the entries after `since` and the version to ask from next time. With since 4, counter
  // 7 and entry 6 expired, it gives entries 5 and 7 and version 7. When every new entry has
  // expired the list is empty, but the version still moves to 7.
  StoreResult<RevocationChanges> revocations_since(std::uint64_t since, std::int64_t now) override {
    RevocationChanges changes;
    auto done = backend_->within(Work::kRead, [&](Transaction& tx) -> StoreResult<void> {
      auto counter = single(run(tx, kReadChanges));
      if (!counter) return std::unexpected(std::move(counter.error()));
      // The seq column is signed, so a larger `since` is cut to the largest signed value; a plain
      // cast would turn it negative and return the whole list.
      const auto after =
          static_cast<std::int64_t>(std::min<std::uint64_t>(since, std::numeric_limits<std::int64_t>::max()));
      auto rows = run(tx, kRevocationsSince, {Param::of(after), Param::of(now)});
      if (!rows) return std::unexpected(std::move(rows.error()));
      // Every seq up to the counter is committed (each waits for the one
      // before at the counter's row), so the list is whole up to the larger
      // of the counter and the last seq read.
      std::int64_t last = std::max<std::int64_t>(*counter, after);
      for (Row& row : *rows) {
        Revocation entry;
        last = std::max(last, number(row[0]));
        const std::string kind = row[1].value_or("");
        // Whatever is neither a token nor a session entry is taken as a subject mark, so a new
        // kind needs its own branch here.
        entry.kind = kind == kKindToken     ? Revocation::Kind::kToken
                     : kind == kKindSession ? Revocation::Kind::kSession
                                            : Revocation::Kind::kSubject;
        entry.id = std::move(row[2]).value_or("");
        entry.iss = std::move(row[3]).value_or("");
        entry.sub = std::move(row[4]).value_or("");
        // Stays optional, unlike the other texts, because no tenant means every tenant and must
        // not turn into an empty name.
        entry.tenant_id = std::move(row[5]);
        entry.at = number(row[6]);
        entry.expires = number(row[7]);
        changes.entries.push_back(std::move(entry));
      }
      changes.version = static_cast<std::uint64_t>(last);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return changes;
  }

  StoreResult<PruneCounts> prune(std::int64_t now) override {
    PruneCounts counts;
    auto done = backend_->within(Work::kWrite, [&](Transaction& tx) -> StoreResult<void> {
      // A family stores its plain expiry, while its session entry already has the leeway added by
      // kept_past. With expires 1000 and a leeway of L, both go once now is past 1000 + L, so
      // neither outlives the other.
      auto families = run(tx, kPruneFamilies, {Param::of(now - kRevocationLeewaySeconds)});
      if (!families) return std::unexpected(std::move(families.error()));
      auto revocations = run(tx, kPruneRevocations, {Param::of(now)});
      if (!revocations) return std::unexpected(std::move(revocations.error()));
      counts.families = families->size();
      counts.revocations = revocations->size();
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return counts;
  }

 private:
  // Tests the token, then its session, then the subject's mark, and reports the first that
  // applies. It takes the caller's transaction so that rotate() decides on the same state it
  // writes to.
  StoreResult<Denial> denial_in(Transaction& tx, const TokenIds& token) {
    auto rows = run(tx, kDenial,
                    {Param::of(token.jti), Param::of(token.sid), Param::of(token.iss), Param::of(token.sub),
                     Param::of(token.tenant_id)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return Denial::kNone;
    const Row& row = rows->front();
    // Without a jti or sid in the token the matching count is ignored, so an entry with an empty
    // id cannot deny every token that lacks one.
    if (!token.jti.empty() && number(row[0]) > 0) return Denial::kTokenRevoked;
    if (!token.sid.empty() && number(row[1]) > 0) return Denial::kSessionRevoked;
    // A NULL means no mark. The comparison includes the mark's own second: with a mark at 500, a
    // token issued at 500 is denied and one issued at 501 is not, as whole seconds cannot tell
    // which came first.
    if (row[2] && token.iat <= number(row[2])) return Denial::kSignedOut;
    return Denial::kNone;
  }

  // The family revoked, with an entry until it expires.
  StoreResult<void> revoke_family_in(Transaction& tx, std::string_view family_id, std::int64_t expires) {
    // The flag stops further rotations, and the entry added below denies tokens already issued;
    // both are needed to end a session.
    if (auto ran = run(tx, kRevokeFamily, {Param::of(family_id)}); !ran) return std::unexpected(std::move(ran.error()));
    auto at = clock(tx);
    if (!at) return std::unexpected(std::move(at.error()));
    return add_revocation(tx, kKindSession, Param::of(family_id), {}, *at, kept_past(expires));
  }

  // Entries and marks use the store's clock, so several programs on one store stamp them alike
  // whatever their own clocks say.
  StoreResult<std::int64_t> clock(Transaction& tx) { return single(run(tx, backend_->dialect().clock)); }

  // How long an entry that covers tokens expiring at `exp` is kept: as long
  // as a verifier with the largest leeway accepts them.
  static std::int64_t kept_past(std::int64_t exp) noexcept {
    // The limit is compared by subtraction because adding first could overflow, which is undefined
    // for signed numbers. An expiry that close to the maximum is kept at the maximum.
    return exp > std::numeric_limits<std::int64_t>::max() - kRevocationLeewaySeconds
               ? std::numeric_limits<std::int64_t>::max()
               : exp + kRevocationLeewaySeconds;
  }

  // A subject's mark names iss, sub and tenant_id (or NULL for every tenant).
  struct Subject {
    Param iss = Param::null();
    Param sub = Param::null();
    Param tenant_id = Param::null();
  };

  // An entry made at `at`, the store's clock, taking the next change; kept
  // until `expires`.
  StoreResult<void> add_revocation(Transaction& tx, std::string_view kind, Param id, const Subject& subject,
                                   std::int64_t at, std::int64_t expires) {
    // From here the counter's row is held until the transaction ends and other revocations wait,
    // so family rows have to be locked before this call.
    auto seq = single(run(tx, kBumpChanges));
    if (!seq) return std::unexpected(std::move(seq.error()));
    auto ran = run(tx, kInsertRevocation,
                   {Param::of(*seq), Param::of(kind), id, subject.iss, subject.sub, subject.tenant_id, Param::of(at),
                    Param::of(expires)});
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  }

  std::unique_ptr<Backend> backend_;
};

}  // namespace

// Holds the concrete type until the schema is ready, because migrate() and check_current() are not
// among the overridden Store calls. On an error the store goes, and its backend with it.
StoreResult<std::unique_ptr<Store>> open_store(std::unique_ptr<Backend> backend, SchemaUse use) {
  auto store = std::make_unique<SqlStore>(std::move(backend));
  auto ready = use == SchemaUse::kMigrate ? store->migrate() : store->check_current();
  if (!ready) return std::unexpected(std::move(ready.error()));
  return std::unique_ptr<Store>(std::move(store));
}

StoreError unavailable(std::string_view shown, std::string_view what) {
  return StoreError{StoreError::Kind::kUnavailable, "the store " + std::string(shown) + ": " + printable(what)};
}

std::string printable(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "; ";
    } else if (c == '\t') {
      out += ' ';
    } else {
      out += byte < 0x20 || byte >= 0x7f ? '?' : c;
    }
  }
  return out;
}

}  // namespace quorvane::store::sql
