#pragma once

#include <cstdint>
#include <span>

namespace quorvane::auth::detail {

/// The lowercase hexadecimal digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

/// Writes `bytes` to `out` in lowercase hexadecimal, two digits per byte,
/// high nibble first, and returns the end of what it wrote. The one byte-wise
/// hex writer of the engine (the legacy digest's vector code is held to it).
inline char* write_hex(std::span<const std::uint8_t> bytes, char* out) noexcept {
  for (const std::uint8_t byte : bytes) {
    *out++ = kHexDigits[byte >> 4];
    *out++ = kHexDigits[byte & 0x0F];
  }
  return out;
}

}  // namespace quorvane::auth::detail
