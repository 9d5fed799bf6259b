#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_context.hpp"
#include "command_engine.hpp"
#include "command_options.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "store.hpp"
#include "terminal/console.hpp"

namespace quorvane::cli {

/// `issue`: the user to issue a token pair for, as the command line gives
/// it. The legacy format fills in its defaults for what is not given; a
/// standard token carries only what is.
struct IssueArgs {
  std::optional<std::string> user_id{};  ///< -u/--user-id or --sub
  std::optional<std::string> email{};
  std::optional<std::string> role{};
  bool json = false;  ///< the pair as one line of JSON, without the banner
  // Standard tokens only (a JWK key): absent when not given.
  std::optional<std::string> tenant_id{};
  std::optional<std::string> store{};  ///< --store, in place of QUORVANE_STORE
  std::optional<std::int64_t> ttl{};  ///< access-token lifetime in seconds, 1 to 31536000
  std::optional<std::string> iss{};
  std::vector<std::string> aud{};  ///< one is written as a text, several as an array
  std::optional<std::string> scope{};
  std::optional<std::int64_t> not_before{};  ///< seconds from the issue time to nbf
  /// The claims of --claim and --claim-json, in that order, as one compact
  /// JSON object that the engine has read; empty for none.
  std::string claims{};
  std::optional<std::string> claims_file{};  ///< --claims: a file of one JSON object, "-" for standard input

  friend bool operator==(const IssueArgs&, const IssueArgs&) = default;
};

/// The issue values of a run without a subcommand: as `issue` alone.
[[nodiscard]] IssueArgs default_issue_args();

/// What a standard key refuses to issue without: a user named.
inline constexpr std::string_view kStandardIssueNeedsUser =
    "a JWK key issues only the claims it is given: name the user with -u/--user-id or --sub (the defaults of -u, -e "
    "and -r are the legacy format's)";

/// The options of `issue`, and their values read from a parsed command line.
[[nodiscard]] CommandSyntax issue_syntax();
[[nodiscard]] std::expected<IssueArgs, std::string> read_issue(const OptionValues& values);

/// `issue` in the command table: run_issue with the engine of the key.
[[nodiscard]] CommandResult run_issue_command(const IssueArgs& args, CommandContext& context);

/// The most a run reads of a --claims file: room for custom claims of the
/// largest size laid out generously.
inline constexpr std::size_t kLargestClaimsFile = 65536;

/// Issues a token pair for the user, with `custom_claims` (one JSON object,
/// or empty) after the program's own, prints it, verifies the access token
/// with the same engine and prints the verified claims; with `json`, prints
/// the verified pair as one line of JSON instead. With a store (standard
/// tokens only), the pair starts a family: both tokens carry its id (sid),
/// and the store keeps it before any of the pair is printed. Returns the
/// first engine or store error, after the lines written up to it.
[[nodiscard]] std::expected<void, auth::AuthError> run_issue(const TokenService& engine, const IssueArgs& args,
                                                             std::string_view custom_claims, store::Store* store,
                                                             Console& console);

/// A lifetime in the largest unit that divides it: "24h", "90m", "45s".
[[nodiscard]] std::string lifetime_label(std::int64_t seconds);

}  // namespace quorvane::cli
