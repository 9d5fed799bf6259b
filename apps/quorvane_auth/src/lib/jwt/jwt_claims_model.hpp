#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "quorvane_auth/jwt_claims.hpp"

// What the engine's JSON code knows of the claims of standard tokens, all of
// it made from the one list in jwt_claims.hpp.
namespace quorvane::auth::detail {

enum class JwtClaimKind : std::uint8_t { text, optional_text, audience, date, expiry, not_before, count };

/// The claims by their place in the list.
enum class JwtClaim : std::uint8_t {
#define QUORVANE_JWT_CLAIM_ENUMERATOR(kind, name, source) name,
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_CLAIM_ENUMERATOR)
#undef QUORVANE_JWT_CLAIM_ENUMERATOR
};

/// Each claim's kind, in the list's order.
inline constexpr std::array kJwtClaimKinds = {
#define QUORVANE_JWT_CLAIM_KIND(kind, name, source) JwtClaimKind::kind,
    QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_CLAIM_KIND)
#undef QUORVANE_JWT_CLAIM_KIND
};

inline constexpr std::size_t kJwtClaimCount = kJwtReservedClaims.size();
// The reader keeps the claims it has met as bits of one word, beside two
// values of its own.
static_assert(kJwtClaimCount <= 30);

// A refresh token's claims are its access token's with exp, jti and
// access_ttl written again in place (write_jwt_claims_again): the three stand
// together, and issuing writes no access_ttl into an access token.
static_assert(std::to_underlying(JwtClaim::jti) == std::to_underlying(JwtClaim::exp) + 1 &&
              std::to_underlying(JwtClaim::access_ttl) == std::to_underlying(JwtClaim::jti) + 1);
// Every document starts with the first claim, which is always written.
static_assert(kJwtClaimKinds[0] == JwtClaimKind::text);

/// Borrowed claims, so that issuing can write the document straight from its
/// arguments.
struct JwtClaimsView {
#define QUORVANE_JWT_CLAIM_VIEW_MEMBER(kind, name, source) jwt_claim_view_type::kind name{};
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_CLAIM_VIEW_MEMBER)
#undef QUORVANE_JWT_CLAIM_VIEW_MEMBER
  /// The members beyond the list, written after it: a compact JSON object
  /// the engine has read (read_custom_claims), or empty for none.
  std::string_view others{};
};

// The reader's member table: a perfect hash of the first and last byte and
// the length of a name, with a factor found here, at compile time, so that
// every name of the list has a slot of its own. A member name costs one
// multiplication and one comparison.
namespace jwt_claim_table {

inline constexpr unsigned kSlotBits = 6;
inline constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
static_assert(kJwtClaimCount * 2 <= kSlots);

[[nodiscard]] constexpr std::size_t slot(std::string_view name, std::uint32_t factor) noexcept {
  const std::uint32_t key = static_cast<unsigned char>(name.front()) |
                            std::uint32_t{static_cast<unsigned char>(name.back())} << 8 |
                            static_cast<std::uint32_t>(name.size()) << 16;
  return static_cast<std::size_t>((key * factor) >> (32 - kSlotBits));
}

inline constexpr std::uint32_t kFactor = [] {
  for (std::uint32_t factor = 0x9E3779B1u, tries = 0; tries < 100000; factor += 2, ++tries) {
    std::array<bool, kSlots> taken{};
    bool distinct = true;
    for (const std::string_view name : kJwtReservedClaims) {
      const std::size_t at = slot(name, factor);
      distinct = distinct && !taken[at];
      taken[at] = true;
    }
    if (distinct) return factor;
  }
  return std::uint32_t{0};
}();
static_assert(kFactor != 0, "no factor gives every claim a slot of its own: widen kSlotBits");

inline constexpr std::array<std::int16_t, kSlots> kIndex = [] {
  std::array<std::int16_t, kSlots> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < kJwtClaimCount; ++i)
    index[slot(kJwtReservedClaims[i], kFactor)] = static_cast<std::int16_t>(i);
  return index;
}();

}  // namespace jwt_claim_table

/// The place in the list of the claim named `name`, or -1 for any other name.
[[nodiscard]] constexpr int jwt_claim_index(std::string_view name) noexcept {
  if (name.empty()) return -1;
  const int at = jwt_claim_table::kIndex[jwt_claim_table::slot(name, jwt_claim_table::kFactor)];
  return at >= 0 && kJwtReservedClaims[static_cast<std::size_t>(at)] == name ? at : -1;
}

}  // namespace quorvane::auth::detail
