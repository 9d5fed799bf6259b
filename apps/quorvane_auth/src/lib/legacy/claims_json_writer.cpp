#include "legacy/claims_json_writer.hpp"

#include "quorvane_auth/claims_json.hpp"

#include "core/message_form.hpp"
#include "legacy/claims_json_errors.hpp"
#include "text/json_number.hpp"
#include "text/json_string_writer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quorvane::auth::detail {

namespace {

constexpr std::size_t kWorstEscape = 6;

template <std::size_t N>
char* write_literal(const char (&text)[N], char* out) noexcept {
  return std::copy_n(text, N - 1, out);
}

// The value of a claim of each kind; nullptr for text that is not UTF-8.
char* write_value(claim_view_type::text text, char* out) noexcept { return write_json_string(text, out); }
char* write_value(claim_view_type::integer value, char* out) noexcept { return write_integer(value, out); }
char* write_value(const claim_view_type::optional_text& text, char* out) noexcept {
  return text ? write_json_string(*text, out) : write_literal("null", out);
}

// Room for the value of a claim of each kind: text escaped at worst six
// bytes for one, and its quotes.
std::size_t value_room(claim_view_type::text text) noexcept { return 2 + kWorstEscape * text.size(); }
std::size_t value_room(claim_view_type::integer) noexcept { return kIntegerRoom; }
std::size_t value_room(const claim_view_type::optional_text& text) noexcept {
  return text ? value_room(*text) : std::size_t{4};
}

std::unexpected<AuthError> not_utf8(std::string_view claim) {
  return std::unexpected(AuthError(filled(claims_messages::kNotUtf8, {claim})));
}

}  // namespace

std::size_t claims_json_capacity(const ClaimsView& claims) noexcept {
  std::size_t room = 1;  // the closing brace
  // Each member: the brace or comma before it, its quoted key and a colon, its value.
#define QUORVANE_CLAIM_ROOM(kind, name) room += 1 + (sizeof #name - 1) + 3 + value_room(claims.name);
  QUORVANE_AUTH_CLAIMS(QUORVANE_CLAIM_ROOM)
#undef QUORVANE_CLAIM_ROOM
  return room;
}

std::expected<char*, AuthError> write_claims_json(const ClaimsView& claims, char* out) {
  // The key with the brace or comma before it, as one literal.
#define QUORVANE_WRITE_CLAIM(kind, name)                                                    \
  out = write_literal(Claim::name == Claim{} ? "{\"" #name "\":" : ",\"" #name "\":", out); \
  out = write_value(claims.name, out);                                                      \
  if (!out) return not_utf8(#name);
  QUORVANE_AUTH_CLAIMS(QUORVANE_WRITE_CLAIM)
#undef QUORVANE_WRITE_CLAIM
  *out++ = '}';
  return out;
}

std::expected<void, AuthError> append_claims_json(const ClaimsView& claims, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + claims_json_capacity(claims));
  const auto end = write_claims_json(claims, out.data() + start);
  if (!end) {
    out.resize(start);
    return std::unexpected(end.error());
  }
  out.resize(static_cast<std::size_t>(*end - out.data()));
  return {};
}

}  // namespace quorvane::auth::detail

namespace quorvane::auth {

std::expected<std::string, AuthError> claims_json(const AuthClaims& claims) {
  std::expected<std::string, AuthError> json(std::in_place);
  if (auto written = detail::append_claims_json(detail::view_of(claims), *json); !written)
    json = std::unexpected(std::move(written.error()));
  return json;
}

}  // namespace quorvane::auth
