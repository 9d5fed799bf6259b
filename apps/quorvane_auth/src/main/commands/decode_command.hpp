#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command_context.hpp"
#include "command_options.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "terminal/console.hpp"

namespace quorvane::cli {

/// `decode`: the token to show without verifying it.
struct DecodeArgs {
  std::optional<std::string> token;  ///< read from standard input when absent
  bool json = false;                 ///< {"verified":false,...} on one line

  friend bool operator==(const DecodeArgs&, const DecodeArgs&) = default;
};

/// The options of `decode`, and their values read from a parsed command line.
[[nodiscard]] CommandSyntax decode_syntax();
[[nodiscard]] std::expected<DecodeArgs, std::string> read_decode(const OptionValues& values);

/// `decode` in the command table: needs no key and reads none.
[[nodiscard]] CommandResult run_decode_command(const DecodeArgs& args, CommandContext& context);

/// The line that heads what `decode` prints, so that nobody takes it for a
/// verified token.
inline constexpr std::string_view kNotVerified =
    "[!] NOT VERIFIED: decoded only. The signature, the expiry and every other claim are unchecked; "
    "anyone can write a token that says this.";

/// Prints the header and claims of the token given, or of the one on
/// standard input, without verifying anything: member by member under the
/// kNotVerified line, or as {"verified":false,"header":..,"claims":..} (the
/// header null for a legacy token, which has none). Needs no key. Fails when
/// the token cannot be decoded.
[[nodiscard]] std::expected<void, auth::AuthError> run_decode(const DecodeArgs& args, Console& console);

}  // namespace quorvane::cli
