#pragma once

// What the two backends share: the schema, its migrations and every call of
// the store, written once over a backend that runs parameterised statements
// in transactions. The backends differ only in connecting, in beginning and
// ending transactions, and in the few statements of sql_store.cpp's dialects.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"

namespace quorvane::store::sql {

/// A statement parameter: $1, $2, ... in the statement's text.
struct Param {
  enum class Type { kNull, kInt, kText };
  Type type = Type::kNull;
  std::int64_t number = 0;
  std::string_view text;

  static Param null() noexcept { return {}; }
  static Param of(std::int64_t value) noexcept { return {Type::kInt, value, {}}; }
  static Param of(std::string_view value) noexcept { return {Type::kText, 0, value}; }
  static Param of(std::optional<std::string_view> value) noexcept { return value ? of(*value) : null(); }
};

/// A result row, each column as text (none for NULL).
using Row = std::vector<std::optional<std::string>>;

/// A connection inside a transaction.
class Transaction {
 public:
  virtual ~Transaction() = default;
  /// Runs one statement with its parameters bound; the rows it returns.
  [[nodiscard]] virtual StoreResult<std::vector<Row>> run(const char* statement, std::span<const Param> params) = 0;
};

/// What a transaction does; the backend begins it accordingly.
enum class Work {
  kRead,     ///< reads from one snapshot
  kWrite,    ///< writes: writers of the same rows wait for each other
  kMigrate,  ///< changes the schema under the store's lock, one migrator at a time
};

/// The statements in which the backends' SQL differs.
struct Dialect {
  const char* clock;                ///< the store's clock: one row, whole seconds since the epoch
  const char* version_table_kept;   ///< one row, a count: 1 when the version table exists
  const char* family_for_rotation;  ///< $1 the id: the family's row, locked until the transaction ends
  const char* subject_families;     ///< $1 iss or NULL, $2 sub, $3 tenant or NULL: id and expires of the live ones,
                                    ///< locked, in id order
};

/// A backend: connections, and transactions on them.
class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual const std::string& shown() const noexcept = 0;
  [[nodiscard]] virtual const Dialect& dialect() const noexcept = 0;
  /// Runs `body` in one transaction: committed when it succeeds, rolled back
  /// otherwise (its error is then the call's).
  [[nodiscard]] virtual StoreResult<void> within(Work work,
                                                 const std::function<StoreResult<void>(Transaction&)>& body) = 0;
};

/// The store over a backend: its schema made or migrated (kMigrate) or checked (kCurrent) first.
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_store(std::unique_ptr<Backend> backend, SchemaUse use);

/// The message of a failure of the store `shown`: "the store SHOWN: WHAT".
[[nodiscard]] StoreError unavailable(std::string_view shown, std::string_view what);

/// The text made printable on one line: line ends become "; ", tabs spaces,
/// other control and non-ASCII bytes '?', so that a driver's message cannot
/// change a terminal or a log.
[[nodiscard]] std::string printable(std::string_view text);

/// The backends, as Store::open starts them.
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_sqlite(const StoreLocation& location, SchemaUse use);
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_postgresql(const StoreLocation& location, SchemaUse use,
                                                                  const StoreOptions& options);

}  // namespace quorvane::store::sql
