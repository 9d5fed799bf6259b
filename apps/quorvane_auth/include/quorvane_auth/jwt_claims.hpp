#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::auth {

/// The claims of a verified standard token. Only "exp" is required of a
/// token; every other claim is there when the token had it. Texts are as the
/// token gave them (JSON escapes resolved).
struct JwtClaims {
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> role;
  std::optional<std::string> tenant_id;
  std::optional<std::int64_t> iat;      ///< issued at, Unix seconds
  std::int64_t exp = 0;                 ///< expires at, Unix seconds
  std::optional<std::int64_t> nbf;      ///< not before, Unix seconds
  std::optional<std::string> iss;
  std::optional<std::vector<std::string>> aud;  ///< one entry when the token gave a text
  std::optional<std::string> jti;
  /// A refresh token's: the lifetime of the session's access tokens, seconds
  /// (always there once verify_refresh_token has read it).
  std::optional<std::int64_t> access_ttl;
  /// The whole claims object, compact, all members: filled only when asked for.
  std::string json;

  friend bool operator==(const JwtClaims&, const JwtClaims&) = default;
};

}  // namespace quorvane::auth
