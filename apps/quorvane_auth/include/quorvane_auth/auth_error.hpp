#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace quorvane::auth {

/// Messages of the failures that callers tell apart by their text.
inline constexpr std::string_view kInvalidTokenStructure = "Invalid token structure";
inline constexpr std::string_view kBase64DecodeFailed = "Decode failed: \"Base64Error\"";
inline constexpr std::string_view kSignatureMismatch = "Cryptographic signature mismatch";
inline constexpr std::string_view kTokenExpired = "Token expired";

/// The one error of the token engine: a message, and nothing else.
class AuthError {
 public:
  // One constructor, so that AuthError("text") is never ambiguous: a
  // literal, a std::string and a string_view all arrive as a view, and an
  // error is rare enough that the copy of its text costs nothing.
  explicit AuthError(std::string_view message) : message_(message) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  std::string message_;
};

inline std::ostream& operator<<(std::ostream& out, const AuthError& error) { return out << error.message(); }

}  // namespace quorvane::auth
