/*
 * Forwards the out-of-line UTF-8 check to the inline one in detail.
 */
#include "quorvane_auth/utf8.hpp"

#include "text/utf8.hpp"

namespace quorvane::auth {

// Empty text counts as valid.
bool is_valid_utf8(std::string_view text) noexcept { return detail::is_valid_utf8(text); }

}  // namespace quorvane::auth
