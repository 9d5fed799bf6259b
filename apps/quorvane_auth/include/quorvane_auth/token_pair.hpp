#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::auth {

inline constexpr std::string_view kTokenType = "Bearer";
/// Lifetime of an access token in seconds (24 hours).
inline constexpr std::int64_t kTokenLifetimeSeconds = 86400;
inline constexpr std::string_view kRefreshTokenPrefix = "refr_";

/// What issuing returns.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::string token_type{kTokenType};
  std::int64_t expires_in = kTokenLifetimeSeconds;

  friend bool operator==(const TokenPair&, const TokenPair&) = default;
};

}  // namespace quorvane::auth
