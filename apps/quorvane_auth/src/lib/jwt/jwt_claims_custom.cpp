#include <string>

#include "jwt/strict_json.hpp"
#include "quorvane_auth/jwt_claims.hpp"
#include "quorvane_auth/jwt_engine.hpp"

namespace quorvane::auth {

namespace {

// The most text read for custom claims at all: sixteen times what they may
// take once compact, room enough for any layout of them.
constexpr std::size_t kLongestCustomClaimsText = 16 * kJwtMaxCustomClaimsBytes;

// After the name of the text.
constexpr std::string_view kEmptyName = "names a member with an empty name";
constexpr std::string_view kControlInName = "names a member whose name holds a control character";
constexpr std::string_view kReservedFirst = "names \"";
constexpr std::string_view kReservedLast = "\", a claim the program writes itself";
constexpr std::string_view kTooLongText =
    "is longer than 65536 bytes, far more than the 4096 bytes of compact JSON custom claims may take";
constexpr std::string_view kTooLongFirst = "is ";
constexpr std::string_view kTooLongLast = " bytes as compact JSON, more than the 4096 custom claims may take";

// C0 controls, DEL, and C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool holds_control(std::string_view name) noexcept {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Every member is one of the caller's own, kept as it is read; the
// program's claims and names no claim should have are refused.
struct CustomMembers {
  static constexpr int kRefused = 30;
  static constexpr bool kKeepsOthers = true;
  std::string (*reserved)(std::string_view name) = nullptr;
  std::string kept;
  std::size_t count = 0;

  int member(std::string_view key) noexcept {
    ++count;
    if (key.empty() || holds_control(key) || is_reserved_claim(key)) return kRefused;
    return detail::kUnknown;
  }
  std::string refusal(std::string_view key) const {
    if (key.empty()) return std::string(kEmptyName);
    if (holds_control(key)) return std::string(kControlInName);
    if (reserved != nullptr) return reserved(key);
    return std::string(kReservedFirst).append(key).append(kReservedLast);
  }
  std::string wrong_type(int) const { return {}; }
  bool text(int, std::string_view) const noexcept { return false; }
  bool number(int, std::string_view) const noexcept { return false; }
  bool other(int) const noexcept { return false; }
  bool array(int) const noexcept { return false; }
  bool array_text(int, std::string_view) const noexcept { return false; }
  bool array_other(int) const noexcept { return false; }
  void keep_others(std::string_view json) { kept.assign(json); }
};

std::unexpected<JwtError> refused(std::string_view what, std::string_view problem) {
  return std::unexpected(JwtError(JwtErrorCode::kInput, std::string(what).append(" ").append(problem)));
}

}  // namespace

std::expected<JwtCustomClaims, JwtError> read_custom_claims(std::string_view json, std::string_view what,
                                                            std::string (*reserved)(std::string_view name)) {
  if (json.size() > kLongestCustomClaimsText) return refused(what, kTooLongText);
  std::string text;
  text.reserve(json.size() + 1);
  text.assign(json);
  CustomMembers members;
  members.reserved = reserved;
  if (auto read = detail::read_strict_json(text.data(), text.size(), members, what, nullptr); !read)
    return std::unexpected(JwtError(JwtErrorCode::kInput, std::move(read.error())));
  JwtCustomClaims claims{members.kept.empty() ? std::string("{}") : std::move(members.kept), members.count};
  if (claims.json.size() > kJwtMaxCustomClaimsBytes)
    return refused(what, std::string(kTooLongFirst).append(std::to_string(claims.json.size())).append(kTooLongLast));
  return claims;
}

}  // namespace quorvane::auth
