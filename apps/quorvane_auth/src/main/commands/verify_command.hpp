#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane_auth/auth_error.hpp"
#include "command_failure.hpp"
#include "command_line.hpp"
#include "terminal/console.hpp"
#include "token_service.hpp"

namespace quorvane::cli {

/// The line that follows "Error: Invalid token structure" when a legacy key
/// was given a token of three parts.
inline constexpr std::string_view kStandardTokenUnderLegacyKey =
    "Hint: this looks like a standard token (a JWT, three parts), and the key setting holds a legacy key, which "
    "verifies legacy tokens only: set the JWK the token was issued under, or verify with `--jwks FILE`";

/// Verifies the token given, or the one on standard input, and prints the
/// verified claims: as labelled lines, or as one line of claims JSON.
/// Returns the engine's error, unchanged, when the token does not verify,
/// with kStandardTokenUnderLegacyKey as its hint where that is the likely cause.
[[nodiscard]] std::expected<void, CommandFailure> run_verify(const TokenService& engine, const VerifyArgs& args,
                                                             Console& console);

/// Unix seconds as written in the verify output: the number, then the UTC
/// date and time in parentheses when the year has four digits.
[[nodiscard]] std::string timestamp_text(std::int64_t unix_seconds);

}  // namespace quorvane::cli
