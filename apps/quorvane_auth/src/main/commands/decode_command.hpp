#pragma once

#include <expected>

#include "command_line.hpp"
#include "terminal/console.hpp"
#include "quorvane_auth/auth_error.hpp"

namespace quorvane::cli {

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
