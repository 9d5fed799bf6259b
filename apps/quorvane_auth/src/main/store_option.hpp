#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_failure.hpp"
#include "command_options.hpp"
#include "store.hpp"

namespace quorvane::cli {

/// The environment variable of the store setting.
inline constexpr const char* kStoreVariable = "QUORVANE_STORE";

/// `--store`, one option wherever a command takes it: a command row names
/// it, and says in its own words what its store is for when it has
/// more to say (with_description).
inline constexpr OptionSpec kStoreOption{OptionKind::kValue, "store", "--store", "STORE",
                                         "The store: sqlite:PATH or postgresql://HOST/DB [default: QUORVANE_STORE]"};

/// What a command that needs a store says without one; the command's name
/// comes first.
inline constexpr std::string_view kStoreNeeded =
    " needs a store: set QUORVANE_STORE (sqlite:PATH or a postgresql:// URI) or give --store";

/// The store a run's command uses: `option` (--store) when given, else
/// QUORVANE_STORE; none when neither is set. A setting refused fails with
/// kExitUsage, and the message never repeats it (it may hold a password).
[[nodiscard]] std::expected<std::optional<store::StoreLocation>, CommandFailure> store_setting(
    const std::optional<std::string>& option);

/// Opens the store at `location` as `use` asks. Fails with the store's
/// message: kExitUsage for a setting refused, kExitFailure otherwise.
[[nodiscard]] std::expected<std::unique_ptr<store::Store>, CommandFailure> open_store(
    const store::StoreLocation& location, store::SchemaUse use);

/// The store of the setting, opened; none when there is no setting.
[[nodiscard]] std::expected<std::unique_ptr<store::Store>, CommandFailure> optional_store(
    const std::optional<std::string>& option, store::SchemaUse use);

/// The store of the setting, opened, for a command that cannot run without
/// one: without a setting it fails (kExitFailure) with `command` and
/// kStoreNeeded.
[[nodiscard]] std::expected<std::unique_ptr<store::Store>, CommandFailure> required_store(
    const std::optional<std::string>& option, store::SchemaUse use, std::string_view command);

/// A failed store call as a command's failure (code failure_codes::kStore).
[[nodiscard]] CommandFailure store_failure(const store::StoreError& error);

}  // namespace quorvane::cli
