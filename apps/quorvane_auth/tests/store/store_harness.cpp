/*
 * Gives each test a database of its own, in a new folder for SQLite or as a new database in one
 * shared PostgreSQL cluster. The cluster is started by the first Place that needs it and stopped
 * after the last test. A Place supplies the location that open_or_fail opens, and its sql method
 * looks at the same data over a separate connection, past the store. Problems are recorded as test
 * failures rather than thrown.
 */
#include "store_harness.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

namespace quorvane::store::testing {
namespace {

std::unique_ptr<quorvane::testing::TempPostgres>& shared_cluster() {
  static std::unique_ptr<quorvane::testing::TempPostgres> running;
  return running;
}

// Stops the cluster when the tests are done, before the program's static
// objects go.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { shared_cluster().reset(); }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

}  // namespace

std::string backend_name(Backend backend) { return backend == Backend::kSqlite ? "sqlite" : "postgresql"; }

quorvane::testing::TempPostgres& cluster() {
  auto& running = shared_cluster();
  if (!running) {
    auto made = quorvane::testing::TempPostgres::make();
    // A reference must be returned, so without a cluster there is nothing to go on with; the
    // reason is recorded before the abort.
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();
    }
    running = std::move(*made);
  }
  return *running;
}

Place::Place(Backend backend) {
  if (backend == Backend::kSqlite) {
    folder_ = (std::filesystem::temp_directory_path() / "quorvane-store-XXXXXX").string();
    // Replaces the six X in the string's own buffer, so the paths may be built only afterwards.
    if (::mkdtemp(folder_.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    location_ = StoreLocation{StoreLocation::Kind::kSqlite, folder_ + "/store.db", "sqlite:" + folder_ + "/store.db"};
    return;
  }
  // Shared by all places, so databases in the one cluster get distinct names: store_1, store_2 and
  // so on.
  static std::atomic<int> databases = 0;
  auto uri = cluster().make_database("store_" + std::to_string(++databases));
  if (!uri) ADD_FAILURE() << uri.error();
  auto parsed = parse_store_location(uri.value_or(""));
  if (!parsed) ADD_FAILURE() << parsed.error().message;
  location_ = parsed.value_or(StoreLocation{});
}

Place::~Place() {
  if (!folder_.empty()) {
    // The overload with an error code does not throw for a failed removal, which would end the
    // program in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// Returns the first column of the first row as text, or nothing for NULL or no row. SQLite reads
// $1 as a named parameter and gives it index 1, so one statement serves both backends.
std::optional<std::string> Place::sql(const char* statement, std::optional<std::string_view> parameter) const {
  std::optional<std::string> found;
  if (location_.kind == StoreLocation::Kind::kSqlite) {
    sqlite3* db = nullptr;
    sqlite3_stmt* prepared = nullptr;
    // Opened without the create flag: a missing file is a failure, not a new empty database.
    if (sqlite3_open_v2(location_.target.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, statement, -1, &prepared, nullptr) == SQLITE_OK) {
      if (parameter) {
        sqlite3_bind_text(prepared, 1, parameter->data(), static_cast<int>(parameter->size()), SQLITE_TRANSIENT);
      }
      const int stepped = sqlite3_step(prepared);
      if (stepped == SQLITE_ROW && sqlite3_column_type(prepared, 0) != SQLITE_NULL) {
        found = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 0));
      } else if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
        ADD_FAILURE() << statement << ": " << sqlite3_errmsg(db);
      }
    } else {
      ADD_FAILURE() << statement << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(prepared);
    sqlite3_close_v2(db);
    return found;
  }
  PGconn* connection = PQconnectdb(location_.target.c_str());
  // A copy, because libpq needs a terminated string and a view need not end in a NUL.
  const std::string value(parameter.value_or(""));
  const char* values[] = {value.c_str()};
  PGresult* result = PQexecParams(connection, statement, parameter ? 1 : 0, nullptr, values, nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && !PQgetisnull(result, 0, 0)) {
    found = PQgetvalue(result, 0, 0);
  } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << statement << ": " << PQerrorMessage(connection);
  }
  PQclear(result);
  PQfinish(connection);
  return found;
}

std::unique_ptr<Store> open_or_fail(const StoreLocation& location, SchemaUse use) {
  auto opened = Store::open(location, use);
  if (!opened) {
    ADD_FAILURE() << opened.error().message;
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace quorvane::store::testing
