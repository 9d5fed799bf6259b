#pragma once

#include <cstddef>
#include <string_view>

#include "jwt/jwt_claims_model.hpp"
#include "quorvane_auth/jwt_claims.hpp"
#include "text/layout_cursor.hpp"

namespace quorvane::auth::detail {

// One claim of the list, in its place in the layout an access token's
// claims have as issuing writes them: there for the kinds always written,
// there or not for those the caller gives when issuing, absent for the
// others (a refresh token's access_ttl, nbf), which the general reader takes.
template <JwtClaimKind kKind, std::size_t N, class Claim>
[[nodiscard]] bool read_issued_jwt_claim(LayoutCursor& at, const char (&key)[N], Claim& claim) {
  using Kind = JwtClaimKind;
  if constexpr (kKind == Kind::text) {
    return at.literal(key) && at.text(claim);
  } else if constexpr (kKind == Kind::date || kKind == Kind::expiry) {
    return at.literal(key) && at.integer(claim);
  } else if constexpr (kKind == Kind::optional_text) {
    return !at.literal(key) || at.text(claim);
  } else if constexpr (kKind == Kind::audience) {
    return !at.literal(key) || at.text(claim.emplace().emplace_back());
  } else {
    return true;
  }
}

/// Reads the claims of a standard token laid out exactly as issuing writes
/// an access token's (the list's claims in its order, each written when
/// given), with ASCII texts that need no escapes and plain integers, which
/// is what nearly every token carries. Returns false for any other document,
/// valid or not, among them every one with a member the list does not name,
/// and leaves it to the general reader, which gives the same claims for
/// everything this accepts. `claims` holds nothing of use then.
[[nodiscard]] inline bool read_issued_jwt_layout(std::string_view json, JwtClaims& claims) {
  LayoutCursor at(json);
  // The key with the brace or comma before it, as one literal.
  bool read = true;
#define QUORVANE_JWT_READ_ISSUED(kind, name, source)        \
  read = read && read_issued_jwt_claim<JwtClaimKind::kind>( \
                     at, JwtClaim::name == JwtClaim{} ? "{\"" #name "\":" : ",\"" #name "\":", claims.name);
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_READ_ISSUED)
#undef QUORVANE_JWT_READ_ISSUED
  return read && at.literal("}") && at.at_end();
}

}  // namespace quorvane::auth::detail
