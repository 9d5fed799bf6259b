#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "keys/key_file.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwk.hpp"

namespace quorvane::cli {

/// Retired keys a rotation keeps unless told otherwise, and the most it may
/// be told to keep.
inline constexpr std::uint32_t kDefaultRetiredKeys = 2;
inline constexpr std::uint32_t kMostRetiredKeys = 100;

/// Makes a new private JWK, one line of JSON (generate_private_jwk in a run).
using KeyGenerator = std::function<std::expected<std::string, auth::AuthError>(auth::JwsAlgorithm)>;

/// A key set after a rotation, and the kid of the key it gained.
struct RotatedKeySet {
  SecretText json;
  std::string new_kid;
};

/// Rotates the private JWK Set (or single private JWK) `current`: a new key of
/// `algorithm` (the signing key's when absent) goes second, where it is
/// published but does not sign yet; the key that was second, if there was
/// one, moves first and signs; the former signer follows them, retired,
/// before the keys retired earlier, of which at most `keep` stay in all.
/// So [k1] gives [k1, k2], and [k1, k2] gives [k2, k3, k1]. Each key keeps its
/// members as written, and other members of the set stay. Fails when
/// `current` or the new key is no valid private key (messages begin with
/// `source`) or the result would not be a valid key set, or would be longer
/// than auth::kLargestKeySetSize.
[[nodiscard]] std::expected<RotatedKeySet, auth::AuthError> rotate_key_set(std::string_view current,
                                                                           std::optional<auth::JwsAlgorithm> algorithm,
                                                                           std::uint32_t keep,
                                                                           const KeyGenerator& generate,
                                                                           std::string_view source);

}  // namespace quorvane::cli
