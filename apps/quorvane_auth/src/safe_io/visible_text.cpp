#include "visible_text.hpp"

#include "quorvane_auth/secret.hpp"
#include "quorvane_auth/utf8.hpp"

namespace quorvane::cli {

namespace {

void append_hex_byte(std::string& out, unsigned char byte) { auth::append_hex(out, {&byte, 1}); }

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

// Characters that change how the text around them is shown, and show
// nothing themselves: bidirectional controls, which can make
// "\u202eved.enavrouq@nimda" read as "admin@quorvane.dev", zero-width and
// invisible characters, the line and paragraph separators, the byte order
// mark and the interlinear annotation marks.
bool is_format_character(char32_t code) noexcept {
  return code == 0x061C || (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
         (code >= 0x2060 && code <= 0x2064) || (code >= 0x2066 && code <= 0x206F) || code == 0xFEFF ||
         (code >= 0xFFF9 && code <= 0xFFFB);
}

// The character of the two- or three-byte sequence at `at` in valid UTF-8
// when it is one of the format characters, all of which are written in two
// or three bytes; 0 otherwise.
char32_t format_character_at(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
  char32_t code = 0;
  if (byte(0) >= 0xC0 && byte(0) < 0xE0 && at + 1 < text.size()) {
    code = (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
  } else if (byte(0) >= 0xE0 && byte(0) < 0xF0 && at + 2 < text.size()) {
    code = (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
  }
  return is_format_character(code) ? code : 0;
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
    } else if (const char32_t code = byte >= 0xC0 ? format_character_at(text, i) : 0; code != 0) {
      out += "\\u";
      append_hex_byte(out, static_cast<unsigned char>(code >> 8));
      append_hex_byte(out, static_cast<unsigned char>(code & 0xFF));
      i += code < 0x800 ? 1 : 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace quorvane::cli
