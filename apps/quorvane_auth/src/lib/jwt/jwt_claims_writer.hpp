#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jwt/jwt_claims_model.hpp"
#include "quorvane_auth/auth_error.hpp"

namespace quorvane::auth::detail {

/// Room that writing `claims` may need: every text byte escaped to six.
[[nodiscard]] std::size_t jwt_claims_capacity(const JwtClaimsView& claims) noexcept;

/// Where exp's value starts in claims that write_jwt_claims wrote, and where
/// the jti member ends (offsets from the opening brace).
struct JwtClaimsMarks {
  std::size_t exp = 0;
  std::size_t after_jti = 0;
};

/// Writes the compact claims object to `out` (jwt_claims_capacity bytes of
/// room) and returns its end: the claims in the list's order, each of a kind
/// written when given only when it is (today sub, email, role, tenant_id,
/// iat, exp, jti, then nbf, iss, aud and scope when given), then the members
/// of `claims.others`, as they stand. Fails, naming the claim, when
/// a text is not valid UTF-8. Fills `marks` when given.
[[nodiscard]] std::expected<char*, AuthError> write_jwt_claims(const JwtClaimsView& claims, char* out,
                                                               JwtClaimsMarks* marks = nullptr);

/// What write_jwt_claims_again may write beyond the claims it copies and the
/// jti: an exp, and the access_ttl member, each of up to 20 characters.
inline constexpr std::size_t kJwtClaimsAgainRoom = 20 + 14 + 20;

/// Writes to `out` the claims that write_jwt_claims wrote (`claims_json`,
/// with its `marks`) with another exp and jti (base64url), as write_jwt_claims
/// would have written them, and "access_ttl" after the jti when given,
/// without reading the texts again: the refresh token of a pair. `out` has
/// room for claims_json, jti and kJwtClaimsAgainRoom bytes more.
char* write_jwt_claims_again(std::string_view claims_json, const JwtClaimsMarks& marks, std::int64_t exp,
                             std::string_view jti, std::optional<std::int64_t> access_ttl, char* out) noexcept;

/// Appends `text` to `out` as a JSON string; false, with `out` as it was,
/// when it is not valid UTF-8.
[[nodiscard]] bool append_json_string(std::string_view text, std::string& out);

}  // namespace quorvane::auth::detail
