#pragma once

#include <rapidjson/error/error.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "quorvane_auth/auth_error.hpp"

// The words of the claims reader's failures: they are part of what callers
// see, and tell failures apart by.
namespace quorvane::auth::detail {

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
