#include "jwt/jws_header_reader.hpp"

#include <utility>

#include "jwt/strict_json.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "text/ascii_case.hpp"

namespace quorvane::auth::detail {

namespace {

constexpr std::string_view kHeaderName = "the token header";
constexpr std::string_view kCritRefused =
    "has \"crit\": it names extensions that must be understood, and none is understood here";
constexpr std::string_view kAlgNotText = "has an \"alg\" that is not a text";
constexpr std::string_view kTypNotText = "has a \"typ\" that is not a text";
constexpr std::string_view kKidNotText = "has a \"kid\" that is not a text";
// Names the header itself, because it becomes an error directly; the texts above lack a subject
// and go through the reader, which is given kHeaderName.
constexpr std::string_view kNoAlg = "the token header has no \"alg\"";

struct HeaderMembers {
  enum : int { kAlg, kTyp, kKid, kRefused = 30 };
  static constexpr bool kKeepsOthers = false;
  JwsHeader header;
  // Needed beside header.alg, whose default kOther is also what an unsupported name gives.
  bool has_alg = false;

  int member(std::string_view key) const noexcept {
    if (key == "alg") return kAlg;
    if (key == "typ") return kTyp;
    if (key == "kid") return kKid;
    if (key == "crit") return kRefused;
    return kUnknown;
  }
  std::string refusal(std::string_view) const { return std::string(kCritRefused); }
  std::string wrong_type(int member) const {
    return std::string(member == kAlg ? kAlgNotText : member == kTyp ? kTypNotText : kKidNotText);
  }
  bool text(int member, std::string_view value) {
    using Typ = JwsHeader::Typ;
    switch (member) {
      case kAlg:
        has_alg = true;
        header.alg = algorithm_named(value);
        header.alg_none = equal_ignoring_ascii_case(value, "none");
        return true;
      case kTyp:
        header.typ = jws_typ_is(value, "jwt") || jws_typ_is(value, "at+jwt") ? Typ::kAccess
                     : jws_typ_is(value, "refresh+jwt")                      ? Typ::kRefresh
                                                                             : Typ::kOther;
        return true;
      default: header.kid.emplace(value); return true;
    }
  }
  bool number(int, std::string_view) const noexcept { return false; }
  bool other(int) const noexcept { return false; }
  bool array(int) const noexcept { return false; }
  bool array_text(int, std::string_view) const noexcept { return false; }
  bool array_other(int) const noexcept { return false; }
};

}  // namespace

std::expected<JwsHeader, AuthError> read_jws_header(std::string_view json) {
  HeaderMembers members;
  // The copy gives the reader a writable buffer that ends in a NUL, neither of which a string_view
  // promises.
  std::string text(json);
  if (auto read = read_strict_json(text.data(), text.size(), members, kHeaderName, nullptr); !read)
    return std::unexpected(std::move(read.error()));
  // Can only be asked once the whole object is read, since members come in any order.
  if (!members.has_alg) return std::unexpected(AuthError(kNoAlg));
  // The move is written out because a member of a local is not moved from implicitly; without it
  // the kid would be copied.
  return std::move(members.header);
}

}  // namespace quorvane::auth::detail

namespace quorvane::auth {

bool jws_typ_is(std::string_view typ, std::string_view subtype) noexcept {
  constexpr std::string_view kApplication = "application/";
  if (typ.find('/') != std::string_view::npos) {
    if (typ.size() < kApplication.size() ||
        !detail::equal_ignoring_ascii_case(typ.substr(0, kApplication.size()), kApplication))
      return false;
    typ.remove_prefix(kApplication.size());
  }
  return detail::equal_ignoring_ascii_case(typ, subtype);
}

}  // namespace quorvane::auth
