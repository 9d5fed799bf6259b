#pragma once

#include <rapidjson/error/error.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "quorvane_auth/auth_error.hpp"

// The words of the claims reader's failures: they are part of what callers
// see, and tell failures apart by.
namespace quorvane::auth::detail {

namespace claims_messages {

// Forms for detail::filled; each ends up followed by where the reader
// stopped (positioned).
inline constexpr std::string_view kDuplicateField = "duplicate field `{}`";
inline constexpr std::string_view kMissingField = "missing field `{}`";
inline constexpr std::string_view kInvalidLength = "invalid length {}, expected struct AuthClaims with {} elements";
inline constexpr std::string_view kUnsignedInteger = "invalid value: integer `{}`, expected i64";
inline constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
inline constexpr std::string_view kNotUtf8 = "claim `{}` is not valid UTF-8";
inline constexpr std::string_view kPosition = "{} at line {} column {}";

// What kInvalidType says was expected.
inline constexpr std::string_view kExpectedClaims = "struct AuthClaims";
inline constexpr std::string_view kExpectedString = "a string";
inline constexpr std::string_view kExpectedInteger = "i64";

// What kInvalidType says was found.
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundBoolean = "boolean `{}`";
inline constexpr std::string_view kFoundString = "string {}";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundInteger = "integer `{}`";
inline constexpr std::string_view kFoundFloat = "floating point `{}`";

// Syntax errors.
inline constexpr std::string_view kEofInValue = "EOF while parsing a value";
inline constexpr std::string_view kEofInObject = "EOF while parsing an object";
inline constexpr std::string_view kEofInList = "EOF while parsing a list";
inline constexpr std::string_view kEofInString = "EOF while parsing a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kKeyNotString = "key must be a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedCommaOrBrace = "expected `,` or `}`";
inline constexpr std::string_view kExpectedCommaOrBracket = "expected `,` or `]`";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidNumber = "invalid number";

}  // namespace claims_messages

/// Shortest digits that read back as `value`, written out in full without
/// an exponent and always with a decimal point: 1e3 is "1000.0", 2^64 is
/// "18446744073709552000.0".
[[nodiscard]] std::string float_text(double value);

/// A string as an error message quotes it: in double quotes, with quotes,
/// backslashes and control characters escaped.
[[nodiscard]] std::string quoted(std::string_view text);

/// Describes a syntax error that the reader stopped with at `offset` of
/// `json`, the byte it stopped at.
[[nodiscard]] std::string_view syntax_error_text(rapidjson::ParseErrorCode code, std::string_view json,
                                                 std::size_t offset);

/// The failure `description`, ending with " at line L column C": where the
/// last of the first `consumed` bytes of `json` lies.
[[nodiscard]] AuthError positioned(std::string_view description, std::string_view json, std::size_t consumed);

}  // namespace quorvane::auth::detail
