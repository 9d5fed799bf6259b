#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane::auth::detail {

inline constexpr std::size_t kMd5Size = 16;
inline constexpr std::size_t kMd5HexSize = 2 * kMd5Size;

using Md5Digest = std::array<std::uint8_t, kMd5Size>;
using Md5Hex = std::array<char, kMd5HexSize>;

/// MD5 (RFC 1321) of the concatenation of the given byte strings.
[[nodiscard]] Md5Digest md5(std::string_view first, std::string_view second = {}) noexcept;

/// Lowercase hexadecimal, two digits per byte, high nibble first.
[[nodiscard]] Md5Hex to_hex(const Md5Digest& digest) noexcept;

/// to_hex one byte at a time, whatever the processor: the twin that the
/// tests hold the vector code of to_hex to.
[[nodiscard]] Md5Hex to_hex_scalar(const Md5Digest& digest) noexcept;

[[nodiscard]] inline Md5Hex md5_hex(std::string_view first, std::string_view second = {}) noexcept {
  return to_hex(md5(first, second));
}

[[nodiscard]] inline std::string_view view(const Md5Hex& hex) noexcept { return {hex.data(), hex.size()}; }

}  // namespace quorvane::auth::detail
