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
  enum class Alg : std::uint8_t {
    kEdDSA,
    kHS256,
    kRS256,
    kRS384,
    kRS512,
    kPS256,
    kPS384,
    kPS512,
    kES256,
    kES384,
    kNone,
    kOther
  };
  enum class Typ : std::uint8_t { kAbsent, kAccess, kRefresh, kOther };
  Alg alg = Alg::kOther;
  Typ typ = Typ::kAbsent;
  std::optional<std::string> kid;
};

/// The algorithm of a header's alg, nothing for kNone and kOther.
[[nodiscard]] std::optional<JwsAlgorithm> algorithm_of(JwsHeader::Alg alg) noexcept;

/// Reads a JWS protected header: an object with a string "alg", and "typ"
/// and "kid" strings when present, as strict as the claims reader. A "crit"
/// member is refused (no extension is understood here); "jwk", "jku", "x5u",
/// "x5c" and any other members are checked as JSON and otherwise ignored.
/// "typ" is "JWT" or "at+jwt" for an access token and "refresh+jwt" for a
/// refresh token, in any case and with or without "application/"
/// (jws_typ_is).
[[nodiscard]] std::expected<JwsHeader, AuthError> read_jws_header(std::string_view json);

}  // namespace quorvane::auth::detail
