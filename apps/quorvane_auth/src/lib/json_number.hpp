#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace quorvane::auth::detail
