#include "jwt/jwt_claims_writer.hpp"

#include <algorithm>

#include "text/json_number.hpp"
#include "text/json_string_writer.hpp"

namespace quorvane::auth::detail {

namespace {

// A claim that cannot be written: the first part, the claim's name, the second.
constexpr std::string_view kClaimNamed = "claim `";
constexpr std::string_view kNotUtf8 = "` is not valid UTF-8";

// Each claim's key, with the brace or comma before it, as one literal.
#define QUORVANE_JWT_CLAIM_KEY(name) (JwtClaim::name == JwtClaim{} ? "{\"" #name "\":" : ",\"" #name "\":")

using Kind = JwtClaimKind;

template <std::size_t N>
char* write_literal(const char (&text)[N], char* out) noexcept {
  return std::copy_n(text, N - 1, out);
}

std::unexpected<AuthError> not_utf8(std::string_view claim) {
  return std::unexpected(AuthError(std::string(kClaimNamed).append(claim).append(kNotUtf8)));
}

// Whether a claim of a kind written when given is there; the others always are.
template <class View>
bool given(const std::optional<View>& value) noexcept {
  return value.has_value();
}
inline bool given(const JwtTextList& value) noexcept { return !value.empty(); }
template <class View>
bool given(const View&) noexcept {
  return true;
}
template <class View>
const View& value_of(const std::optional<View>& value) noexcept {
  return *value;
}
template <class View>
View value_of(View value) noexcept {
  return value;
}

template <Kind kKind>
constexpr bool kIsText = kKind == Kind::text || kKind == Kind::optional_text;

constexpr std::size_t kWorstEscape = 6;

// One audience as a text, several as an array of texts (RFC 7519 section
// 4.1.3); nullptr when one is not valid UTF-8.
char* write_texts(const JwtTextList& texts, char* out) noexcept {
  if (texts.size() == 1) return write_json_string(texts[0], out);
  *out++ = '[';
  for (std::size_t i = 0; i < texts.size() && out != nullptr; ++i) {
    if (i > 0) *out++ = ',';
    out = write_json_string(texts[i], out);
  }
  if (out != nullptr) *out++ = ']';
  return out;
}

std::size_t texts_room(const JwtTextList& texts) noexcept {
  std::size_t room = 2;  // the brackets
  for (std::size_t i = 0; i < texts.size(); ++i) room += 3 + kWorstEscape * texts[i].size();
  return room;
}

// The room a claim's value may take.
template <Kind kKind, class View>
std::size_t value_room(const View& value) noexcept {
  if (!given(value)) return 0;
  if constexpr (kKind == Kind::audience) {
    return texts_room(value);
  } else if constexpr (kIsText<kKind>) {
    return 2 + kWorstEscape * value_of(value).size();
  } else {
    return kIntegerRoom;
  }
}

// Writes a claim with its key when it is there; nullptr when a text is not
// valid UTF-8.
template <Kind kKind, std::size_t N, class View>
char* write_claim(const char (&key)[N], const View& value, char* out) noexcept {
  if (!given(value)) return out;
  out = write_literal(key, out);
  if constexpr (kKind == Kind::audience) {
    return write_texts(value, out);
  } else if constexpr (kIsText<kKind>) {
    return write_json_string(value_of(value), out);
  } else {
    return write_integer(value_of(value), out);
  }
}

}  // namespace

std::size_t jwt_claims_capacity(const JwtClaimsView& claims) noexcept {
  std::size_t room = 1;  // the closing brace
#define QUORVANE_JWT_CLAIM_ROOM(kind, name, source) \
  room += sizeof(QUORVANE_JWT_CLAIM_KEY(name)) - 1 + value_room<Kind::kind>(claims.name);
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_CLAIM_ROOM)
#undef QUORVANE_JWT_CLAIM_ROOM
  return room + claims.others.size();
}

std::expected<char*, AuthError> write_jwt_claims(const JwtClaimsView& claims, char* out, JwtClaimsMarks* marks) {
  char* const start = out;
#define QUORVANE_JWT_WRITE_CLAIM(kind, name, source)                                               \
  if (JwtClaim::name == JwtClaim::exp && marks)                                                    \
    marks->exp = static_cast<std::size_t>(out - start) + sizeof(QUORVANE_JWT_CLAIM_KEY(name)) - 1; \
  out = write_claim<Kind::kind>(QUORVANE_JWT_CLAIM_KEY(name), claims.name, out);                   \
  if (out == nullptr) return not_utf8(#name);                                                      \
  if (JwtClaim::name == JwtClaim::jti && marks) marks->after_jti = static_cast<std::size_t>(out - start);
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_WRITE_CLAIM)
#undef QUORVANE_JWT_WRITE_CLAIM
  // The members of the caller's own, after the program's claims: the
  // object's comma-separated inside, as it stands.
  if (claims.others.size() > 2) {
    *out++ = ',';
    out = std::copy(claims.others.begin() + 1, claims.others.end() - 1, out);
  }
  *out++ = '}';
  return out;
}

char* write_jwt_claims_again(std::string_view claims_json, const JwtClaimsMarks& marks, std::int64_t exp,
                             std::string_view jti, std::optional<std::int64_t> access_ttl, char* out) noexcept {
  const std::string_view before_exp = claims_json.substr(0, marks.exp);
  out = std::copy(before_exp.begin(), before_exp.end(), out);
  out = write_integer(exp, out);
  out = write_literal(QUORVANE_JWT_CLAIM_KEY(jti), out);
  *out++ = '"';
  out = std::copy(jti.begin(), jti.end(), out);
  *out++ = '"';
  out = write_claim<Kind::count>(QUORVANE_JWT_CLAIM_KEY(access_ttl), access_ttl, out);
  return std::copy(claims_json.begin() + static_cast<std::ptrdiff_t>(marks.after_jti), claims_json.end(), out);
}

bool append_json_string(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + 2 + 6 * text.size());
  char* const end = write_json_string(text, out.data() + start);
  out.resize(end ? static_cast<std::size_t>(end - out.data()) : start);
  return end != nullptr;
}

}  // namespace quorvane::auth::detail
