#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "claims_model.hpp"
#include "plain_text.hpp"
#include "quorvane_auth/auth_claims.hpp"
#include "swar.hpp"

namespace quorvane::auth::detail {

// Inline, here rather than in a source file of its own, so that the reader
// takes nearly every token without a call.
class IssuedLayout {
 public:
  explicit IssuedLayout(std::string_view json) noexcept
      : at_(json.data()), end_(json.data() + json.size()) {}

  bool read(AuthClaims& claims) {
    // The key with the brace or comma before it, as one literal.
#define QUORVANE_READ_CLAIM(kind, name) \
  literal(Claim::name == Claim{} ? "{\"" #name "\":" : ",\"" #name "\":") && value(claims.name) &&
    return QUORVANE_AUTH_CLAIMS(QUORVANE_READ_CLAIM) literal("}") && at_ == end_;
#undef QUORVANE_READ_CLAIM
  }

 private:
  bool value(claim_type::text& out) { return text(out); }
  bool value(claim_type::integer& out) noexcept { return integer(out); }
  // Issuing writes no optional claim, so only its absence takes this path.
  bool value(claim_type::optional_text& out) noexcept {
    out.reset();
    return literal("null");
  }

  template <std::size_t N>
  bool literal(const char (&expected)[N]) noexcept {
    constexpr std::size_t kSize = N - 1;
    if (static_cast<std::size_t>(end_ - at_) < kSize || std::memcmp(at_, expected, kSize) != 0)
      return false;
    at_ += kSize;
    return true;
  }

  bool text(std::string& out) {
    if (at_ == end_ || *at_ != '"') return false;
    const char* const start = ++at_;
    at_ = find_not_plain(at_, end_);
    if (at_ == end_ || *at_ != '"') return false;
    out.assign(start, at_++);
    return true;
  }

  // Up to 18 digits always fit in 64 bits; longer numbers take the long way.
  bool integer(std::int64_t& out) noexcept {
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    const char* const first = at_;
    std::int64_t value = 0;
    if (end_ - at_ >= 8 && swar::all_digits(at_)) {
      value = static_cast<std::int64_t>(swar::eight_digits(at_));
      at_ += 8;
    }
    const auto is_digit = [this] { return at_ != end_ && static_cast<unsigned char>(*at_ - '0') < 10; };
    while (at_ - first < 18 && is_digit()) value = value * 10 + (*at_++ - '0');
    const auto count = at_ - first;
    if (count == 0 || is_digit() || (*first == '0' && (count > 1 || negative))) return false;
    out = negative ? -value : value;
    return true;
  }

  const char* at_;
  const char* end_;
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
