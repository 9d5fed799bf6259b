#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <string>
#include <string_view>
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
struct ConnectionDefault {
  const char* keyword;
  const char* value;
};
constexpr std::array<ConnectionDefault, 6> kConnectionDefaults = {{
    {"connect_timeout", "5"},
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

struct ResultDeleter {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class PostgresqlConnection final : public Transaction {
 public:
  PostgresqlConnection(PGconn* connection, const std::string& shown) : connection_(connection), shown_(shown) {
    // CREATE TABLE IF NOT EXISTS and friends say what they skipped on stderr otherwise.
    PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);
  }
  PostgresqlConnection(const PostgresqlConnection&) = delete;
  PostgresqlConnection& operator=(const PostgresqlConnection&) = delete;
  ~PostgresqlConnection() override { PQfinish(connection_); }

  [[nodiscard]] bool broken() const noexcept { return PQstatus(connection_) != CONNECTION_OK; }

  [[nodiscard]] StoreError error() const { return unavailable(shown_, PQerrorMessage(connection_)); }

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
    Result result(PQexecParams(connection_, text, static_cast<int>(params.size()), types.data(), pointers.data(),
                               nullptr, nullptr, 0));
    return rows(result);
  }

  /// A statement without parameters or rows (BEGIN, COMMIT).
  StoreResult<void> exec(const char* text) {
    Result result(PQexec(connection_, text));
    auto ran = rows(result);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  }

 private:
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
};

class PostgresqlBackend final : public Backend {
 public:
  PostgresqlBackend(std::string uri, std::string shown, std::vector<ConnectionDefault> defaults)
      : uri_(std::move(uri)), shown_(std::move(shown)), defaults_(std::move(defaults)) {}

  const std::string& shown() const noexcept override { return shown_; }
  const Dialect& dialect() const noexcept override { return kPostgresqlDialect; }

  StoreResult<void> within(Work work, const std::function<StoreResult<void>(Transaction&)>& body) override {
    // A connection kept idle may have broken meanwhile (the server went away
    // and came back): then nothing was done, and once on a new connection.
    for (int attempt = 0;; ++attempt) {
      bool kept = false;
      auto taken = pool_.take_or_make([this] { return connect(); }, &kept);
      if (!taken) return std::unexpected(std::move(taken.error()));
      std::unique_ptr<PostgresqlConnection> connection = std::move(*taken);
      const char* begin = work == Work::kRead ? "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY" : "BEGIN";
      if (auto begun = connection->exec(begin); !begun) {
        const bool broken = connection->broken();
        give_back(std::move(connection));
        if (broken && kept && attempt == 0) continue;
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

  StoreResult<std::unique_ptr<PostgresqlConnection>> connect() {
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
    PGconn* made = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (made == nullptr) return std::unexpected(unavailable(shown_, "out of memory"));
    auto connection = std::make_unique<PostgresqlConnection>(made, shown_);
    if (connection->broken()) return std::unexpected(connection->error());
    return connection;
  }

  std::string uri_;
  std::string shown_;
  std::vector<ConnectionDefault> defaults_;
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

StoreResult<std::unique_ptr<Store>> open_postgresql(const StoreLocation& location, SchemaUse use) {
  return open_store(
      std::make_unique<PostgresqlBackend>(location.target, location.shown, defaults_left_to(location.target)), use);
}

}  // namespace quorvane::store::sql
