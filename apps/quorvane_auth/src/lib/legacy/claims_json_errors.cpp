/*
 * Turns what stops the claims reader into the words its callers see. One pair of functions spells
 * out an offending float or string for the reader to fill into its messages, and another function
 * picks the words for a parser error code from the byte it stopped at. Each description then goes
 * through positioned, which works out line and column and builds the AuthError. No state is kept
 * between calls.
 */
#include "legacy/claims_json_errors.hpp"

#include <array>
#include <charconv>

#include "core/message_form.hpp"
#include "text/hex.hpp"

namespace quorvane::auth::detail {

std::string float_text(double value) {
  // The shortest scientific form of a double takes at most 24 characters, as in
  // "-1.7976931348623157e+308", so 32 leave no need to check error.
  std::array<char, 32> buffer;
  const auto [last, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(last - buffer.data()));
  // The value must be finite: "inf" has no 'e' to split at. The reader reports infinities as out
  // of range before it calls this.
  const std::size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;  // the significant digits, without sign or point
  for (const char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars takes a minus sign but no plus, so the plus is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  // The point goes after the first digit, moved by the exponent.
  const int point = exponent + 1;
  std::string text = negative ? "-" : "";
  if (point <= 0) {
    // 1.5e-07 gives digits "15" and point -6: six zeros, then "0.00000015".
    text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Compared unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8
        // passes through unchanged.
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >> 4) out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0x0F];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string_view syntax_error_text(rapidjson::ParseErrorCode code, std::string_view json, std::size_t offset) {
  using namespace rapidjson;
  using namespace claims_messages;
  const bool at_end = offset >= json.size();
  const char c = at_end ? '\0' : json[offset];
  switch (code) {
    case kParseErrorDocumentEmpty: return kEofInValue;
    case kParseErrorValueInvalid:
      if (at_end) return kEofInValue;
      // In "[1,]" the parser stops at the bracket, but the comma before it is what gets named.
      return c == ']' ? kTrailingComma : kExpectedValue;
    case kParseErrorObjectMissName:
      if (at_end) return kEofInObject;
      return c == '}' ? kTrailingComma : kKeyNotString;
    case kParseErrorObjectMissColon: return at_end ? kEofInObject : kExpectedColon;
    case kParseErrorObjectMissCommaOrCurlyBracket: return at_end ? kEofInObject : kExpectedCommaOrBrace;
    case kParseErrorArrayMissCommaOrSquareBracket: return at_end ? kEofInList : kExpectedCommaOrBracket;
    case kParseErrorStringEscapeInvalid:
      if (static_cast<unsigned char>(c) < 0x20) return kControlCharacter;
      return kInvalidEscape;
    case kParseErrorStringUnicodeEscapeInvalidHex: return kInvalidEscape;
    case kParseErrorStringUnicodeSurrogateInvalid: return kLoneSurrogate;
    case kParseErrorStringMissQuotationMark: return kEofInString;
    case kParseErrorStringInvalidEncoding: return kInvalidCodePoint;
    case kParseErrorNumberTooBig: return kNumberOutOfRange;
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: return kInvalidNumber;
    default: return kExpectedValue;
  }
}

AuthError positioned(std::string_view description, std::string_view json, std::size_t consumed) {
  using claims_messages::kPosition;
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < consumed && i < json.size(); ++i) {
    if (json[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return AuthError(filled(kPosition, {description, std::to_string(line), std::to_string(column)}));
}

}  // namespace quorvane::auth::detail
