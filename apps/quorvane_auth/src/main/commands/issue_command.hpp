#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "quorvane_auth/auth_error.hpp"
#include "command_line.hpp"
#include "terminal/console.hpp"
#include "token_service.hpp"

namespace quorvane::cli {

/// Issues a token pair for the user, prints it, verifies the access token
/// with the same engine and prints the verified claims; with `json`, prints
/// the verified pair as one line of JSON instead. Returns the first engine
/// error, after the lines written up to it.
[[nodiscard]] std::expected<void, auth::AuthError> run_issue(const TokenService& engine, const IssueArgs& args,
                                                             Console& console);

/// A lifetime in the largest unit that divides it: "24h", "90m", "45s".
[[nodiscard]] std::string lifetime_label(std::int64_t seconds);

}  // namespace quorvane::cli
