#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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
/// - `audience`: written when given, as one string for one value and as an
///   array of strings for several, read as either;
/// - `date`: a NumericDate, always written, read as whole seconds rounded down;
/// - `expiry`: the same, and required of every token;
/// - `not_before`: a NumericDate written when given, read rounded up;
/// - `count`: an integer within 64 bits, written when given.
///
/// Sources: `caller` claims come from JwtIssueClaims members declared by
/// hand (their order there is the one callers initialise); `option` claims
/// get a JwtIssueClaims member made from this list; `engine` claims are made
/// by the engine when it issues (a refresh token's access_ttl, after its jti;
/// nbf, from JwtIssueClaims::not_before).
#define QUORVANE_AUTH_JWT_CLAIMS(X)                                                         \
  X(text, sub, caller)                                                                      \
  X(text, email, caller)                                                                    \
  X(text, role, caller)                                                                     \
  X(text, tenant_id, caller)                                                                \
  X(date, iat, engine)         /* issued at, Unix seconds */                                        \
  X(expiry, exp, engine)       /* expires at, Unix seconds */                                     \
  X(text, jti, engine)         /* 128 random bits, base64url */                                     \
  X(count, access_ttl, engine) /* a refresh token's: its access tokens' lifetime */         \
  X(not_before, nbf, engine)   /* not before, Unix seconds */                                 \
  X(optional_text, iss, caller)                                                             \
  X(audience, aud, caller)     /* one entry when the token gave a text */                       \
  X(optional_text, scope, option) /* scope-tokens one space apart (RFC 8693 section 4.2) */ \
  X(optional_text, sid, option)   /* a store's session (refresh family) */                    \
  /* the list ends here */

namespace quorvane::auth {

/// Texts borrowed for a claim that holds one or several (an audience), or
/// for a check that accepts several: none, one, or a list of them, kept by
/// the caller for as long as this is used.
class JwtTextList {
 public:
  constexpr JwtTextList() noexcept = default;
  constexpr JwtTextList(std::string_view one) noexcept : one_(one), size_(1) {}
  constexpr JwtTextList(const char* one) noexcept : JwtTextList(std::string_view(one)) {}
  JwtTextList(const std::string& one) noexcept : JwtTextList(std::string_view(one)) {}
  /// None for nothing, one otherwise.
  constexpr JwtTextList(const std::optional<std::string_view>& one) noexcept
      : one_(one.value_or("")), size_(one ? 1 : 0) {}
  constexpr JwtTextList(std::span<const std::string> several) noexcept
      : strings_(several.data()), size_(several.size()) {}
  constexpr JwtTextList(std::span<const std::string_view> several) noexcept
      : views_(several.data()), size_(several.size()) {}
  JwtTextList(const std::vector<std::string>& several) noexcept : JwtTextList(std::span<const std::string>(several)) {}

  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
  [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }
  explicit constexpr operator bool() const noexcept { return size_ != 0; }
  [[nodiscard]] constexpr std::string_view operator[](std::size_t at) const noexcept {
    if (views_ != nullptr) return views_[at];
    if (strings_ != nullptr) return strings_[at];
    return one_;
  }
  /// Whether `text` is one of the texts.
  [[nodiscard]] constexpr bool contains(std::string_view text) const noexcept {
    for (std::size_t i = 0; i < size_; ++i)
      if ((*this)[i] == text) return true;
    return false;
  }

  /// The same texts in the same order.
  friend constexpr bool operator==(const JwtTextList& a, const JwtTextList& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

 private:
  std::string_view one_;
  const std::string* strings_ = nullptr;
  const std::string_view* views_ = nullptr;
  std::size_t size_ = 0;
};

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
using audience = JwtTextList;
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

/// Whether `scope` is one or more scope-tokens one space apart (RFC 6749
/// section 3.3: each of the printable ASCII characters but the space, the
/// quotation mark and the backslash), as the claim "scope" holds them.
[[nodiscard]] constexpr bool is_valid_scope(std::string_view scope) noexcept {
  bool in_token = false;
  for (const char c : scope) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') {
      if (!in_token) return false;  // a leading space, or two in a row
      in_token = false;
    } else if (byte < 0x21 || byte > 0x7E || byte == '"' || byte == '\\') {
      return false;
    } else {
      in_token = true;
    }
  }
  return in_token;  // not empty, no trailing space
}

/// Whether `scope` holds the scope-token `token`.
[[nodiscard]] constexpr bool scope_has(std::string_view scope, std::string_view token) noexcept {
  while (!scope.empty()) {
    const std::size_t space = scope.find(' ');
    if (scope.substr(0, space) == token) return true;
    if (space == std::string_view::npos) break;
    scope.remove_prefix(space + 1);
  }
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
