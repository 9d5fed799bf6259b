#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_set_sources.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwk.hpp"

namespace quorvane::cli {

/// What --jwks naming a file that holds a key of another kind is told to
/// give instead.
inline constexpr std::string_view kJwksGotPem =
    "--jwks names a file that holds a PEM key, and PEM keys are not read: give it the public JWK Set that "
    "`quorvane-auth keys public` prints";
inline constexpr std::string_view kJwksGotLegacyKey =
    "--jwks names a file that holds a legacy key (64 hexadecimal digits), a secret and no key set: legacy tokens "
    "verify with the key setting (QUORVANE_SIGNING_KEY_FILE), and --jwks takes the public JWK Set that "
    "`quorvane-auth keys public` prints";

/// The text of a key set's file, read as `verify --jwks FILE` reads it: a
/// regular file of at most kLargestKeySetFile bytes. Messages name the path.
[[nodiscard]] std::expected<std::string, auth::AuthError> read_key_set_file(const std::string& path);

/// The public keys that `text`, read from `source`'s file or fetched from
/// its URL, holds. A file that holds a PEM key or a legacy key is refused
/// with what to give instead; nothing of the key is shown.
[[nodiscard]] std::expected<std::vector<auth::Jwk>, auth::AuthError> read_key_set(const KeySetSource& source,
                                                                                  std::string_view text);

/// The public keys of the set `source` names: its file read, or its URL
/// fetched (`ca_file`: the CA certificates that replace the system's).
[[nodiscard]] std::expected<std::vector<auth::Jwk>, auth::AuthError> load_key_set(
    const KeySetSource& source, const std::optional<std::string>& ca_file);

}  // namespace quorvane::cli
