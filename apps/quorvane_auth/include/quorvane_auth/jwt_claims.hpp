#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The claims of standard tokens, one line each, in the order a token writes
/// them: X(kind, name, source). Everything that knows the claims (the struct
/// below, the names no custom claim may take, the reader's member table and
/// its fast path, the writer and the room it needs, what a refresh carries
/// over) is made from this list, so a new claim is one more line here.
///
/// Kinds, as read and as written:
/// - `text`: a UTF-8 string, always written;
/// - `optional_text`: a UTF-8 string, written when given;
/// - `audience`: written as one string when given, read as a string or an
///   array of strings;
/// - `date`: a NumericDate, always written, read as whole seconds rounded down;
/// - `expiry`: the same, and required of every token;
/// - `not_before`: a NumericDate written when given, read rounded up;
/// - `count`: an integer within 64 bits, written when given.
///
/// Sources: `caller` claims come from JwtIssueClaims members declared by
/// hand (their order there is the one callers initialise); `option` claims
/// get a JwtIssueClaims member made from this list; `engine` claims are made
/// by the engine when it issues (a refresh token's access_ttl, after its jti),
/// or never (nbf, which only verifying reads).
#define QUORVANE_AUTH_JWT_CLAIMS(X)                                                 \
  X(text, sub, caller)                                                              \
  X(text, email, caller)                                                            \
  X(text, role, caller)                                                             \
  X(text, tenant_id, caller)                                                        \
  X(date, iat, engine)         /* issued at, Unix seconds */                                \
  X(expiry, exp, engine)       /* expires at, Unix seconds */                             \
  X(text, jti, engine)         /* 128 random bits, base64url */                             \
  X(count, access_ttl, engine) /* a refresh token's: its access tokens' lifetime */ \
  X(not_before, nbf, engine)   /* not before, Unix seconds */                         \
  X(optional_text, iss, caller)                                                     \
  X(audience, aud, caller)     /* one entry when the token gave a text */               \
  /* the list ends here */

namespace quorvane::auth {

/// The C++ type of each kind of claim in verified claims: there when the
/// token had it.
namespace jwt_claim_type {
using text = std::optional<std::string>;
using optional_text = std::optional<std::string>;
using audience = std::optional<std::vector<std::string>>;
using date = std::optional<std::int64_t>;
using expiry = std::int64_t;
using not_before = std::optional<std::int64_t>;
using count = std::optional<std::int64_t>;
}  // namespace jwt_claim_type

/// The type that borrows each kind of claim for issuing.
namespace jwt_claim_view_type {
using text = std::string_view;
using optional_text = std::optional<std::string_view>;
using audience = std::optional<std::string_view>;
using date = std::int64_t;
using expiry = std::int64_t;
using not_before = std::optional<std::int64_t>;
using count = std::optional<std::int64_t>;
}  // namespace jwt_claim_view_type

/// The names of the claims the program writes or reads itself, in the
/// list's order: no custom claim may take one.
inline constexpr auto kJwtReservedClaims = std::to_array<std::string_view>({
#define QUORVANE_AUTH_JWT_CLAIM_NAME(kind, name, source) #name,
    QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_AUTH_JWT_CLAIM_NAME)
#undef QUORVANE_AUTH_JWT_CLAIM_NAME
});

/// Whether `name` is one of kJwtReservedClaims.
[[nodiscard]] constexpr bool is_reserved_claim(std::string_view name) noexcept {
  for (const std::string_view reserved : kJwtReservedClaims)
    if (reserved == name) return true;
  return false;
}

/// The claims of a verified standard token. Only "exp" is required of a
/// token; every other claim is there when the token had it. Texts are as the
/// token gave them (JSON escapes resolved). A refresh token's access_ttl is
/// always there once verify_refresh_token has read it.
struct JwtClaims {
#define QUORVANE_AUTH_JWT_CLAIM_MEMBER(kind, name, source) jwt_claim_type::kind name{};
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_AUTH_JWT_CLAIM_MEMBER)
#undef QUORVANE_AUTH_JWT_CLAIM_MEMBER
  /// The token's members beyond the list, in the order it gives them, as
  /// one compact JSON object (read it with read_json_object); empty when it
  /// has none. One text for them all, so that a token of a million members
  /// costs no more than its size.
  std::string others;
  /// The whole claims object, compact, all members: filled only when asked for.
  std::string json;

  friend bool operator==(const JwtClaims&, const JwtClaims&) = default;
};

}  // namespace quorvane::auth
