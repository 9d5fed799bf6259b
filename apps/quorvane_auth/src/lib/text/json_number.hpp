#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/swar.hpp"

namespace quorvane::auth::detail {

// A number as the claims see it: a signed 64-bit integer, an integer only the
// unsigned 64-bit range holds, or anything else (fraction, exponent, -0, or
// an integer beyond both ranges), which counts as floating point.
struct Number {
  enum class Kind : std::uint8_t { signed_integer, unsigned_integer, floating_point } kind;
  std::int64_t signed_value = 0;
};

/// What the number written as `text` (JSON number syntax, as the reader has
/// checked it) is to the claims.
[[nodiscard]] Number classify_number(std::string_view text) noexcept;

/// Room that write_integer needs: the longest integer, "-9223372036854775808".
inline constexpr std::size_t kIntegerRoom = 20;

namespace integer_text {

// `n` (below 10^8) without leading zeros, as eight bytes stored at `out`, of
// which the digits are the first.
inline char* write_short(std::uint32_t n, char* out) noexcept {
  const std::uint64_t values = swar::eight_digit_values(n);
  const int zeros = n == 0 ? 7 : std::countr_zero(values) / 8;
  const std::uint64_t text = (values + swar::kOnes * '0') >> (8 * zeros);
  std::memcpy(out, &text, 8);
  return out + (8 - zeros);
}

}  // namespace integer_text

/// Writes `value` in decimal to `out`, which has kIntegerRoom bytes of room
/// (all of which it may write over), and returns the end of the number: the
/// text of std::to_chars, eight digits at a time. Inline, since the claims
/// of every token hold two or three.
[[nodiscard]] inline char* write_integer(std::int64_t value, char* out) noexcept {
  constexpr std::uint64_t kEight = 100'000'000;
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  if (magnitude >= kEight * kEight) return std::to_chars(out, out + kIntegerRoom - 1, magnitude).ptr;
  const auto high = static_cast<std::uint32_t>(magnitude / kEight);
  const auto low = static_cast<std::uint32_t>(magnitude % kEight);
  if (high == 0) return integer_text::write_short(low, out);
  out = integer_text::write_short(high, out);
  const std::uint64_t text = swar::eight_digit_values(low) + swar::kOnes * '0';
  std::memcpy(out, &text, 8);
  return out + 8;
}

}  // namespace quorvane::auth::detail
