/*
 * Finds out which store a command should use and opens it, turning store errors into command
 * failures. The functions build on each other: the required store asks for the optional one, which
 * reads the setting and then opens its location. A missing setting travels up as an empty success,
 * not an error, until a command that needs a store turns it into one.
 */
#include "store_option.hpp"

#include <utility>

#include "terminal/environment.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

CommandFailure store_failure(const store::StoreError& error) {
  // A message may quote a path or a database server's own words: shown
  // escaped, as every text the program did not write itself.
  CommandFailure failure(auth::AuthError(visible_text(error.message)), failure_codes::kStore);
  if (error.kind == store::StoreError::Kind::kSetting) failure.status = kExitUsage;
  return failure;
}

std::expected<std::optional<store::StoreLocation>, CommandFailure> store_setting(
    const std::optional<std::string>& option) {
  std::optional<std::string_view> setting;
  std::string_view source = "--store";
  // An option that is given wins even when its text is empty; the environment is read only without
  // one.
  if (option) {
    setting = *option;
  } else {
    setting = environment_variable(kStoreVariable);
    source = kStoreVariable;
  }
  if (!setting) return std::nullopt;
  auto location = store::parse_store_location(*setting);
  if (!location) {
    // Named by where it came from, never repeated: it may hold a password.
    store::StoreError refused = location.error();
    // The copy keeps the error's kind, from which store_failure picks the exit status.
    refused.message = "the store setting (" + std::string(source) + ") is refused: " + refused.message;
    return std::unexpected(store_failure(refused));
  }
  return std::move(*location);
}

std::expected<std::unique_ptr<store::Store>, CommandFailure> open_store(const store::StoreLocation& location,
                                                                        store::SchemaUse use) {
  auto opened = store::Store::open(location, use);
  if (!opened) return std::unexpected(store_failure(opened.error()));
  return std::move(*opened);
}

std::expected<std::unique_ptr<store::Store>, CommandFailure> optional_store(const std::optional<std::string>& option,
                                                                            store::SchemaUse use) {
  const auto location = store_setting(option);
  if (!location) return std::unexpected(location.error());
  // A null pointer here is a success meaning no store was set, so callers must check for it as
  // well as for an error.
  if (!*location) return nullptr;
  return open_store(**location, use);
}

std::expected<std::unique_ptr<store::Store>, CommandFailure> required_store(const std::optional<std::string>& option,
                                                                            store::SchemaUse use,
                                                                            std::string_view command) {
  auto opened = optional_store(option, use);
  // Only the empty success is replaced; a refused setting or a failed open passes through with its
  // own message and status.
  if (opened && !*opened)
    return std::unexpected(
        CommandFailure(auth::AuthError(std::string(command) + std::string(kStoreNeeded)), failure_codes::kStore));
  return opened;
}

}  // namespace quorvane::cli
