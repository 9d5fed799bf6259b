#pragma once

#include <expected>

#include "quorvane_auth/auth_error.hpp"
#include "command_line.hpp"
#include "console.hpp"
#include "quorvane_auth/token_engine.hpp"

namespace quorvane::cli {

/// Issues a token pair for the user, prints it, verifies the access token
/// with the same engine and prints the verified claims; with `json`, prints
/// the verified pair as one line of JSON instead. Returns the first engine
/// error, after the lines written up to it.
[[nodiscard]] std::expected<void, auth::AuthError> run_issue(const auth::TokenEngine& engine, const IssueArgs& args,
                                                             Console& console);

}  // namespace quorvane::cli
