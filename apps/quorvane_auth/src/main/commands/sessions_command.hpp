#pragma once

#include <expected>
#include <optional>
#include <string>

#include "command_context.hpp"
#include "command_failure.hpp"
#include "command_options.hpp"
#include "store.hpp"
#include "terminal/console.hpp"

namespace quorvane::cli {

/// `sessions`: the live sessions of a user.
struct SessionsArgs {
  std::string sub;
  std::optional<std::string> tenant_id{};  ///< of this tenant only; of every tenant when absent
  std::optional<std::string> iss{};        ///< the issuer of the user's tokens; none when absent
  bool json = false;                       ///< the sessions as one line of JSON
  std::optional<std::string> store{};      ///< --store; QUORVANE_STORE when absent

  friend bool operator==(const SessionsArgs&, const SessionsArgs&) = default;
};

/// Prints the user's live sessions in `store`, oldest first: labelled lines
/// for each, or one line of JSON,
/// {"sessions":[{"id":"...","tenant_id":"...","created":N,"last_refreshed":N,"expires":N}]}.
[[nodiscard]] std::expected<void, CommandFailure> run_sessions(store::Store& store, const SessionsArgs& args,
                                                               Console& console);

/// The options of `sessions`, and their values read from a parsed command line.
[[nodiscard]] CommandSyntax sessions_syntax();
[[nodiscard]] std::expected<SessionsArgs, std::string> read_sessions(const OptionValues& values);

/// `sessions` in the command table: run_sessions in the store of the setting.
[[nodiscard]] CommandResult run_sessions_command(const SessionsArgs& args, CommandContext& context);

}  // namespace quorvane::cli
