#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth_error.hpp"

namespace quorvane::auth {

// JSON for a program built on the engine: objects read member by member from
// untrusted text, and JSON written for people and scripts. Tokens are read
// and written by the engines themselves.

/// The deepest a JSON object read here may nest; a deeper one is hostile.
inline constexpr int kJsonDeepestNesting = 64;

/// One member of a JSON object that was read.
struct JsonMember {
  std::string name;                    ///< as the object spells it, unescaped
  std::string value_json;              ///< compact JSON
  std::optional<std::string> text;     ///< the value, when it is a string, unescaped
  std::optional<std::int64_t> number;  ///< the value, when it is an integer within 64 bits
};

/// A JSON object that was read: compact, and member by member.
struct JsonObject {
  std::string json;
  std::vector<JsonMember> members;
};

/// Reads `json`, which must be one JSON object of valid UTF-8 nested at most
/// kJsonDeepestNesting levels, in time and memory linear in its size.
/// Messages begin with `what` (the name of the text, such as "the claims
/// part of the JWT").
[[nodiscard]] std::expected<JsonObject, AuthError> read_json_object(std::string_view json, std::string_view what);

/// Appends `text` to `out` as a JSON string: the quotation mark, the
/// backslash and control characters escaped (\n, \t, ... or \u001B), every
/// other byte as it is. False, with nothing appended, when `text` is not
/// valid UTF-8, since no reader would take the result.
[[nodiscard]] bool append_json_string(std::string& out, std::string_view text);

/// Writes one JSON object on one line, member by member, to the end of a
/// string: {"verified":false,"error":{"code":"expired",...}}.
class JsonObjectWriter {
 public:
  /// Opens the object at the end of `out`.
  explicit JsonObjectWriter(std::string& out);

  /// A member whose value is a string, escaped as append_json_string does
  /// (the name too). False, with nothing written, when the name or the value
  /// is not valid UTF-8.
  bool string(std::string_view name, std::string_view value);
  void boolean(std::string_view name, bool value);
  void integer(std::string_view name, std::int64_t value);
  /// A member whose value is JSON already, such as a JsonObject's json.
  void json(std::string_view name, std::string_view value);
  /// A member whose value is an object, written by the writer returned; it
  /// is closed before anything else is written to this one.
  [[nodiscard]] JsonObjectWriter object(std::string_view name);
  /// Closes the object; nothing is written to it afterwards.
  void close();

 private:
  void name(std::string_view member);

  std::string& out_;
  bool first_ = true;
};

}  // namespace quorvane::auth
