#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "pool.hpp"
#include "sql_store.hpp"

namespace quorvane::store::sql {
namespace {

constexpr std::size_t kConnectionLimit = 16;
constexpr const char* kApplicationName = "quorvane-auth";
// What a connection is given unless its URI says otherwise: no call waits
// long on a server that is gone or stuck, since serve's request threads
// make them. A statement or a lock wait ends after 5 seconds (the server's
// limits); a TCP peer that stops answering is given up after 10 seconds of
// unanswered data, or 5 seconds of silence and 3 probes 2 seconds apart.
// Above them all, each call has its deadline on this side (kCallDeadline),
// connecting included, which holds when the server can enforce nothing.
struct ConnectionDefault {
  const char* keyword;
  const char* value;
};
constexpr std::array<ConnectionDefault, 5> kConnectionDefaults = {{
    {"options", "-c statement_timeout=5000 -c lock_timeout=5000"},
    {"tcp_user_timeout", "10000"},
    {"keepalives_idle", "5"},
    {"keepalives_interval", "2"},
    {"keepalives_count", "3"},
}};
// The key of the advisory lock that migrators take: "quorvane" in ASCII.
constexpr std::int64_t kMigrationLock = 0x71756f7276616e65;
// pg_type's oids of the parameters' types.
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

const Dialect kPostgresqlDialect = {
    .clock = "SELECT floor(extract(epoch FROM now()))::bigint",
    .version_table_kept =
        "SELECT count(*) FROM pg_catalog.pg_tables "
        "WHERE schemaname = current_schema() AND tablename = 'quorvane_schema'",
    .family_for_rotation =
        "SELECT iss, sub, tenant_id, expires, current_jti, previous_jti, rotated_at, revoked "
        "FROM quorvane_families WHERE id = $1 FOR UPDATE",
    .subject_families =
        "SELECT id, expires FROM quorvane_families "
        "WHERE ($1 IS NULL OR iss = $1) AND sub = $2 AND ($3 IS NULL OR tenant_id = $3) AND revoked = 0 "
        "ORDER BY id FOR UPDATE",
};

using Clock = std::chrono::steady_clock;

// How many cancel requests may be under way at once. One to a server that is
// stuck waits as long as the server does, on a thread of its own.
constexpr int kCancelsAtOnce = 4;
std::atomic<int> cancels_under_way = 0;

struct ResultDeleter {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// "5 s", or "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

// Waits until `socket` is ready for `events`; false once `deadline` has
// passed first. A socket that fails counts as ready: libpq then tells what failed.
bool wait_for(int socket, short events, Clock::time_point deadline) {
  if (socket < 0) return true;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{socket, events, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

// Asks the server to stop what the connection's backend is doing, so that
// it lets go of its locks before its own limits end it. Best effort, and
// never waited for: PQcancel blocks until the server answers, which a stuck
// server does not.
void cancel_in_background(PGconn* connection) {
  PGcancel* cancel = PQgetCancel(connection);
  if (cancel == nullptr) return;
  if (cancels_under_way.fetch_add(1) >= kCancelsAtOnce) {
    cancels_under_way.fetch_sub(1);
    PQfreeCancel(cancel);
    return;
  }
  try {
    std::thread([cancel] {
      std::array<char, 256> ignored{};
      PQcancel(cancel, ignored.data(), static_cast<int>(ignored.size()));
      PQfreeCancel(cancel);
      cancels_under_way.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had: no cancel
    cancels_under_way.fetch_sub(1);
    PQfreeCancel(cancel);
  }
}

class PostgresqlConnection final : public Transaction {
 public:
  PostgresqlConnection(PGconn* connection, const std::string& shown) : connection_(connection), shown_(shown) {
    // CREATE TABLE IF NOT EXISTS and friends say what they skipped on stderr otherwise.
    PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);
  }
  PostgresqlConnection(const PostgresqlConnection&) = delete;
  PostgresqlConnection& operator=(const PostgresqlConnection&) = delete;
  ~PostgresqlConnection() override { PQfinish(connection_); }

  /// Broken, or left in the middle of a round trip: either way never used again.
  [[nodiscard]] bool broken() const noexcept { return left_ || PQstatus(connection_) != CONNECTION_OK; }
  /// Whether a round trip outlasted the call's deadline.
  [[nodiscard]] bool late() const noexcept { return late_; }

  [[nodiscard]] StoreError error() const { return unavailable(shown_, PQerrorMessage(connection_)); }

  /// Makes the connection, waiting for the server no later than `deadline`.
  [[nodiscard]] StoreResult<void> establish(Clock::time_point deadline, std::chrono::milliseconds limit) {
    if (PQstatus(connection_) == CONNECTION_BAD) return std::unexpected(error());
    // The socket may change from one step to the next (another host, another address).
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK) {
      if (polling == PGRES_POLLING_FAILED) return std::unexpected(error());
      const short events = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!wait_for(PQsocket(connection_), events, deadline)) {
        left_ = true;
        late_ = true;
        return std::unexpected(no_answer(limit));
      }
      polling = PQconnectPoll(connection_);
    }
    // Nothing waits on a write either: a full socket buffer is waited on
    // with the deadline, as an answer is.
    if (PQsetnonblocking(connection_, 1) != 0) return std::unexpected(error());
    return {};
  }

  /// The deadline of the call the connection is used for now.
  void set_deadline(Clock::time_point deadline, std::chrono::milliseconds limit) noexcept {
    deadline_ = deadline;
    limit_ = limit;
  }

  StoreResult<std::vector<Row>> run(const char* text, std::span<const Param> params) override {
    std::vector<Oid> types;
    std::vector<std::string> values;
    std::vector<const char*> pointers;
    types.reserve(params.size());
    values.reserve(params.size());
    pointers.reserve(params.size());
    for (const Param& param : params) {
      types.push_back(param.type == Param::Type::kInt ? kInt8Oid : kTextOid);
      values.emplace_back(param.type == Param::Type::kInt ? std::to_string(param.number) : std::string(param.text));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      pointers.push_back(params[i].type == Param::Type::kNull ? nullptr : values[i].c_str());
    }
    if (PQsendQueryParams(connection_, text, static_cast<int>(params.size()), types.data(), pointers.data(), nullptr,
                          nullptr, 0) == 0) {
      return std::unexpected(left());
    }
    auto result = answer();
    if (!result) return std::unexpected(std::move(result.error()));
    return rows(*result);
  }

  /// A statement without parameters or rows (BEGIN, COMMIT).
  StoreResult<void> exec(const char* text) {
    if (PQsendQuery(connection_, text) == 0) return std::unexpected(left());
    auto result = answer();
    if (!result) return std::unexpected(std::move(result.error()));
    auto ran = rows(*result);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  }

 private:
  // The statement sent, and its result read, each wait on the socket no
  // later than the call's deadline; past it, the connection is given up
  // and its statement cancelled. A failure's result is the one kept.
  StoreResult<Result> answer() {
    while (true) {
      const int flushed = PQflush(connection_);
      if (flushed == 0) break;
      if (flushed < 0) return std::unexpected(left());
      if (!wait_for(PQsocket(connection_), POLLIN | POLLOUT, deadline_)) return std::unexpected(given_up());
      if (PQconsumeInput(connection_) == 0) return std::unexpected(left());
    }
    Result kept;
    while (true) {
      while (PQisBusy(connection_) != 0) {
        if (!wait_for(PQsocket(connection_), POLLIN, deadline_)) return std::unexpected(given_up());
        if (PQconsumeInput(connection_) == 0) return std::unexpected(left());
      }
      Result next(PQgetResult(connection_));
      if (!next) return kept;
      const ExecStatusType status = PQresultStatus(next.get());
      const bool kept_failed = kept && PQresultStatus(kept.get()) == PGRES_FATAL_ERROR;
      if (!kept_failed || status == PGRES_FATAL_ERROR) kept = std::move(next);
    }
  }

  // A round trip that failed midway leaves a connection in no state to
  // take another statement.
  StoreError left() {
    left_ = true;
    return error();
  }

  StoreError given_up() {
    left_ = true;
    late_ = true;
    cancel_in_background(connection_);
    return no_answer(limit_);
  }

  [[nodiscard]] StoreError no_answer(std::chrono::milliseconds limit) const {
    return unavailable(shown_, "no answer from the server within " + duration_text(limit));
  }

  StoreResult<std::vector<Row>> rows(const Result& result) {
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      // The server's primary message and code only: its detail may quote
      // the values of the row (ids from tokens).
      const char* primary = result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
      if (primary == nullptr || broken()) return std::unexpected(error());
      const char* code = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      return std::unexpected(unavailable(shown_, std::string(primary) + " (" + (code ? code : "?") + ")"));
    }
    std::vector<Row> found;
    const int count = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    found.reserve(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row) {
      Row& out = found.emplace_back();
      for (int column = 0; column < columns; ++column) {
        if (PQgetisnull(result.get(), row, column)) {
          out.emplace_back();
        } else {
          out.emplace_back(std::string(PQgetvalue(result.get(), row, column),
                                       static_cast<std::size_t>(PQgetlength(result.get(), row, column))));
        }
      }
    }
    return found;
  }

  PGconn* connection_;
  const std::string& shown_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds limit_{};
  bool left_ = false;
  bool late_ = false;
};

class PostgresqlBackend final : public Backend {
 public:
  PostgresqlBackend(std::string uri, std::string shown, std::vector<ConnectionDefault> defaults,
                    std::chrono::milliseconds call_deadline)
      : uri_(std::move(uri)), shown_(std::move(shown)), defaults_(std::move(defaults)), call_deadline_(call_deadline) {}

