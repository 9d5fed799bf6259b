#include "claims_json_writer.hpp"

#include <array>
#include <charconv>
#include <cstddef>

namespace quorvane::auth::detail {

namespace {

// Length of the valid UTF-8 sequence that starts at `p` with a byte >= 0x80,
// or 0 if there is none (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, or cut short).
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const std::size_t available = static_cast<std::size_t>(end - p);
  const unsigned char lead = p[0];
  if (in(lead, 0xC2, 0xDF)) return available >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    if (available < 3) return 0;
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    if (available < 4) return 0;
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void append_escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(escape, sizeof escape);
    }
  }
}

// Writes `text` as a JSON string; false if it is not valid UTF-8.
bool append_string(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  out.push_back('"');
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
    } else if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(p, end);
      if (length == 0) return false;
      p += length;
    } else {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      append_escape(c, out);
      run = ++p;
    }
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  out.push_back('"');
  return true;
}

void append_integer(std::int64_t value, std::string& out) {
  std::array<char, 20> digits;
  const auto [last, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), last);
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

std::size_t claims_json_size_hint(const ClaimsView& claims) noexcept {
  // Punctuation, keys and two integers of up to 20 characters each.
  constexpr std::size_t kFixed = 81 + 2 * 20;
  return kFixed + claims.sub.size() + claims.email.size() + claims.role.size() +
         claims.tenant_id.size() + (claims.hardware_lock ? claims.hardware_lock->size() : 0);
}

std::expected<void, AuthError> append_claims_json(const ClaimsView& claims, std::string& out) {
  out.append(R"({"sub":)");
  if (!append_string(claims.sub, out)) return not_utf8("sub");
  out.append(R"(,"email":)");
  if (!append_string(claims.email, out)) return not_utf8("email");
  out.append(R"(,"role":)");
  if (!append_string(claims.role, out)) return not_utf8("role");
  out.append(R"(,"tenant_id":)");
  if (!append_string(claims.tenant_id, out)) return not_utf8("tenant_id");
  out.append(R"(,"iat":)");
  append_integer(claims.iat, out);
  out.append(R"(,"exp":)");
  append_integer(claims.exp, out);
  out.append(R"(,"hardware_lock":)");
  if (!claims.hardware_lock) {
    out.append("null}");
  } else {
    if (!append_string(*claims.hardware_lock, out)) return not_utf8("hardware_lock");
    out.push_back('}');
  }
  return {};
}

}  // namespace quorvane::auth::detail
