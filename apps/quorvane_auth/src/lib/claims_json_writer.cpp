/*
 * Writes auth claims as one JSON object with a fixed key order, straight into a character buffer.
 * Each writer takes the output position and returns the one just past its last byte, so the calls
 * chain. The buffer is sized beforehand for the worst case, and the writers count on that room. A
 * string that is not valid UTF-8 gives a null position, which becomes an error naming the claim;
 * the appending function then cuts its output back to the old length.
 */
#include "claims_json_writer.hpp"

#include "quorvane_auth/claims_json.hpp"

#include "plain_text.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

namespace quorvane::auth::detail {

namespace {

// What a byte below 0x20, a quotation mark or a backslash becomes; every other
// byte stands for itself.
struct Escape {
  std::array<char, 6> text;
  std::uint8_t size;
};

constexpr auto kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 0x60> escapes{};
  for (std::size_t c = 0; c < 0x20; ++c)
    escapes[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]}, 6};
  escapes['\b'] = {{'\\', 'b'}, 2};
  escapes['\t'] = {{'\\', 't'}, 2};
  escapes['\n'] = {{'\\', 'n'}, 2};
  escapes['\f'] = {{'\\', 'f'}, 2};
  escapes['\r'] = {{'\\', 'r'}, 2};
  escapes['"'] = {{'\\', '"'}, 2};
  escapes['\\'] = {{'\\', '\\'}, 2};
  return escapes;
}();

bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// Writes `text` as a JSON string; nothing if it is not valid UTF-8.
char* write_string(std::string_view text, char* out) noexcept {
  *out++ = '"';
  if (is_plain_json_text(text)) {  // what nearly every claim is
    out = std::copy(text.begin(), text.end(), out);
    *out++ = '"';
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    // Tested before the escape table, which has no entries this high. A valid sequence is copied
    // unchanged, so a two-byte character takes two bytes of output.
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(p, end);
      if (length == 0) return nullptr;
      out = std::copy_n(p, length, out);
      p += length;
    } else if (needs_escape(c)) {
      out = std::copy_n(kEscapes[c].text.data(), kEscapes[c].size, out);
      ++p;
    } else {
      *out++ = static_cast<char>(c);
      ++p;
    }
  }
  *out++ = '"';
  return out;
}

char* write_integer(std::int64_t value, char* out) noexcept {
  // The longest value, -9223372036854775808, has 20 characters, so the conversion always fits and
  // its error code is not needed.
  return std::to_chars(out, out + 20, value).ptr;
}

template <std::size_t N>
char* write_literal(const char (&text)[N], char* out) noexcept {
  // N counts the closing zero byte, which must not reach the JSON.
  return std::copy_n(text, N - 1, out);
}

std::unexpected<AuthError> not_utf8(std::string_view claim) {
  return std::unexpected(AuthError("claim `" + std::string(claim) + "` is not valid UTF-8"));
}

}  // namespace

ClaimsView view_of(const AuthClaims& claims) noexcept {
  ClaimsView view{claims.sub, claims.email, claims.role, claims.tenant_id, claims.iat, claims.exp, {}};
  if (claims.hardware_lock) view.hardware_lock = *claims.hardware_lock;
  return view;
}

std::size_t claims_json_capacity(const ClaimsView& claims) noexcept {
  // Braces, keys, colons, commas, quotes and null; two 20-character integers.
  constexpr std::size_t kFixed = 81 + 2 * 20 + 2;
  constexpr std::size_t kWorstEscape = 6;
  return kFixed + kWorstEscape * (claims.sub.size() + claims.email.size() + claims.role.size() +
                                  claims.tenant_id.size() +
                                  (claims.hardware_lock ? claims.hardware_lock->size() : 0));
}

std::expected<char*, AuthError> write_claims_json(const ClaimsView& claims, char* out) {
  out = write_literal(R"({"sub":)", out);
  // On failure the assignment replaces `out` with null, so the function has to return at once;
  // what was written before stays in the buffer.
  if (!(out = write_string(claims.sub, out))) return not_utf8("sub");
  out = write_literal(R"(,"email":)", out);
  if (!(out = write_string(claims.email, out))) return not_utf8("email");
  out = write_literal(R"(,"role":)", out);
  if (!(out = write_string(claims.role, out))) return not_utf8("role");
  out = write_literal(R"(,"tenant_id":)", out);
  if (!(out = write_string(claims.tenant_id, out))) return not_utf8("tenant_id");
  out = write_literal(R"(,"iat":)", out);
  out = write_integer(claims.iat, out);
  out = write_literal(R"(,"exp":)", out);
  out = write_integer(claims.exp, out);
  out = write_literal(R"(,"hardware_lock":)", out);
  if (!claims.hardware_lock) {
    out = write_literal("null", out);
  } else if (!(out = write_string(*claims.hardware_lock, out))) {
    return not_utf8("hardware_lock");
  }
  *out++ = '}';
  return out;
}

std::expected<void, AuthError> append_claims_json(const ClaimsView& claims, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + claims_json_capacity(claims));
  // The pointer is taken after the resize, which may have moved the text.
  const auto end = write_claims_json(claims, out.data() + start);
  if (!end) {
    out.resize(start);
    return std::unexpected(end.error());
  }
  // Drops the unused worst-case room. The difference counts from the front of `out`, so it
  // includes the text that was there before.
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
