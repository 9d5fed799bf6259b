#pragma once

#include <expected>
#include <optional>

#include "quorvane_auth/auth_error.hpp"
#include "command_line.hpp"
#include "keys/signing_key.hpp"

namespace quorvane::cli {

/// Reads the key setting; called only by the commands that need it.
using KeySettingReader = std::expected<std::optional<ConfiguredKey>, auth::AuthError> (*)();

/// What `keys public` says when the configured key has no public part.
inline constexpr std::string_view kNoPublicPart =
    "the configured key is a shared secret (an HS256 or legacy key), and a shared secret has no public part: "
    "services verify its tokens with the secret itself";

/// Why `keys public` cannot run without a configured key.
inline constexpr std::string_view kPublicNeedsKey =
    "keys public prints the public part of the configured key: set QUORVANE_SIGNING_KEY or "
    "QUORVANE_SIGNING_KEY_FILE";

/// `keys generate` writes a new private key (a JWK, or 64 hexadecimal digits
/// for the legacy format) to standard output or to a new file of mode 0600;
/// it never reads the key setting. `keys public` writes the public JWK Set
/// of the configured key. Neither prints a banner.
[[nodiscard]] std::expected<void, auth::AuthError> run_keys(const KeysArgs& args, KeySettingReader read_key_setting);

}  // namespace quorvane::cli
