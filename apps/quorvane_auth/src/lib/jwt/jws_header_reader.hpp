#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwk.hpp"

namespace quorvane::auth::detail {

/// What a token's header says, as far as verifying needs it.
struct JwsHeader {
  enum class Typ : std::uint8_t { kAbsent, kAccess, kRefresh, kOther };
  std::optional<JwsAlgorithm> alg;  // nothing for a name no row of kJwsAlgorithms has
  bool alg_none = false;            // "none" in any case: a token that says it is unsigned
  Typ typ = Typ::kAbsent;
  std::optional<std::string> kid;
};

/// Reads a JWS protected header: an object with a string "alg", and "typ"
/// and "kid" strings when present, as strict as the claims reader. A "crit"
/// member is refused (no extension is understood here); "jwk", "jku", "x5u",
/// "x5c" and any other members are checked as JSON and otherwise ignored.
/// "typ" is "JWT" or "at+jwt" for an access token and "refresh+jwt" for a
/// refresh token, in any case and with or without "application/"
/// (jws_typ_is).
[[nodiscard]] std::expected<JwsHeader, AuthError> read_jws_header(std::string_view json);

}  // namespace quorvane::auth::detail
