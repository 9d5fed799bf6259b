#include "visible_text.hpp"

#include "quorvane_auth/utf8.hpp"

namespace quorvane::cli {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

// The escape of a C0 control or DEL, or nothing for any other byte.
std::string_view short_escape(unsigned char byte) noexcept {
  switch (byte) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '\\': return "\\\\";
    default: return {};
  }
}

}  // namespace

std::string visible_text(std::string_view text) {
  // A text that is not UTF-8 gets no benefit of the doubt: a stray byte
  // from 0x80 to 0x9F is a control character on a terminal that reads
  // 8-bit codes.
  const bool utf8 = auth::is_valid_utf8(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (const std::string_view escape = short_escape(byte); !escape.empty()) {
      out.append(escape);
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      append_hex_byte(out, byte);
    } else if (byte >= 0x80 && !utf8) {
      out += "\\x";
      append_hex_byte(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // In valid UTF-8, C2 80 to C2 9F are exactly the C1 controls.
      out += "\\u00";
      append_hex_byte(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace quorvane::cli
