#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quorvane::auth::detail {

// SHA-256 (FIPS 180-4) of two independent messages side by side, with the
// processor's SHA instructions. Each block of SHA-256 is one long chain of
// dependent rounds, and the instructions that take two rounds at a time are
// pipelined, so a second chain runs in the gaps of the first: the two
// digests of a token pair take little longer than one.

using Sha256Words = std::array<std::uint32_t, 8>;
using Sha256Digest = std::array<std::uint8_t, 32>;

/// A digest partway through its message: the chaining words after `blocks`
/// whole 64-byte blocks.
struct Sha256Midstate {
  Sha256Words words;
  std::uint64_t blocks = 0;
};

/// The chaining words before the first block.
inline constexpr Sha256Words kSha256Initial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

/// Whether this processor has the instructions sha256_finish_pair needs
/// (SHA, SSE4.1, SSSE3). Without them it must not be called.
[[nodiscard]] bool sha256_pair_available() noexcept;

/// The digests of two messages, each the bytes its midstate covers followed
/// by `first` or `second` (padding and length added here).
[[nodiscard]] std::pair<Sha256Digest, Sha256Digest> sha256_finish_pair(const Sha256Midstate& first_state,
                                                                       std::string_view first,
                                                                       const Sha256Midstate& second_state,
                                                                       std::string_view second) noexcept;

}  // namespace quorvane::auth::detail
