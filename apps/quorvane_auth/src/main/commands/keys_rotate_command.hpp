#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "keys/key_set_rotation.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwk.hpp"

namespace quorvane::cli {

/// `keys rotate`: the file of the private key set to rotate, and how.
struct KeysRotateArgs {
  std::string file;
  std::optional<auth::JwsAlgorithm> algorithm;  ///< that of the signing key when absent
  std::uint32_t keep = kDefaultRetiredKeys;     ///< retired keys kept at most
  std::optional<std::uint32_t> bits = std::nullopt;  ///< of a new RSA key; auth::kDefaultRsaKeyBits when absent

  friend bool operator==(const KeysRotateArgs&, const KeysRotateArgs&) = default;
};

/// Rotates the private key set in the file named by `args` (see
/// rotate_key_set), rewriting the file in place, and prints the new key's
/// kid on one line. Fails, leaving the file as it was, when it holds no
/// private JWK or JWK Set or cannot be rewritten.
[[nodiscard]] std::expected<void, auth::AuthError> run_keys_rotate(const KeysRotateArgs& args);

}  // namespace quorvane::cli
