#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "auth_error.hpp"

namespace quorvane::auth {

/// The error of the standard-token engine: an AuthError whose code is
/// always the engine's own, so that it stays with the message wherever the
/// error is passed on as an AuthError.
class JwtError {
 public:
  JwtError(JwtErrorCode code, std::string_view message) : error_(code, message) {}
  JwtError(JwtErrorCode code, AuthError error) : error_(std::move(error).with_code(code)) {}

  [[nodiscard]] JwtErrorCode code() const noexcept { return error_.code(); }
  [[nodiscard]] const std::string& message() const noexcept { return error_.message(); }
  /// The message with its code, for code that reports either engine's errors.
  [[nodiscard]] const AuthError& error() const noexcept { return error_; }

  friend bool operator==(const JwtError&, const JwtError&) = default;

 private:
  AuthError error_;
};

inline std::ostream& operator<<(std::ostream& out, const JwtError& error) { return out << error.message(); }

}  // namespace quorvane::auth
