#pragma once

#include <expected>
#include <string>

#include "auth_claims.hpp"
#include "auth_error.hpp"

namespace quorvane::auth {

/// The claims as one line of JSON, byte for byte as an access token carries
/// them: the seven members in their fixed order, no white space, texts
/// escaped only where JSON requires it. Fails, naming the claim, when a text
/// is not valid UTF-8 (verified claims always are).
[[nodiscard]] std::expected<std::string, AuthError> claims_json(const AuthClaims& claims);

}  // namespace quorvane::auth
