#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "store.hpp"
#include "temp_postgres.hpp"

namespace quorvane::store::testing {

enum class Backend { kSqlite, kPostgresql };

/// "sqlite" or "postgresql", for test names.
std::string backend_name(Backend backend);
/// As gtest shows a parameter.
inline void PrintTo(Backend backend, std::ostream* out) { *out << backend_name(backend); }

/// The test program's PostgreSQL cluster, started at the first call and
/// stopped when the program ends.
quorvane::testing::TempPostgres& cluster();

/// A place for a new, empty store: a file in a fresh folder (0700), or a new
/// database of the cluster. The folder goes with the object.
class Place {
 public:
  explicit Place(Backend backend);
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place();

  [[nodiscard]] const StoreLocation& location() const noexcept { return location_; }
  [[nodiscard]] const std::string& folder() const noexcept { return folder_; }  ///< kSqlite only

  /// Runs a statement on the store behind its back, with at most one text
  /// parameter ($1); the first column of the first row, if any.
  [[nodiscard]] std::optional<std::string> sql(const char* statement,
                                               std::optional<std::string_view> parameter = std::nullopt) const;

 private:
  StoreLocation location_;
  std::string folder_;
};

/// A store opened there, or the test fails.
std::unique_ptr<Store> open_or_fail(const StoreLocation& location, SchemaUse use = SchemaUse::kMigrate);

}  // namespace quorvane::store::testing
