#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// The claims of an access token, one line each, in the order a token writes
/// them: X(kind, name). Everything that knows the claims (the struct below,
/// the JSON writer, the reader and its fast path, the size the writer needs)
/// is made from this list, so a new claim is one more line here. Kinds:
/// `text` (a UTF-8 string), `integer` (a signed 64-bit number) and
/// `optional_text` (a string, or null when absent); every claim but an
/// optional one is required when reading.
#define QUORVANE_AUTH_CLAIMS(X)                  \
  X(text, sub)                                   \
  X(text, email)                                 \
  X(text, role)                                  \
  X(text, tenant_id)                             \
  X(integer, iat) /* issued at, Unix seconds */  \
  X(integer, exp) /* expires at, Unix seconds */ \
  X(optional_text, hardware_lock)

namespace quorvane::auth {

/// The C++ type of each kind of claim.
namespace claim_type {
using text = std::string;
using integer = std::int64_t;
using optional_text = std::optional<std::string>;
}  // namespace claim_type

/// What an access token says about its user. Texts are carried as given:
/// nothing is validated, trimmed or normalised.
struct AuthClaims {
#define QUORVANE_AUTH_CLAIM_MEMBER(kind, name) claim_type::kind name{};
  QUORVANE_AUTH_CLAIMS(QUORVANE_AUTH_CLAIM_MEMBER)
#undef QUORVANE_AUTH_CLAIM_MEMBER

  friend bool operator==(const AuthClaims&, const AuthClaims&) = default;
};

}  // namespace quorvane::auth
