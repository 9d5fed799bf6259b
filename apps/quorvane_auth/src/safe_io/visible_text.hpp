#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

/// `text` as it may safely reach a terminal or a log: every control
/// character is written as a visible escape, so that a value taken from a
/// token or an argument can neither start a line of its own nor drive the
/// terminal. "\b", "\t", "\n", "\f" and "\r" are written as such, the other
/// C0 controls, DEL and the C1 controls (U+0080 to U+009F) as "\u00XX"
/// (lowercase hex), the characters that reorder or hide the text around
/// them (U+061C, U+200B to U+200F, U+2028 to U+202E, U+2060 to U+2064,
/// U+2066 to U+206F, U+FEFF and U+FFF9 to U+FFFB) as "\uXXXX", and the
/// backslash as "\\", so that a backslash in the result always starts an
/// escape. In a text that is not valid UTF-8 every
/// byte above 0x7F is written as "\xXX". Everything else is copied.
[[nodiscard]] std::string visible_text(std::string_view text);

}  // namespace quorvane::cli
