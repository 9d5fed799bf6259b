#pragma once

#include <string_view>

namespace quorvane::auth::detail {

/// Compares two byte strings without stopping at the first difference, so the
/// time taken says nothing about where they differ. Sizes are not secret.
/// The compare of every verified signature: sodium_memcmp, a byte at a time,
/// made verifying a legacy or HS256 token measurably slower.
[[nodiscard]] bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace quorvane::auth::detail
