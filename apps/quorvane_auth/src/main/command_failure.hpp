#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "exit_status.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwt_error.hpp"

namespace quorvane::cli {

/// The codes by which `--json` tells scripts why verify, decode or refresh
/// failed. The message beside a code says more, and may change; the codes
/// do not.
namespace failure_codes {
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kNotYetValid = "not_yet_valid";
inline constexpr std::string_view kBadSignature = "bad_signature";
inline constexpr std::string_view kMalformed = "malformed";
inline constexpr std::string_view kWrongAudience = "wrong_audience";
inline constexpr std::string_view kWrongIssuer = "wrong_issuer";
inline constexpr std::string_view kUnknownKey = "unknown_key";
inline constexpr std::string_view kWrongTokenType = "wrong_token_type";
inline constexpr std::string_view kKeySetting = "key_setting";
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kInsufficientScope = "insufficient_scope";
inline constexpr std::string_view kRevoked = "revoked";              ///< the store denies the token
inline constexpr std::string_view kInvalidGrant = "invalid_grant";  ///< the store refused a refresh
inline constexpr std::string_view kStore = "store";                  ///< the store setting, or the store itself
}  // namespace failure_codes

/// How a command failed, as start-up reports it: "Error: " and the error's
/// message on standard error, then the hint, when there is one, on a line of
/// its own.
struct CommandFailure {
  /// A command's error is its failure, with the code it was made with.
  CommandFailure(auth::AuthError failed)  // NOLINT(google-explicit-constructor)
      : error(std::move(failed)), code(auth::to_string(error.code())) {}
  /// A failure of the front end's own (the store, a revoked token, ...),
  /// whose code is the command's to say.
  CommandFailure(auth::AuthError failed, std::string_view failure_code)
      : error(std::move(failed)), code(failure_code) {}
  CommandFailure(const auth::JwtError& failed)  // NOLINT(google-explicit-constructor)
      : CommandFailure(failed.error()) {}

  auth::AuthError error;
  std::string_view code;  ///< one of failure_codes, set where the failure was made
  std::string hint;       ///< a line that names the likely cause, or empty
  int status = kExitFailure;  ///< the run's exit status: kExitUsage for a setting refused
};

/// The failure as scripts read it, on one line without its line feed:
/// {"verified":false,"error":{"code":"...","message":"..."}}.
[[nodiscard]] std::string failure_json(const CommandFailure& failure);

}  // namespace quorvane::cli
