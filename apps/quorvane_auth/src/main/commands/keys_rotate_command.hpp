#pragma once

#include <expected>

#include "quorvane_auth/auth_error.hpp"
#include "command_line.hpp"

namespace quorvane::cli {

/// Rotates the private key set in the file named by `args` (see
/// rotate_key_set), rewriting the file in place, and prints the new key's
/// kid on one line. Fails, leaving the file as it was, when it holds no
/// private JWK or JWK Set or cannot be rewritten.
[[nodiscard]] std::expected<void, auth::AuthError> run_keys_rotate(const KeysRotateArgs& args);

}  // namespace quorvane::cli
