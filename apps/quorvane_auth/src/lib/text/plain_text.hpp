#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/swar.hpp"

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
    if (const std::uint64_t flagged = swar::not_plain(swar::load(p))) return p + std::countr_zero(flagged) / 8;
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

/// Copies `text` to `out` if every byte of it is plain and returns the end
/// of the copy; returns nullptr otherwise, having written some of it. One
/// pass of whole words, the last of which overlaps the one before (or, under
/// eight bytes, two half words that overlap), so that no text ends in a loop
/// over single bytes. Writes nothing past the text's size from `out`.
[[nodiscard]] inline char* copy_plain_json_text(std::string_view text, char* out) noexcept {
  const char* p = text.data();
  const std::size_t size = text.size();
  char* const out_end = out + size;
  if (size >= 8) {
    std::uint64_t flagged = 0;
    for (const char* const last = p + size - 8; p < last; p += 8, out += 8) {
      const std::uint64_t word = swar::load(p);
      flagged |= swar::not_plain(word);
      std::memcpy(out, &word, 8);
    }
    const std::uint64_t word = swar::load(text.data() + size - 8);
    std::memcpy(out_end - 8, &word, 8);
    return (flagged | swar::not_plain(word)) == 0 ? out_end : nullptr;
  }
  if (size >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + size - 4, 4);
    std::memcpy(out, &first, 4);
    std::memcpy(out_end - 4, &last, 4);
    return swar::not_plain(first | std::uint64_t{last} << 32) == 0 ? out_end : nullptr;
  }
  for (; p != text.data() + size; ++p) {
    if (!is_plain_byte(static_cast<unsigned char>(*p))) return nullptr;
    *out++ = *p;
  }
  return out;
}

}  // namespace quorvane::auth::detail
