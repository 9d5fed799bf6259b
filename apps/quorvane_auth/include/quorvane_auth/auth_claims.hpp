#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::auth {

/// What an access token says about its user. Texts are carried as given:
/// nothing is validated, trimmed or normalised.
struct AuthClaims {
  std::string sub;
  std::string email;
  std::string role;
  std::string tenant_id;
  std::int64_t iat = 0;  ///< issued at, Unix seconds
  std::int64_t exp = 0;  ///< expires at, Unix seconds
  std::optional<std::string> hardware_lock;

  friend bool operator==(const AuthClaims&, const AuthClaims&) = default;
};

}  // namespace quorvane::auth
