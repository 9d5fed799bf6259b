#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "swar.hpp"

namespace quorvane::auth::detail {

/// True for a byte that a JSON string holds as it is, with nothing to escape
/// and no UTF-8 sequence to check: ASCII from 0x20 to 0x7F other than the
/// quotation mark and the backslash.
[[nodiscard]] constexpr bool is_plain_byte(unsigned char c) noexcept {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

namespace swar {

/// High bit set in each byte that is not plain (see is_plain_byte). Exact
/// for the lowest such byte.
[[nodiscard]] constexpr std::uint64_t not_plain(std::uint64_t x) noexcept {
  return (x & kHighs) | below(x, 0x20) | below(x ^ (kOnes * '"'), 1) | below(x ^ (kOnes * '\\'), 1);
}

}  // namespace swar

/// The first byte from `p` on that is not plain, or `end`, one byte at a
/// time: the tail of find_not_plain, and the twin it is tested against.
[[nodiscard]] inline const char* find_not_plain_bytewise(const char* p, const char* end) noexcept {
  while (p != end && is_plain_byte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

/// The first byte from `p` on that is not plain, or `end`. Looks at eight
/// bytes at a time.
[[nodiscard]] inline const char* find_not_plain(const char* p, const char* end) noexcept {
  for (; end - p >= 8; p += 8)
    if (const std::uint64_t flagged = swar::not_plain(swar::load(p)))
      return p + std::countr_zero(flagged) / 8;
  return find_not_plain_bytewise(p, end);
}

/// True when every byte of `text` is plain: text that a JSON string holds as
/// it is. Looks at eight bytes at a time.
[[nodiscard]] inline bool is_plain_json_text(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (; end - p >= 8; p += 8)
    if (swar::not_plain(swar::load(p)) != 0) return false;
  return find_not_plain_bytewise(p, end) == end;
}

}  // namespace quorvane::auth::detail
