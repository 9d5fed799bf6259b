#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "quorvane_auth/auth_claims.hpp"

// What the engine's JSON code knows of the claims, all of it made from the
// one list in auth_claims.hpp.
namespace quorvane::auth::detail {

enum class ClaimKind : std::uint8_t { text, integer, optional_text };

/// The claims by their place in the list.
enum class Claim : std::uint8_t {
#define QUORVANE_CLAIM_ENUMERATOR(kind, name) name,
  QUORVANE_AUTH_CLAIMS(QUORVANE_CLAIM_ENUMERATOR)
#undef QUORVANE_CLAIM_ENUMERATOR
};

struct ClaimInfo {
  std::string_view name;
  ClaimKind kind;
};

/// Every claim in its place: its key in a document and its kind.
inline constexpr std::array kClaims = {
#define QUORVANE_CLAIM_INFO(kind, name) ClaimInfo{#name, ClaimKind::kind},
    QUORVANE_AUTH_CLAIMS(QUORVANE_CLAIM_INFO)
#undef QUORVANE_CLAIM_INFO
};

inline constexpr std::size_t kClaimCount = kClaims.size();
// The reader keeps the claims it has met as bits of one word.
static_assert(kClaimCount <= 32);

[[nodiscard]] constexpr const ClaimInfo& info(Claim claim) noexcept { return kClaims[static_cast<std::size_t>(claim)]; }

/// The type that borrows each kind of claim.
namespace claim_view_type {
using text = std::string_view;
using integer = std::int64_t;
using optional_text = std::optional<std::string_view>;
}  // namespace claim_view_type

/// Borrowed claims, so that issuing can write the document straight from its
/// arguments.
struct ClaimsView {
#define QUORVANE_CLAIM_VIEW_MEMBER(kind, name) claim_view_type::kind name{};
  QUORVANE_AUTH_CLAIMS(QUORVANE_CLAIM_VIEW_MEMBER)
#undef QUORVANE_CLAIM_VIEW_MEMBER
};

[[nodiscard]] inline ClaimsView view_of(const AuthClaims& claims) noexcept {
  const auto view = [](const auto& value) {
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, claim_type::optional_text>) {
      return value ? claim_view_type::optional_text(*value) : std::nullopt;
    } else if constexpr (std::is_same_v<Value, claim_type::text>) {
      return std::string_view(value);
    } else {
      return value;
    }
  };
  ClaimsView borrowed;
#define QUORVANE_CLAIM_VIEW_OF(kind, name) borrowed.name = view(claims.name);
  QUORVANE_AUTH_CLAIMS(QUORVANE_CLAIM_VIEW_OF)
#undef QUORVANE_CLAIM_VIEW_OF
  return borrowed;
}

}  // namespace quorvane::auth::detail
