#include "store.hpp"

namespace quorvane::store {

StoreResult<StoreLocation> parse_store_location(std::string_view setting) {
  (void)setting;
  return std::unexpected(StoreError{StoreError::Kind::kSetting, "not yet"});
}

int current_schema_version() noexcept { return 1; }

std::string new_family_id() { return {}; }

StoreResult<std::unique_ptr<Store>> Store::open(const StoreLocation& location, SchemaUse use) {
  (void)location;
  (void)use;
  return std::unexpected(StoreError{StoreError::Kind::kUnavailable, "not yet"});
}

}  // namespace quorvane::store
