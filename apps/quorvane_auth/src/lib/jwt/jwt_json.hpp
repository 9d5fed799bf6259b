#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwt_claims.hpp"

namespace quorvane::auth::detail {

// The JSON of standard tokens: the reader of JWS headers and of JWT claims,
// strict in the same ways (one JSON value, valid UTF-8, no member twice in
// any object, at most kJwtMaxNesting levels deep), and the compact writer of
// the claims we issue.

inline constexpr std::size_t kJwtMaxNesting = 32;

/// What a token's header says, as far as verifying needs it.
struct JwsHeader {
  enum class Alg : std::uint8_t { kEdDSA, kHS256, kNone, kOther };
  enum class Typ : std::uint8_t { kAbsent, kAccess, kRefresh, kOther };
  Alg alg = Alg::kOther;
  Typ typ = Typ::kAbsent;
  std::optional<std::string> kid;
};

/// Reads a JWS protected header: an object with a string "alg", and "typ"
/// and "kid" strings when present. A "crit" member is refused (no extension
/// is understood here); "jwk", "jku", "x5u", "x5c" and any other members are
/// checked as JSON and otherwise ignored. "typ" is "JWT" or "at+jwt" for an
/// access token and "refresh+jwt" for a refresh token, in any case and with
/// or without "application/" (jws_typ_is).
[[nodiscard]] std::expected<JwsHeader, AuthError> read_jws_header(std::string_view json);

/// Reads a claims set: an object whose registered and own claims, when
/// present, have their types (texts for "sub", "email", "role", "tenant_id",
/// "iss" and "jti"; numbers for "exp", "iat" and "nbf", NumericDates of any
/// JSON number read as whole seconds within 64 bits, exp and iat rounded
/// down and nbf up; an integer within 64 bits for a refresh token's
/// "access_ttl"; a text or an array of texts for "aud"). "exp" is required.
/// With
/// `keep_json`, the claims object is also kept, compact.
[[nodiscard]] std::expected<JwtClaims, AuthError> read_jwt_claims(std::string_view json, bool keep_json);

/// As read_jwt_claims, over the `size` bytes at `json`, which it overwrites
/// (texts are unescaped where they stand), as it does json[size].
[[nodiscard]] std::expected<JwtClaims, AuthError> read_jwt_claims_in_place(char* json, std::size_t size,
                                                                           bool keep_json);

/// The claims of a token we issue, borrowed from the caller.
struct JwtClaimsView {
  std::string_view sub;
  std::string_view email;
  std::string_view role;
  std::string_view tenant_id;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::string_view jti;
  std::optional<std::string_view> iss;
  std::optional<std::string_view> aud;
};

/// Room that writing `claims` may need: every text byte escaped to six.
[[nodiscard]] std::size_t jwt_claims_capacity(const JwtClaimsView& claims) noexcept;

/// Where exp's value starts in claims that write_jwt_claims wrote, and where
/// the jti member ends (offsets from the opening brace).
struct JwtClaimsMarks {
  std::size_t exp = 0;
  std::size_t after_jti = 0;
};

/// Writes the compact claims object to `out` (jwt_claims_capacity bytes of
/// room) and returns its end: sub, email, role, tenant_id, iat, exp, jti,
/// then iss and aud when given. Fails, naming the claim, when a text is not
/// valid UTF-8. Fills `marks` when given.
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
