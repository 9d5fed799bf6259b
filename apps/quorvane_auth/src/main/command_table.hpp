#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "command_context.hpp"
#include "command_options.hpp"
#include "commands/benchmark_command.hpp"
#include "commands/decode_command.hpp"
#include "commands/issue_command.hpp"
#include "commands/keys_command.hpp"
#include "commands/refresh_command.hpp"
#include "commands/revoke_command.hpp"
#include "commands/serve_command.hpp"
#include "commands/sessions_command.hpp"
#include "commands/store_command.hpp"
#include "commands/verify_command.hpp"

namespace quorvane::cli {

/// What the help and the run of a command need to know of it, whatever the
/// type of its values: its name and about text as the help shows them, the
/// key it needs, whether the banner comes first, where its failures go, and
/// from its own file its options (the parser and the help are built from
/// them).
struct CommandTraits {
  std::string_view name;
  std::string_view about;
  KeyNeed key;
  Banner banner;
  FailureReport failures;
  CommandSyntax (*syntax)();
};

/// A command: its traits, and from its own file the reading of its options'
/// values and its run.
template <typename Args>
struct CommandRow : CommandTraits {
  std::expected<Args, std::string> (*read)(const OptionValues& values);  ///< or a usage error
  CommandResult (*run)(const Args& args, CommandContext& context);
};

// The commands, in the order the help lists them (`help` comes last, from
// the parser). A new command is a row here and a file in commands/. A
// command that takes a token (an option of kind kToken) gets the help
// policy of such commands without asking: see command_line.cpp.
inline constexpr std::tuple kCommandTable{
    CommandRow<BenchmarkArgs>{
        {"benchmark", "Benchmark token issue & cryptographic verification speed", KeyNeed::kSettingOrOneOff,
         Banner::kUnlessJson, FailureReport::kStandardError, benchmark_syntax},
        read_benchmark,
        run_benchmark_command},
    CommandRow<DecodeArgs>{{"decode", "Print the header and claims of a token WITHOUT verifying anything",
                            KeyNeed::kNone, Banner::kNever, FailureReport::kAlsoJson, decode_syntax},
                           read_decode,
                           run_decode_command},
    CommandRow<IssueArgs>{{"issue", "Issue a new Quorvane cryptographic token", KeyNeed::kSettingOrOneOff,
                           Banner::kUnlessJson, FailureReport::kStandardError, issue_syntax},
                          read_issue,
                          run_issue_command},
    CommandRow<KeysArgs>{{"keys", "Make, rotate and publish signing keys", KeyNeed::kNone, Banner::kNever,
                          FailureReport::kStandardError, keys_syntax},
                         read_keys,
                         run_keys_command},
    CommandRow<RefreshArgs>{{"refresh", "Verify a refresh token and issue a new pair for its user", KeyNeed::kJwk,
                             Banner::kUnlessJson, FailureReport::kAlsoJson, refresh_syntax},
                            read_refresh,
                            run_refresh_command},
    CommandRow<RevokeArgs>{{"revoke", "Revoke a token, a session or every session of a user, in the store",
                            KeyNeed::kJwk, Banner::kNever, FailureReport::kStandardError, revoke_syntax},
                           read_revoke,
                           run_revoke_command},
    CommandRow<ServeArgs>{{"serve", "Answer reverse proxies' auth requests and publish the key set over HTTP",
                           KeyNeed::kNone, Banner::kNever, FailureReport::kStandardError, serve_syntax},
                          read_serve,
                          run_serve_command},
    CommandRow<SessionsArgs>{{"sessions", "List the live sessions of a user, from the store", KeyNeed::kNone,
                              Banner::kNever, FailureReport::kStandardError, sessions_syntax},
                             read_sessions,
                             run_sessions_command},
    CommandRow<StoreArgs>{{"store", "Make, migrate and prune the store of sessions and revocations", KeyNeed::kNone,
                           Banner::kNever, FailureReport::kStandardError, store_syntax},
                          read_store,
                          run_store_command},
    CommandRow<VerifyArgs>{{"verify", "Verify a Quorvane access token locally", KeyNeed::kKeySetting,
                            Banner::kUnlessJson, FailureReport::kAlsoJson, verify_syntax},
                           read_verify,
                           run_verify_command},
};

namespace detail {
template <typename Rows>
struct ArgsOfRows;
template <typename... Args>
struct ArgsOfRows<const std::tuple<CommandRow<Args>...>> {
  using type = std::variant<Args...>;
};
}  // namespace detail

/// The values of a run's command: one alternative per row of the table, in
/// its order.
using CliCommand = detail::ArgsOfRows<decltype(kCommandTable)>::type;

/// A row of the table as the parser and the dispatcher see it, whatever the
/// type of its command's values.
struct CommandEntry : CommandTraits {
  std::expected<CliCommand, std::string> (*read)(const OptionValues& values);
  CommandResult (*run)(const CliCommand& command, CommandContext& context);
};

/// The rows of the table, in its order.
[[nodiscard]] std::span<const CommandEntry> command_entries() noexcept;

/// The row of the command `command` holds the values of.
[[nodiscard]] const CommandEntry& entry_of(const CliCommand& command) noexcept;

/// Whether the command line asks for JSON output (`--json`).
[[nodiscard]] bool wants_json(const CliCommand& command);

}  // namespace quorvane::cli
