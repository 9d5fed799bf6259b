#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::auth::detail {

/// Length of the well-formed UTF-8 sequence that starts at `p` (before
/// `end`), or 0 if there is none there: a stray continuation byte, an
/// overlong form, a surrogate, a code point beyond U+10FFFF, or a sequence
/// cut short.
[[nodiscard]] inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  const auto available = static_cast<std::size_t>(end - p);
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  if (in(lead, 0xC2, 0xDF)) return available >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    // E0 would start an overlong form below A0, ED a surrogate from A0 on.
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return available >= 3 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    // F0 would start an overlong form below 90, F4 go beyond U+10FFFF from 90 on.
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return available >= 4 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

/// True when `text` is well-formed UTF-8 from end to end.
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const std::size_t length = utf8_sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace quorvane::auth::detail
