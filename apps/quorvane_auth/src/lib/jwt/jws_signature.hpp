#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "quorvane_auth/secret.hpp"

namespace quorvane::auth::detail {

// The signature layer of standard tokens: HMAC-SHA256 (RFC 2104 over
// nettle's SHA-256, which uses the processor's SHA instructions), HKDF-SHA256
// (RFC 5869) and Ed25519 (RFC 8032, libsodium).

inline constexpr std::size_t kHmacSha256Size = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using HmacSha256Tag = std::array<std::uint8_t, kHmacSha256Size>;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

/// Makes libsodium ready (it picks its code for the processor at that
/// point); false if it cannot be. Any number of calls, from any thread.
[[nodiscard]] bool crypto_ready() noexcept;

/// Whether `secret` is zero bytes only: a placeholder that an unfilled
/// template or an empty secret store handed over, not a key. Looks at every
/// byte whatever the first ones are, so the time says nothing of the secret.
[[nodiscard]] bool is_all_zero(std::span<const std::uint8_t> secret) noexcept;

/// An HMAC-SHA256 key hashed once into the inner and outer states, so that a
/// message costs only its own blocks and two copies of a state. Immutable
/// after construction: one key may serve any number of threads. The states
/// are as good as the key and are wiped when it goes away.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key) noexcept;

  HmacSha256Key(const HmacSha256Key&) = default;
  HmacSha256Key& operator=(const HmacSha256Key&) = default;

  /// The tag of `message`.
  [[nodiscard]] HmacSha256Tag mac(std::string_view message) const noexcept;

  /// The tag of the concatenation of `first` and `second`.
  [[nodiscard]] HmacSha256Tag mac(std::span<const std::uint8_t> first,
                                  std::span<const std::uint8_t> second) const noexcept;

  /// The key with the whole 64-byte blocks at the start of `prefix` hashed
  /// in as well: its mac(rest) is this key's mac of those blocks followed by
  /// `rest`. For messages that all start with the same bytes, which then
  /// cost nothing per message. The number of bytes taken is
  /// hmac_whole_blocks(prefix.size()).
  [[nodiscard]] HmacSha256Key after(std::string_view prefix) const noexcept;

  /// first.mac(first_message) and second.mac(second_message), computed side
  /// by side where the processor allows it (see sha256_pair.hpp), one after
  /// the other otherwise.
  [[nodiscard]] static std::pair<HmacSha256Tag, HmacSha256Tag> mac_pair(const HmacSha256Key& first,
                                                                        std::string_view first_message,
                                                                        const HmacSha256Key& second,
                                                                        std::string_view second_message) noexcept;

 private:
  Wiped<sha256_ctx> inner_;
  Wiped<sha256_ctx> outer_;
};

/// How many bytes of a prefix HmacSha256Key::after hashes in: its whole
/// blocks.
[[nodiscard]] constexpr std::size_t hmac_whole_blocks(std::size_t prefix_size) noexcept {
  return prefix_size / SHA256_BLOCK_SIZE * SHA256_BLOCK_SIZE;
}

/// HKDF-SHA256 (RFC 5869): extracts from `input_key` with `salt`, then
/// expands with `info` (at most 255 bytes) to fill `out` (at most 255 * 32
/// bytes).
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key, std::string_view info,
                 std::span<std::uint8_t> out) noexcept;

/// An Ed25519 private key, expanded once from its 32-byte seed. The expanded
/// key is wiped when it goes away.
class Ed25519Signer {
 public:
  explicit Ed25519Signer(std::span<const std::uint8_t, kEd25519SeedSize> seed) noexcept;

  Ed25519Signer(const Ed25519Signer&) = default;
  Ed25519Signer& operator=(const Ed25519Signer&) = default;

  [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  [[nodiscard]] Ed25519Signature sign(std::string_view message) const noexcept;

 private:
  SecretBytes<64> expanded_;  // seed followed by the public key, as libsodium keeps it
  Ed25519PublicKey public_key_;
};

/// True when `signature` is a valid Ed25519 signature of `message` under
/// `public_key` (libsodium's checks: canonical encodings, no small-order key).
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t, kEd25519SignatureSize> signature,
                                  std::string_view message, const Ed25519PublicKey& public_key) noexcept;

}  // namespace quorvane::auth::detail
