#pragma once

#include <string_view>

namespace quorvane::auth {

/// True when `text` is well-formed UTF-8 from end to end, the one thing the
/// engine asks of a claim text: issuing fails for any other.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace quorvane::auth
