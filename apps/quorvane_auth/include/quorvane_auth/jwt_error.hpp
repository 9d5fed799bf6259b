#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "auth_error.hpp"

namespace quorvane::auth {

/// Why the standard-token engine failed, for callers to act on: the message
/// beside it says more, and may change; the codes do not.
enum class JwtErrorCode {
  kExpired,         ///< past its exp, leeway included
  kNotYetValid,     ///< before its nbf, leeway included
  kBadSignature,    ///< the signature does not verify, or the token is unsigned
  kMalformed,       ///< not a standard token this engine reads
  kWrongAudience,   ///< the audience (aud) is missing, wrong or unchecked
  kWrongIssuer,     ///< the issuer (iss) is missing or wrong
  kUnknownKey,      ///< no key held verifies the token
  kWrongTokenType,  ///< a token of another kind: refresh for access, legacy, ...
  kKeySetting,      ///< the keys cannot build an engine, or none of them signs
  kInput,           ///< what the caller asked for is out of range
  kInsufficientScope,  ///< the scope (scope) lacks one that is required (RFC 6750 section 3.1)
};

/// The code as text: "expired", "not_yet_valid", "bad_signature",
/// "malformed", "wrong_audience", "wrong_issuer", "unknown_key",
/// "wrong_token_type", "key_setting", "input" or "insufficient_scope".
[[nodiscard]] constexpr std::string_view to_string(JwtErrorCode code) noexcept {
  switch (code) {
    case JwtErrorCode::kExpired: return "expired";
    case JwtErrorCode::kNotYetValid: return "not_yet_valid";
    case JwtErrorCode::kBadSignature: return "bad_signature";
    case JwtErrorCode::kMalformed: return "malformed";
    case JwtErrorCode::kWrongAudience: return "wrong_audience";
    case JwtErrorCode::kWrongIssuer: return "wrong_issuer";
    case JwtErrorCode::kUnknownKey: return "unknown_key";
    case JwtErrorCode::kWrongTokenType: return "wrong_token_type";
    case JwtErrorCode::kKeySetting: return "key_setting";
    case JwtErrorCode::kInput: return "input";
    case JwtErrorCode::kInsufficientScope: return "insufficient_scope";
  }
  return "malformed";
}

/// The error of the standard-token engine: a code, and a message as the
/// legacy engine's AuthError has one.
class JwtError {
 public:
  JwtError(JwtErrorCode code, std::string_view message) : code_(code), error_(message) {}
  JwtError(JwtErrorCode code, AuthError error) : code_(code), error_(std::move(error)) {}

  [[nodiscard]] JwtErrorCode code() const noexcept { return code_; }
  [[nodiscard]] const std::string& message() const noexcept { return error_.message(); }
  /// The message alone, for code that reports either engine's errors.
  [[nodiscard]] const AuthError& error() const noexcept { return error_; }

  friend bool operator==(const JwtError&, const JwtError&) = default;

 private:
  JwtErrorCode code_;
  AuthError error_;
};

inline std::ostream& operator<<(std::ostream& out, const JwtError& error) { return out << error.message(); }

}  // namespace quorvane::auth
