#include "core/constant_time.hpp"

#include <cstdint>
#include <cstring>

namespace quorvane::auth::detail {

bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Folds the differences of all bytes, eight at a time, into one word and
  // decides only at the end. The empty asm hides the running value from the
  // optimiser, so that it cannot turn the fold into an early exit.
  std::uint64_t difference = 0;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    difference |= x ^ y;
    __asm__("" : "+r"(difference));
  }
  for (; i < a.size(); ++i) {
    difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    __asm__("" : "+r"(difference));
  }
  return difference == 0;
}

}  // namespace quorvane::auth::detail
