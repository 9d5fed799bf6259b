#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Eight bytes at a time in one 64-bit word ("SIMD within a register"). Each
// kernel has a twin below that looks at one byte at a time, which the tests
// hold it to.
namespace quorvane::auth::detail::swar {

// A loaded word holds its first byte in the low bits, so the lowest flagged
// byte is the first one in memory, and a digit's place follows its address.
static_assert(std::endian::native == std::endian::little, "the word kernels assume a little-endian machine");

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;

[[nodiscard]] inline std::uint64_t load(const char* p) noexcept {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

/// High bit set in each byte below `n` (n at most 0x80). Exact for the lowest
/// such byte; bytes above it may be flagged by the borrow.
[[nodiscard]] constexpr std::uint64_t below(std::uint64_t x, std::uint8_t n) noexcept {
  return (x - kOnes * n) & ~x & kHighs;
}

/// True when all eight bytes at `p` are decimal digits.
[[nodiscard]] inline bool all_digits(const char* p) noexcept {
  const std::uint64_t x = load(p);
  // Every byte from '0' to '9': neither below '0' nor above '9'. Exact for
  // the lowest byte that is not a digit, which is all the answer needs.
  return (((x - kOnes * '0') | (x + kOnes * (0x7F - '9'))) & kHighs) == 0;
}

[[nodiscard]] inline bool all_digits_bytewise(const char* p) noexcept {
  for (int i = 0; i < 8; ++i)
    if (static_cast<unsigned char>(p[i] - '0') >= 10) return false;
  return true;
}

/// The value of the eight decimal digits at `p`, combined in pairs, then
/// fours, then all eight, without a chain of multiplications per digit.
[[nodiscard]] inline std::uint64_t eight_digits(const char* p) noexcept {
  std::uint64_t v = load(p) - kOnes * '0';  // first digit in the low byte
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
      32;
  return v;
}

[[nodiscard]] inline std::uint64_t eight_digits_bytewise(const char* p) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value * 10 + static_cast<std::uint64_t>(p[i] - '0');
  return value;
}

/// The eight decimal digits of `n` (below 10^8, with leading zeros) as digit
/// values, one per byte, first digit in the low byte: split into halves of
/// four digits, then quarters of two, then single digits, each step one
/// multiplication for all lanes at once (d / 100 as d * 10486 >> 20 for
/// d < 10^4, d / 10 as d * 103 >> 10 for d < 100; no lane carries into the
/// next).
[[nodiscard]] constexpr std::uint64_t eight_digit_values(std::uint32_t n) noexcept {
  std::uint64_t v = n / 10000 | std::uint64_t{n % 10000} << 32;
  const std::uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007F;
  v = hundreds | (v - hundreds * 100) << 16;
  const std::uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000F;
  return tens | (v - tens * 10) << 8;
}

[[nodiscard]] constexpr std::uint64_t eight_digit_values_bytewise(std::uint32_t n) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i, n /= 10) v |= std::uint64_t{n % 10} << (8 * i);
  return v;
}

}  // namespace quorvane::auth::detail::swar