  const std::string& shown() const noexcept override { return shown_; }
  const Dialect& dialect() const noexcept override { return kPostgresqlDialect; }

  StoreResult<void> within(Work work, const std::function<StoreResult<void>(Transaction&)>& body) override {
    // The whole call, waiting for a connection included, has one deadline.
    const Clock::time_point deadline = Clock::now() + call_deadline_;
    const auto no_connection = [this] {
      return unavailable(shown_, "no connection to it was free within " + duration_text(call_deadline_));
    };
    // A connection kept idle may have broken meanwhile (the server went away
    // and came back): then nothing was done, and once on a new connection.
    for (int attempt = 0;; ++attempt) {
      bool kept = false;
      auto taken = pool_.take_or_make([&] { return connect(deadline); }, deadline, no_connection, &kept);
      if (!taken) return std::unexpected(std::move(taken.error()));
      std::unique_ptr<PostgresqlConnection> connection = std::move(*taken);
      connection->set_deadline(deadline, call_deadline_);
      const char* begin = work == Work::kRead ? "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY" : "BEGIN";
      if (auto begun = connection->exec(begin); !begun) {
        const bool again = connection->broken() && !connection->late() && kept && attempt == 0;
        give_back(std::move(connection));
        if (again) continue;
        return begun;
      }
      auto done = transaction(*connection, work, body);
      give_back(std::move(connection));
      return done;
    }
  }

