/*
 * Runs the SQL store on a single SQLite file. open_sqlite first checks the file's type and
 * permissions, making the file if a migration asks for it, and then gives open_store a backend on
 * that path. The backend takes a pooled connection for each transaction, or opens one in WAL mode,
 * and puts it back only if the transaction succeeded. A connection keeps its prepared statements
 * between uses and turns bound parameters and result columns into the store's own types.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "pool.hpp"
#include "sql_store.hpp"

namespace quorvane::store::sql {
namespace {

// How long SQLite itself waits for a lock, and also how long into_wal goes on trying.
constexpr int kBusyTimeoutMilliseconds = 5000;
constexpr std::chrono::milliseconds kBusyRetryPause{5};
constexpr std::size_t kConnectionLimit = 16;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr std::array<const char*, 2> kCompanionSuffixes = {"-wal", "-shm"};
// Parameters are bound by these names and any past the ninth are passed over, so a statement that
// uses $10 needs a longer list.
constexpr std::array<const char*, 9> kParameterNames = {"$1", "$2", "$3", "$4", "$5", "$6", "$7", "$8", "$9"};

// SqlStore reads these columns by position, such as expires at 3 and revoked at 7 in
// family_for_rotation, so their order is part of the contract.
const Dialect kSqliteDialect = {
    .clock = "SELECT CAST(strftime('%s', 'now') AS INTEGER)",
    .version_table_kept = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'quorvane_schema'",
    // A writer holds the whole database from BEGIN IMMEDIATE on.
    .family_for_rotation =
        "SELECT iss, sub, tenant_id, expires, current_jti, previous_jti, rotated_at, revoked "
        "FROM quorvane_families WHERE id = $1",
    .subject_families =
        "SELECT id, expires FROM quorvane_families "
        "WHERE ($1 IS NULL OR iss = $1) AND sub = $2 AND ($3 IS NULL OR tenant_id = $3) AND revoked = 0 ORDER BY id",
};

StoreError setting_error(std::string message) { return StoreError{StoreError::Kind::kSetting, std::move(message)}; }
StoreError unusable(std::string message) { return StoreError{StoreError::Kind::kUnavailable, std::move(message)}; }

// The mask drops the file type bits, so a regular file's 0100664 is shown as 0664.
std::string mode_text(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// One SQLite connection with its cached statements, handed to transaction bodies as their
// Transaction. It is opened without SQLite's own mutex, so only one thread may use it at a time;
// within keeps to that by taking it out of the pool for the whole transaction. It owns db_ but
// only refers to the shown name, which has to outlive it.
class SqliteConnection final : public Transaction {
 public:
  SqliteConnection(sqlite3* db, const std::string& shown) : db_(db), shown_(shown) {}
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection() override {
    // Statements go before the connection, since sqlite3_close_v2 keeps a connection alive for as
    // long as any of them is left.
    for (auto& [text, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }

  StoreResult<std::vector<Row>> run(const char* text, std::span<const Param> params) override {
    auto prepared = statement(text);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    sqlite3_stmt* handle = *prepared;
    auto result = step(handle, params);
    // Done after a failure too: a statement left in mid-run would keep its read open, and bindings
    // survive a reset, so an old value could reach the next use. The error was already copied into
    // `result`, before these calls.
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    return result;
  }

  /// A statement without parameters or rows (BEGIN, COMMIT, a PRAGMA).
  StoreResult<void> exec(const char* text) {
    if (sqlite3_exec(db_, text, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(error());
    return {};
  }

  // SQLite keeps only the message of the latest call on the connection, so this has to be called
  // right after the failure.
  [[nodiscard]] StoreError error() const { return unavailable(shown_, sqlite3_errmsg(db_)); }
  /// Whether the last failure was another connection's lock.
  [[nodiscard]] bool busy() const noexcept { return (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY; }

 private:
  // The cache is keyed by the pointer, not by the characters. Texts therefore have to be constants
  // that live as long as the connection; a buffer reused for another statement would get the first
  // one back.
  StoreResult<sqlite3_stmt*> statement(const char* text) {
    // The statements are the constants of sql_store.cpp: one per address.
    if (auto found = statements_.find(text); found != statements_.end()) return found->second;
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(db_, text, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
      return std::unexpected(error());
    }
    statements_.emplace(text, prepared);
    return prepared;
  }

  StoreResult<std::vector<Row>> step(sqlite3_stmt* statement, std::span<const Param> params) {
    for (std::size_t i = 0; i < params.size() && i < kParameterNames.size(); ++i) {
      // SQLite numbers named parameters by first appearance, not by the digits in the name. In
      // kRotateFamily $2 comes first, then $3, then $1, so they have the indexes 1, 2 and 3;
      // binding by position would put the id into current_jti.
      const int index = sqlite3_bind_parameter_index(statement, kParameterNames[i]);
      if (index == 0) continue;
      const Param& param = params[i];
      int bound = SQLITE_OK;
      switch (param.type) {
        case Param::Type::kNull: bound = sqlite3_bind_null(statement, index); break;
        case Param::Type::kInt: bound = sqlite3_bind_int64(statement, index, param.number); break;
        case Param::Type::kText:
          // A null pointer would bind NULL, not the empty text.
          bound = sqlite3_bind_text64(statement, index, param.text.empty() ? "" : param.text.data(), param.text.size(),
                                      SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
      }
      if (bound != SQLITE_OK) return std::unexpected(error());
    }
    std::vector<Row> rows;
    while (true) {
      const int stepped = sqlite3_step(statement);
      // Rows are collected until the statement is done, so deletes and updates with RETURNING run
      // to their end and the caller never holds an open cursor.
      if (stepped == SQLITE_DONE) return rows;
      if (stepped != SQLITE_ROW) return std::unexpected(error());
      Row& row = rows.emplace_back();
      const int columns = sqlite3_column_count(statement);
      for (int column = 0; column < columns; ++column) {
        // Tested apart from the text so that NULL becomes an empty optional and an empty text
        // stays a value.
        if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        // Numbers are converted to text here, so 42 arrives as "42". The length is asked for
        // afterwards, when it counts the bytes of that text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
      }
    }
  }

  sqlite3* db_;
  const std::string& shown_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// Gives each transaction a connection of its own from the pool. The pool is the last member and so
// is destroyed first, while the shown name its connections refer to still exists.
class SqliteBackend final : public Backend {
 public:
  SqliteBackend(std::string path, std::string shown) : path_(std::move(path)), shown_(std::move(shown)) {}

  const std::string& shown() const noexcept override { return shown_; }
  const Dialect& dialect() const noexcept override { return kSqliteDialect; }

  StoreResult<void> within(Work work, const std::function<StoreResult<void>(Transaction&)>& body) override {
    auto taken = pool_.take_or_make([this] { return connect(); });
    if (!taken) return std::unexpected(std::move(taken.error()));
    std::unique_ptr<SqliteConnection> connection = std::move(*taken);
    auto done = transaction(*connection, work, body);
    // A connection that failed is not trusted again: the next call opens another.
    if (!done) connection.reset();
    // Reached after a failure as well, then with an empty pointer, so that whatever was taken from
    // the pool is always answered by a give_back.
    pool_.give_back(std::move(connection));
    return done;
  }

 private:
  static StoreResult<void> transaction(SqliteConnection& connection, Work work,
                                       const std::function<StoreResult<void>(Transaction&)>& body) {
    // A read takes no write lock and does not hold up writers. A write takes the lock at BEGIN,
    // because a body like rotate's reads first and decides on what it read; taking the lock only
    // at its first write could fail when another writer had come between.
    const char* begin = work == Work::kRead ? "BEGIN" : work == Work::kWrite ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE";
    if (auto begun = connection.exec(begin); !begun) return begun;
    auto done = body(connection);
    // A failed commit replaces the body's success, so the caller is not told of a change that was
    // not kept.
    if (done) done = connection.exec("COMMIT");
    // The failure to report is the one before; the connection is dropped anyway.
    if (!done) {
      [[maybe_unused]] const auto rolled_back = connection.exec("ROLLBACK");
    }
    return done;
  }

  StoreResult<std::unique_ptr<SqliteConnection>> connect() {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error here. Only check_file makes the file,
    // with the mode it chooses.
    const int opened = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before the result is looked at, because SQLite usually gives a handle even when
    // opening fails; it holds the message and still has to be closed.
    auto connection = std::make_unique<SqliteConnection>(db, shown_);
    if (opened != SQLITE_OK) return std::unexpected(connection->error());
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    if (auto wal = into_wal(*connection); !wal) return std::unexpected(std::move(wal.error()));
    // Set on each connection, as SQLite does not keep it in the file. In WAL mode a weaker setting
    // could lose the last commits in a power failure, and with them a revocation already reported
    // as done.
    if (auto full = connection->exec("PRAGMA synchronous = FULL"); !full)
      return std::unexpected(std::move(full.error()));
    // SQLite makes the -wal and -shm files with the database's mode; these
    // are left from an earlier run, under another mode.
    for (const char* suffix : kCompanionSuffixes) {
      const std::string companion = path_ + suffix;
      struct stat status{};
      // lstat does not follow links, so a symbolic link fails the S_ISREG test and is left alone.
      // A companion at 0644 is set to 0600, while one at 0600 has no bits under 077 and is not
      // touched.
      if (::lstat(companion.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0) {
        ::chmod(companion.c_str(), kFileMode);
      }
    }
    return connection;
  }

  // The journal mode, once set, is the file's. Setting it takes the file
  // alone and answers "busy" at once, not after the busy timeout, when
  // another connection has it (a new store that several open at once): then
  // again, for as long as the timeout.
  StoreResult<void> into_wal(SqliteConnection& connection) {
    // Set once for both statements, so the whole attempt and not each half is held to this time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMilliseconds);
    // Asking comes first because a file already in WAL mode needs no change and so no exclusive
    // hold, which is the usual case after the first open.
    for (const char* pragma : {"PRAGMA journal_mode", "PRAGMA journal_mode = WAL"}) {
      while (true) {
        auto mode = connection.run(pragma, {});
        if (mode && !mode->empty() && !mode->front().empty() && mode->front().front() == "wal") return {};
        // An answer other than "wal" is not an error, so the loop goes on to the next statement;
        // after the second there is none left and the call fails.
        if (mode) break;
        // Only another connection's lock is worth waiting for; other errors are returned at once.
        if (!connection.busy() || std::chrono::steady_clock::now() >= deadline) {
          return std::unexpected(std::move(mode.error()));
        }
        std::this_thread::sleep_for(kBusyRetryPause);
      }
    }
    return std::unexpected(unavailable(shown_, "cannot be put in WAL mode"));
  }

  std::string path_;
  std::string shown_;
  Pool<SqliteConnection> pool_{kConnectionLimit};
};

// The file opened as SQLite will open it, made (0600) when missing and `use`
// allows, and refused when its group or others can write it or its folder.
StoreResult<void> check_file(const StoreLocation& location, SchemaUse use) {
  const std::string& path = location.target;
  const std::string& shown = location.shown;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name such as store.db has no parent path and lies in the working directory.
  if (folder.empty()) folder = ".";
  struct stat status{};
  if (::stat(folder.c_str(), &status) != 0) {
    return std::unexpected(unavailable(shown, "its folder " + folder.string() + ": " + std::strerror(errno)));
  }
  // The folder matters as much as the file: whoever can write it can rename or replace the store
  // and its companions, whatever their own modes say.
  if ((status.st_mode & kOthersWrite) != 0) {
    return std::unexpected(setting_error("the store " + shown + " is in a folder that its group or others can write (" +
                                         folder.string() + ", mode " + mode_text(status.st_mode) + ")"));
  }
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, which gets its own message below.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (use == SchemaUse::kCurrent) {
      return std::unexpected(StoreError{StoreError::Kind::kSchema,
                                        "no store at " + shown + ": make it with `quorvane-auth store migrate`"});
    }
    // O_EXCL makes sure that the file is new, so it starts with kFileMode and not with the mode of
    // one that appeared in between.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    // Another migrator made it first.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(setting_error("the store " + shown + " is a symbolic link"));
    return std::unexpected(unusable("the store " + shown + " cannot be opened for writing: " + std::strerror(errno)));
  }
  // Asks the open descriptor, not the path, so the checks below are about the very file that was
  // opened.
  const int status_read = ::fstat(fd, &status);
  ::close(fd);
  if (status_read != 0) return std::unexpected(unavailable(shown, std::strerror(errno)));
  if (!S_ISREG(status.st_mode)) return std::unexpected(setting_error("the store " + shown + " is not a file"));
  if ((status.st_mode & kOthersWrite) != 0) {
    return std::unexpected(setting_error("the store " + shown + " can be written by its group or others (mode " +
                                         mode_text(status.st_mode) + "): make it 0600"));
  }
  // Root writes whatever the mode says; the owner's bit is the only word on it.
  if ((status.st_mode & S_IWUSR) == 0) {
    return std::unexpected(unusable("the store " + shown + " is read-only (mode " + mode_text(status.st_mode) +
                                    "): its owner must be able to write it"));
  }
  return {};
}

}  // namespace

// The check has to come first, since opening the store already connects and a connection does not
// make the file. A file just made is empty, which SQLite takes as a database without tables, ready
// for the migration.
StoreResult<std::unique_ptr<Store>> open_sqlite(const StoreLocation& location, SchemaUse use) {
  if (auto checked = check_file(location, use); !checked) return std::unexpected(std::move(checked.error()));
  return open_store(std::make_unique<SqliteBackend>(location.target, location.shown), use);
}

}  // namespace quorvane::store::sql
