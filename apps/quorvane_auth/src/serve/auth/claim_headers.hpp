#pragma once

// The claims /auth hands on as X-Auth headers: a claim of the engine's list
// reaches the answer and the cache by a row here, and nowhere else.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane_auth/jwt_engine.hpp"

namespace quorvane::cli::serve {

struct ClaimHeader {
  std::optional<std::string> auth::JwtClaims::* claim;
  std::string_view header;
};

/// In the order the answer sends them; VerifiedToken::headers holds their
/// values in the same order.
inline constexpr std::array kClaimHeaders{
    ClaimHeader{&auth::JwtClaims::sub, "X-Auth-Subject"}, ClaimHeader{&auth::JwtClaims::email, "X-Auth-Email"},
    ClaimHeader{&auth::JwtClaims::role, "X-Auth-Role"},   ClaimHeader{&auth::JwtClaims::tenant_id, "X-Auth-Tenant"},
    ClaimHeader{&auth::JwtClaims::scope, "X-Auth-Scope"},
};

}  // namespace quorvane::cli::serve
