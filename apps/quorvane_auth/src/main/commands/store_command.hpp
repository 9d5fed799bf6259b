#pragma once

#include <expected>
#include <optional>
#include <string>

#include "command_context.hpp"
#include "command_failure.hpp"
#include "command_options.hpp"

namespace quorvane::cli {

/// `store migrate` and `store prune`: the store's schema and housekeeping.
struct StoreArgs {
  enum class Action { kMigrate, kPrune };
  Action action = Action::kMigrate;
  std::optional<std::string> store{};  ///< --store; QUORVANE_STORE when absent

  friend bool operator==(const StoreArgs&, const StoreArgs&) = default;
};

/// `store migrate` makes the store's schema, or migrates it to this
/// program's, under the store's lock, and says which version it is at.
/// `store prune` removes the sessions and revocations that have expired,
/// and says how many.
[[nodiscard]] std::expected<void, CommandFailure> run_store(const StoreArgs& args, Console& console);

/// The subcommands of `store`, and their values read from a parsed command line.
[[nodiscard]] CommandSyntax store_syntax();
[[nodiscard]] std::expected<StoreArgs, std::string> read_store(const OptionValues& values);

/// `store` in the command table: run_store.
[[nodiscard]] CommandResult run_store_command(const StoreArgs& args, CommandContext& context);

}  // namespace quorvane::cli
