#pragma once

#include <algorithm>
#include <string_view>

namespace quorvane::auth::detail {

/// Whether `a` and `b` are the same text when ASCII letters are folded to
/// lower case. The names compared so (a header's "none", its media types)
/// are ASCII by definition; a byte outside ASCII matches only itself.
[[nodiscard]] constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [lower](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace quorvane::auth::detail
