#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::auth {

/// Messages of the failures that callers tell apart by their text.
inline constexpr std::string_view kInvalidTokenStructure = "Invalid token structure";
inline constexpr std::string_view kBase64DecodeFailed = "Decode failed: \"Base64Error\"";
inline constexpr std::string_view kSignatureMismatch = "Cryptographic signature mismatch";
inline constexpr std::string_view kTokenExpired = "Token expired";

/// Why either engine failed, for callers to act on: the message beside it
/// says more, and may change; the codes do not. The legacy engine's failures
/// are malformed but for an expired token and a signature that does not
/// match.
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

/// The one error of the token engine: a message, and the code that callers
/// tell failures apart by (never by the message's text).
class AuthError {
 public:
  // A message alone is the usual case, so that AuthError("text") is never
  // ambiguous: a literal, a std::string and a string_view all arrive as a
  // view, and an error is rare enough that the copy of its text costs
  // nothing. Its code is then kMalformed, as any failure of reading is.
  explicit AuthError(std::string_view message) : message_(message) {}
  AuthError(JwtErrorCode code, std::string_view message) : code_(code), message_(message) {}

  [[nodiscard]] JwtErrorCode code() const noexcept { return code_; }
  /// The same message under another code, as the engine that passes the
  /// error on says why it failed.
  [[nodiscard]] AuthError with_code(JwtErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  JwtErrorCode code_ = JwtErrorCode::kMalformed;
  std::string message_;
};

inline std::ostream& operator<<(std::ostream& out, const AuthError& error) { return out << error.message(); }

}  // namespace quorvane::auth
