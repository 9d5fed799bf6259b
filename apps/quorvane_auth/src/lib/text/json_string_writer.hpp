#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/plain_text.hpp"
#include "text/utf8.hpp"

namespace quorvane::auth::detail {

namespace json_string {

// What a byte below 0x20, a quotation mark or a backslash becomes; every
// other byte stands for itself.
struct Escape {
  std::array<char, 6> text;
  std::uint8_t size;
};

inline constexpr auto kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 0x60> escapes{};
  for (std::size_t c = 0; c < 0x20; ++c) escapes[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]}, 6};
  escapes['\b'] = {{'\\', 'b'}, 2};
  escapes['\t'] = {{'\\', 't'}, 2};
  escapes['\n'] = {{'\\', 'n'}, 2};
  escapes['\f'] = {{'\\', 'f'}, 2};
  escapes['\r'] = {{'\\', 'r'}, 2};
  escapes['"'] = {{'\\', '"'}, 2};
  escapes['\\'] = {{'\\', '\\'}, 2};
  return escapes;
}();

}  // namespace json_string

/// Writes `text` as a JSON string to `out`, which has room for it (six bytes
/// for every byte of text, and the quotation marks), and returns the end of what it wrote: control
/// characters, the quotation mark and the backslash escaped, everything else,
/// UTF-8 included, copied byte for byte. Returns nullptr when `text` is not
/// valid UTF-8, since no reader would accept the document. Inline, since it
/// lies on the issuing path of both token formats.
[[nodiscard]] inline char* write_json_string(std::string_view text, char* out) noexcept {
  *out++ = '"';
  if (char* const end = copy_plain_json_text(text, out)) {  // what nearly every claim is
    *end = '"';
    return end + 1;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(p, end);
      if (length == 0) return nullptr;
      out = std::copy_n(p, length, out);
      p += length;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      const json_string::Escape& escape = json_string::kEscapes[c];
      out = std::copy_n(escape.text.data(), escape.size, out);
      ++p;
    } else {
      *out++ = static_cast<char>(c);
      ++p;
    }
  }
  *out++ = '"';
  return out;
}

}  // namespace quorvane::auth::detail
