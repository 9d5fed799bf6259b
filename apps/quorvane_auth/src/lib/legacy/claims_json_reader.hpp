#pragma once

#include <expected>
#include <string_view>

#include "quorvane_auth/auth_claims.hpp"
#include "quorvane_auth/auth_error.hpp"

namespace quorvane::auth::detail {

/// Reads one claims document: an object with the claim keys (others are
/// skipped, each claim key at most once, all but the optional claims, such as
/// `hardware_lock`, required), or an array of one value per claim in the order
/// of the claims list, followed by nothing but white space.
/// Strings must be valid UTF-8. Reading stops at the first problem, whose
/// description ends with " at line L column C". Nesting takes no stack, so
/// deep documents cannot exhaust it.
[[nodiscard]] std::expected<AuthClaims, AuthError> read_claims_json(std::string_view json);

}  // namespace quorvane::auth::detail
