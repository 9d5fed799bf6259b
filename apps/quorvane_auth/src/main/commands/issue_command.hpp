#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "command_context.hpp"
#include "command_options.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "terminal/console.hpp"
#include "token_service.hpp"

namespace quorvane::cli {

/// `issue`: the user to issue a token pair for.
struct IssueArgs {
  std::string user_id;
  std::string email;
  std::string role;
  bool json = false;  ///< the pair as one line of JSON, without the banner
  // Standard tokens only (a JWK key): absent when not given.
  std::optional<std::string> tenant_id{};
  std::optional<std::int64_t> ttl{};  ///< access-token lifetime in seconds, 1 to 31536000
  std::optional<std::string> iss{};
  std::optional<std::string> aud{};

  friend bool operator==(const IssueArgs&, const IssueArgs&) = default;
};

/// The issue values of a run without a subcommand: the option defaults.
[[nodiscard]] IssueArgs default_issue_args();

/// The options of `issue`, and their values read from a parsed command line.
[[nodiscard]] CommandSyntax issue_syntax();
[[nodiscard]] std::expected<IssueArgs, std::string> read_issue(const OptionValues& values);

/// `issue` in the command table: run_issue with the engine of the key.
[[nodiscard]] CommandResult run_issue_command(const IssueArgs& args, CommandContext& context);

/// Issues a token pair for the user, prints it, verifies the access token
/// with the same engine and prints the verified claims; with `json`, prints
/// the verified pair as one line of JSON instead. Returns the first engine
/// error, after the lines written up to it.
[[nodiscard]] std::expected<void, auth::AuthError> run_issue(const TokenService& engine, const IssueArgs& args,
                                                             Console& console);

/// A lifetime in the largest unit that divides it: "24h", "90m", "45s".
[[nodiscard]] std::string lifetime_label(std::int64_t seconds);

}  // namespace quorvane::cli
