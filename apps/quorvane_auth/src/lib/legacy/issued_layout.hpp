#pragma once

#include <string_view>

#include "legacy/claims_model.hpp"
#include "quorvane_auth/auth_claims.hpp"
#include "text/layout_cursor.hpp"

namespace quorvane::auth::detail {

class IssuedLayout {
 public:
  explicit IssuedLayout(std::string_view json) noexcept : cursor_(json) {}

  bool read(AuthClaims& claims) {
    // The key with the brace or comma before it, as one literal.
    bool ok = true;
#define QUORVANE_READ_CLAIM(kind, name) \
  ok = ok && cursor_.literal(Claim::name == Claim{} ? "{\"" #name "\":" : ",\"" #name "\":") && value(claims.name);
    QUORVANE_AUTH_CLAIMS(QUORVANE_READ_CLAIM)
#undef QUORVANE_READ_CLAIM
    return ok && cursor_.literal("}") && cursor_.at_end();
  }

 private:
  bool value(claim_type::text& out) { return cursor_.text(out); }
  bool value(claim_type::integer& out) noexcept { return cursor_.integer(out); }
  // Issuing writes no optional claim, so only its absence takes this path.
  bool value(claim_type::optional_text& out) noexcept {
    out.reset();
    return cursor_.literal("null");
  }

  LayoutCursor cursor_;
};

/// Reads the exact layout that issuing writes, with ASCII texts that need no
/// escapes and plain integers, which is what nearly every token carries.
/// Returns false for any other document, valid or not, and leaves it to the
/// general reader, which gives the same claims for everything this accepts.
/// `claims` holds nothing of use then.
[[nodiscard]] inline bool read_issued_layout(std::string_view json, AuthClaims& claims) {
  return IssuedLayout(json).read(claims);
}

}  // namespace quorvane::auth::detail