 private:
  static StoreResult<void> transaction(PostgresqlConnection& connection, Work work,
                                       const std::function<StoreResult<void>(Transaction&)>& body) {
    StoreResult<void> done;
    if (work == Work::kMigrate) {
      const std::array lock = {Param::of(kMigrationLock)};
      if (auto locked = connection.run("SELECT pg_advisory_xact_lock($1)", lock); !locked) {
        done = std::unexpected(std::move(locked.error()));
      }
    }
    if (done) done = body(connection);
    if (done) done = connection.exec("COMMIT");
    // The failure to report is the one before; a rollback that fails too
    // leaves a connection that the pool drops as broken.
    if (!done && !connection.broken()) {
      [[maybe_unused]] const auto rolled_back = connection.exec("ROLLBACK");
    }
    return done;
  }

  // A broken connection is dropped, and the idle ones with it.
  void give_back(std::unique_ptr<PostgresqlConnection> connection) {
    if (connection && connection->broken()) {
      connection.reset();
      pool_.give_back(nullptr);
      pool_.drop_idle();
      return;
    }
    pool_.give_back(std::move(connection));
  }

  StoreResult<std::unique_ptr<PostgresqlConnection>> connect(Clock::time_point deadline) {
    // The URI first, expanded; what follows it overrides what it says, so
    // only the defaults it leaves out follow.
    std::vector<const char*> keywords = {"dbname", "fallback_application_name"};
    std::vector<const char*> values = {uri_.c_str(), kApplicationName};
    for (const ConnectionDefault& given : defaults_) {
      keywords.push_back(given.keyword);
      values.push_back(given.value);
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* made = PQconnectStartParams(keywords.data(), values.data(), 1);
    if (made == nullptr) return std::unexpected(unavailable(shown_, "out of memory"));
    auto connection = std::make_unique<PostgresqlConnection>(made, shown_);
    if (auto established = connection->establish(deadline, call_deadline_); !established) {
      return std::unexpected(std::move(established.error()));
    }
    return connection;
  }

  std::string uri_;
  std::string shown_;
  std::vector<ConnectionDefault> defaults_;
  std::chrono::milliseconds call_deadline_;
  Pool<PostgresqlConnection> pool_{kConnectionLimit};
};

// The defaults of kConnectionDefaults that the URI does not set itself.
std::vector<ConnectionDefault> defaults_left_to(const std::string& uri) {
  std::vector<ConnectionDefault> left(kConnectionDefaults.begin(), kConnectionDefaults.end());
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
  if (options == nullptr) return left;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr || *option->val == '\0') continue;
    std::erase_if(left,
                  [&](const ConnectionDefault& given) { return std::string_view(given.keyword) == option->keyword; });
  }
  PQconninfoFree(options);
  return left;
}

}  // namespace

StoreResult<std::unique_ptr<Store>> open_postgresql(const StoreLocation& location, SchemaUse use,
                                                    const StoreOptions& options) {
  return open_store(std::make_unique<PostgresqlBackend>(location.target, location.shown,
                                                        defaults_left_to(location.target), options.call_deadline),
                    use);
}

}  // namespace quorvane::store::sql
