#include "jwt/jwt_claims_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "jwt/jwt_claims_model.hpp"
#include "jwt/jwt_issued_layout.hpp"
#include "jwt/strict_json.hpp"

namespace quorvane::auth::detail {

namespace {

constexpr std::string_view kClaimsName = "the token's claims set";
constexpr std::string_view kNoExpiry = "the token's claims set has no expiry (\"exp\")";
// A claim of the wrong kind: the first part, the claim's name, the second.
constexpr std::string_view kHasA = "has a \"";
constexpr std::string_view kHasAn = "has an \"";
constexpr std::string_view kNotText = "\" that is not a text";
constexpr std::string_view kNotAudience = "\" that is neither a text nor an array of texts";
constexpr std::string_view kNotSeconds = "\" that is not a whole number of seconds within 64 bits";

// A NumericDate (RFC 7519 section 2: any JSON number) as whole seconds,
// rounded down, or up with `round_up`, exactly: the decimal text is read as
// its digits and the place of its decimal point, never as a double, so that
// 9223372036854775807.5 and 1797353341.000000000000000000001 are what they
// say, and a long exponent costs its length. Nothing when the seconds do not
// fit in 64 bits. The text is a JSON number, as the parser
// has checked: -?digits(.digits)?([eE][+-]?digits)?.
std::optional<std::int64_t> whole_seconds(std::string_view number, bool round_up) noexcept {
  const bool negative = number.front() == '-';
  if (negative) number.remove_prefix(1);
  const std::size_t integer_end = std::min(number.find_first_of(".eE"), number.size());
  const std::size_t fraction_end = std::min(number.find_first_of("eE"), number.size());
  const std::string_view integer = number.substr(0, integer_end);
  std::string_view fraction;
  if (integer_end < fraction_end) fraction = number.substr(integer_end + 1, fraction_end - integer_end - 1);
  std::string_view exponent_text = number.substr(fraction_end);
  // No document holds 2^40 digits, so any larger exponent acts as 2^40
  // does: counting stops there, and nothing overflows.
  constexpr std::int64_t kExponentCap = std::int64_t{1} << 40;
  std::int64_t exponent = 0;
  bool exponent_negative = false;
  if (!exponent_text.empty()) {
    exponent_text.remove_prefix(1);
    exponent_negative = exponent_text.front() == '-';
    if (exponent_text.front() == '-' || exponent_text.front() == '+') exponent_text.remove_prefix(1);
    for (const char c : exponent_text) exponent = std::min(exponent * 10 + (c - '0'), kExponentCap);
  }
  // The digits, integer and fraction run together, with the decimal point
  // after `point` of them (which may lie before the first or past the last).
  const auto count = static_cast<std::int64_t>(integer.size() + fraction.size());
  const auto digit = [&](std::int64_t i) {
    const auto at = static_cast<std::size_t>(i);
    return at < integer.size() ? integer[at] - '0' : fraction[at - integer.size()] - '0';
  };
  const std::int64_t point = static_cast<std::int64_t>(integer.size()) + (exponent_negative ? -exponent : exponent);
  std::int64_t first = 0;
  while (first < count && digit(first) == 0) ++first;
  if (first == count) return 0;
  // Nineteen digits before the point fit in 64 unsigned bits; twenty are
  // beyond every 64-bit second.
  if (point - first > 19) return std::nullopt;
  std::uint64_t whole = 0;
  for (std::int64_t i = first; i < point; ++i)
    whole = whole * 10 + static_cast<std::uint64_t>(i < count ? digit(i) : 0);
  bool fractional = false;
  for (std::int64_t i = std::max(point, first); i < count && !fractional; ++i) fractional = digit(i) != 0;

  // In 128 bits, so that the range is checked after rounding.
  __extension__ using Wide = __int128;
  Wide seconds = whole;
  if (negative) {
    seconds = -seconds;
    if (fractional && !round_up) seconds -= 1;
  } else if (fractional && round_up) {
    seconds += 1;
  }
  if (seconds < std::numeric_limits<std::int64_t>::min() || seconds > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// A JSON number that is a plain integer within 64 bits, as our own counts
// are written (a lifetime in seconds), or nothing.
std::optional<std::int64_t> integer_of(std::string_view number) noexcept {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}
using Kind = JwtClaimKind;

// What each kind takes, as a claim's value at the top level, as an array,
// and as an array's element.
template <Kind kKind, class Claim>
bool read_text(Claim& claim, std::string_view value) {
  if constexpr (kKind == Kind::text || kKind == Kind::optional_text) {
    claim.emplace(value);
    return true;
  } else if constexpr (kKind == Kind::audience) {
    claim.emplace().emplace_back(value);
    return true;
  } else {
    return false;
  }
}

template <Kind kKind, class Claim>
bool read_number(Claim& claim, std::string_view text) {
  if constexpr (kKind == Kind::count) {
    claim = integer_of(text);
    return claim.has_value();
  } else if constexpr (kKind == Kind::date || kKind == Kind::expiry || kKind == Kind::not_before) {
    // exp and iat down, nbf up: never a second of life the token was not given.
    const auto value = whole_seconds(text, kKind == Kind::not_before);
    if (!value) return false;
    if constexpr (std::is_same_v<Claim, std::optional<std::int64_t>>) {
      claim = value;
    } else {
      claim = *value;
    }
    return true;
  } else {
    return false;
  }
}

template <Kind kKind, class Claim>
bool start_array(Claim& claim) {
  if constexpr (kKind == Kind::audience) {
    claim.emplace();
    return true;
  } else {
    return false;
  }
}

template <Kind kKind, class Claim>
bool read_array_text(Claim& claim, std::string_view value) {
  if constexpr (kKind == Kind::audience) {
    claim->emplace_back(value);
    return true;
  } else {
    return false;
  }
}

struct ClaimsMembers {
  static constexpr int kRefused = 30;
  static constexpr bool kKeepsOthers = true;
  JwtClaims claims;
  bool has_exp = false;

  int member(std::string_view key) const noexcept { return jwt_claim_index(key); }
  std::string refusal(std::string_view) const { return {}; }
  std::string wrong_type(int member) const {
    const auto at = static_cast<std::size_t>(member);
    const std::string_view name = kJwtReservedClaims[at];
    switch (kJwtClaimKinds[at]) {
      case Kind::text:
      case Kind::optional_text: return std::string(kHasA).append(name).append(kNotText);
      case Kind::audience: return std::string(kHasAn).append(name).append(kNotAudience);
      case Kind::date:
      case Kind::expiry:
      case Kind::not_before:
      case Kind::count: break;
    }
    return std::string(kHasAn).append(name).append(kNotSeconds);
  }
  bool text(int member, std::string_view value) {
    switch (static_cast<JwtClaim>(member)) {
#define QUORVANE_JWT_READ_TEXT(kind, name, source) \
  case JwtClaim::name: return read_text<Kind::kind>(claims.name, value);
      QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_READ_TEXT)
#undef QUORVANE_JWT_READ_TEXT
    }
    return false;
  }
  bool number(int member, std::string_view text) {
    if (static_cast<JwtClaim>(member) == JwtClaim::exp) has_exp = true;
    switch (static_cast<JwtClaim>(member)) {
#define QUORVANE_JWT_READ_NUMBER(kind, name, source) \
  case JwtClaim::name: return read_number<Kind::kind>(claims.name, text);
      QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_READ_NUMBER)
#undef QUORVANE_JWT_READ_NUMBER
    }
    return false;
  }
  bool other(int) const noexcept { return false; }
  bool array(int member) {
    switch (static_cast<JwtClaim>(member)) {
#define QUORVANE_JWT_START_ARRAY(kind, name, source) \
  case JwtClaim::name: return start_array<Kind::kind>(claims.name);
      QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_START_ARRAY)
#undef QUORVANE_JWT_START_ARRAY
    }
    return false;
  }
  bool array_text(int member, std::string_view value) {
    switch (static_cast<JwtClaim>(member)) {
#define QUORVANE_JWT_READ_ARRAY_TEXT(kind, name, source) \
  case JwtClaim::name: return read_array_text<Kind::kind>(claims.name, value);
      QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_READ_ARRAY_TEXT)
#undef QUORVANE_JWT_READ_ARRAY_TEXT
    }
    return false;
  }
  bool array_other(int) const noexcept { return false; }
  void keep_others(std::string_view json) { claims.others.assign(json); }
};

}  // namespace

std::expected<JwtClaims, AuthError> read_jwt_claims(std::string_view json, bool keep_json) {
  std::string text(json);
  return read_jwt_claims_in_place(text.data(), text.size(), keep_json);
}

std::expected<JwtClaims, AuthError> read_jwt_claims_in_place(char* json, std::size_t size, bool keep_json) {
  // Nearly every token is one of ours, read without the general reader.
  if (!keep_json) {
    if (std::expected<JwtClaims, AuthError> claims(std::in_place); read_issued_jwt_layout({json, size}, *claims))
      return claims;
  }
  ClaimsMembers members;
  std::string compact;
  if (auto read = read_strict_json(json, size, members, kClaimsName, keep_json ? &compact : nullptr); !read)
    return std::unexpected(std::move(read.error()));
  if (!members.has_exp) return std::unexpected(AuthError(kNoExpiry));
  members.claims.json = std::move(compact);
  return std::move(members.claims);
}

}  // namespace quorvane::auth::detail
