#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwt_claims.hpp"

namespace quorvane::auth::detail {

/// Reads a claims set, as strictly as the header (one JSON value, valid
/// UTF-8, no member twice in any object, at most kJwtMaxNesting levels deep):
/// an object whose claims of the list (QUORVANE_AUTH_JWT_CLAIMS), when
/// present, have their kinds (texts for "sub", "email", "role", "tenant_id",
/// "iss" and "jti"; numbers for "exp", "iat" and "nbf", NumericDates of any
/// JSON number read as whole seconds within 64 bits, exp and iat rounded
/// down and nbf up; an integer within 64 bits for a refresh token's
/// "access_ttl"; a text or an array of texts for "aud"). "exp" is required.
/// Other members are kept, in order, in JwtClaims::others. With
/// `keep_json`, the claims object is also kept, compact.
[[nodiscard]] std::expected<JwtClaims, AuthError> read_jwt_claims(std::string_view json, bool keep_json);

/// As read_jwt_claims, over the `size` bytes at `json`, which it overwrites
/// (texts are unescaped where they stand), as it does json[size].
[[nodiscard]] std::expected<JwtClaims, AuthError> read_jwt_claims_in_place(char* json, std::size_t size,
                                                                           bool keep_json);

}  // namespace quorvane::auth::detail
