#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvane::auth::detail {

namespace swar {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;

/// High bit set in each byte below `n` (n at most 0x80). Exact for the lowest
/// such byte; bytes above it may be flagged by the borrow.
[[nodiscard]] constexpr std::uint64_t below(std::uint64_t x, std::uint8_t n) noexcept {
  return (x - kOnes * n) & ~x & kHighs;
}

/// High bit set in each byte that a JSON string cannot hold as it is: below
/// 0x20, from 0x80 up, the quotation mark and the backslash. Exact for the
/// lowest such byte.
[[nodiscard]] constexpr std::uint64_t not_plain(std::uint64_t x) noexcept {
  return (x & kHighs) | below(x, 0x20) | below(x ^ (kOnes * '"'), 1) | below(x ^ (kOnes * '\\'), 1);
}

[[nodiscard]] inline std::uint64_t load(const char* p) noexcept {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

}  // namespace swar

/// True when every byte of `text` is ASCII from 0x20 to 0x7F other than the
/// quotation mark and the backslash: text that a JSON string holds as it is,
/// with nothing to escape and no UTF-8 sequence to check. Looks at eight bytes
/// at a time.
[[nodiscard]] inline bool is_plain_json_text(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t size = text.size();
  for (; size >= 8; p += 8, size -= 8)
    if (swar::not_plain(swar::load(p)) != 0) return false;
  for (; size > 0; ++p, --size) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

/// The first byte from `p` on that is not plain JSON text (see above), or
/// `end`.
[[nodiscard]] inline const char* find_not_plain(const char* p, const char* end) noexcept {
  for (; end - p >= 8; p += 8)
    if (const std::uint64_t flagged = swar::not_plain(swar::load(p)))
      return p + std::countr_zero(flagged) / 8;
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return p;
  }
  return end;
}

}  // namespace quorvane::auth::detail
