/*
 * Sorts a checked JSON number by its spelling and magnitude, so that 1.0 counts as floating point
 * although its value is whole.
 */
#include "text/json_number.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace quorvane::auth::detail {

Number classify_number(std::string_view text) noexcept {
  using Kind = Number::Kind;
  if (text.find_first_of(".eE") != std::string_view::npos) return {Kind::floating_point};
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  std::uint64_t magnitude = 0;
  // Fails for digits beyond the unsigned 64-bit range, such as 18446744073709551616.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec != std::errc{})
    return {Kind::floating_point};
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return {Kind::unsigned_integer};
    return {Kind::signed_integer, static_cast<std::int64_t>(magnitude)};
  }
  // A negative may reach 2^63, one past kMax; the unsigned subtraction below then gives exactly
  // -9223372036854775808.
  if (magnitude == 0 || magnitude > kMax + 1) return {Kind::floating_point};
  return {Kind::signed_integer, static_cast<std::int64_t>(0 - magnitude)};
}

}  // namespace quorvane::auth::detail
