#include "jwt_json.hpp"

// Not RAPIDJSON_SSE2: its string scan reads whole aligned 16-byte blocks,
// past the end of the text (harmless to the processor, not to a checked
// build, and not to the promise that nothing past the token is read).
#include <rapidjson/allocators.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "issued_layout.hpp"
#include "json_number.hpp"
#include "json_string_writer.hpp"

namespace quorvane::auth::detail {

namespace {

using rapidjson::SizeType;

// The parser is not asked to check encodings: every text it hands over,
// escapes resolved (where a lone "\udc00" would make one that is not UTF-8),
// is checked here instead, most of them eight ASCII bytes at a time.
bool utf8_text(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t size = text.size();
  for (; size >= 8; p += 8, size -= 8)
    if ((swar::load(p) & swar::kHighs) != 0) return is_valid_utf8({p, size});
  for (; size > 0; ++p, --size)
    if (static_cast<unsigned char>(*p) >= 0x80) return is_valid_utf8({p, size});
  return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A JSON number as the claims take it: an integer within 64 bits, or not.
std::optional<std::int64_t> integer_of(std::string_view number) noexcept {
  for (const char c : number)
    if (c == '.' || c == 'e' || c == 'E') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// What the members of the document's one object are to their reader. Each
// reader numbers the members it knows from 0 and says kUnknown otherwise.
constexpr int kUnknown = -1;

// Walks a document through RapidJSON's SAX interface, keeping the rules every
// reader here shares: the document is an object, no object names a member
// twice, nesting stops at kJwtMaxNesting. Top-level members the `Members`
// policy knows are handed to it with their values; everything else is only
// checked. With a writer, the document is also written out compact.
template <class Members>
class StrictHandler {
 public:
  using Ch = char;

  StrictHandler(Members& members, rapidjson::Writer<rapidjson::StringBuffer>* writer)
      : members_(members), writer_(writer) {}

  [[nodiscard]] const std::string& error() const noexcept { return error_; }

  bool StartObject() {
    if (inside_known_member()) return fail(members_.wrong_type(current_));
    if (!enter(true)) return false;
    if (writer_) writer_->StartObject();
    return true;
  }
  bool Key(const Ch* text, SizeType length, bool) {
    const std::string_view key(text, length);
    if (!utf8_text(key)) return fail("is not valid UTF-8");
    if (writer_) writer_->Key(text, length);
    if (depth() == 1) {
      current_ = members_.member(key);
      if (current_ == Members::kRefused) return fail(members_.refusal(key));
      if (current_ != kUnknown) {
        const auto bit = std::uint32_t{1} << current_;
        if ((seen_ & bit) != 0) return fail(duplicate(key));
        seen_ |= bit;
        return true;
      }
    }
    auto& keys = keys_[depth() - 1];
    if (std::ranges::find(keys, key) != keys.end()) return fail(duplicate(key));
    keys.emplace_back(key);
    return true;
  }
  bool EndObject(SizeType) {
    if (writer_) writer_->EndObject();
    leave();
    return true;
  }
  bool StartArray() {
    if (depth() == 0) return fail("is not a JSON object");
    if (depth() == 1 && current_ != kUnknown && !members_.array(current_))
      return fail(members_.wrong_type(current_));
    if (depth() == 2 && inside_known_member()) return fail(members_.wrong_type(current_));
    if (!enter(false)) return false;
    if (writer_) writer_->StartArray();
    return true;
  }
  bool EndArray(SizeType) {
    if (writer_) writer_->EndArray();
    leave();
    return true;
  }
  bool String(const Ch* text, SizeType length, bool) {
    const std::string_view value(text, length);
    if (!utf8_text(value)) return fail("is not valid UTF-8");
    if (writer_) writer_->String(text, length);
    return scalar([&](int member) { return members_.text(member, value); },
                  [&](int member) { return members_.array_text(member, value); });
  }
  bool RawNumber(const Ch* text, SizeType length, bool) {
    const std::string_view number(text, length);
    if (writer_) writer_->RawValue(text, length, rapidjson::kNumberType);
    return scalar([&](int member) { return members_.number(member, number); },
                  [&](int member) { return members_.array_other(member); });
  }
  bool Null() { return other([](auto& w) { w.Null(); }); }
  bool Bool(bool value) { return other([value](auto& w) { w.Bool(value); }); }
  // Numbers come as their text (kParseNumbersAsStringsFlag); these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

 private:
  [[nodiscard]] std::size_t depth() const noexcept { return depth_; }
  [[nodiscard]] bool in_object() const noexcept { return is_object_[depth_ - 1]; }

  // Whether a container starting now would be the value of a member the
  // policy knows, or an element of its array: none of those may be one.
  [[nodiscard]] bool inside_known_member() const noexcept {
    if (current_ == kUnknown) return false;
    return depth() == 1 || (depth() == 2 && !in_object());
  }

  bool enter(bool object) {
    if (depth() == 0 && !object) return fail("is not a JSON object");
    if (depth() >= kJwtMaxNesting) return fail("is nested too deeply");
    is_object_[depth_] = object;
    keys_[depth_].clear();
    ++depth_;
    return true;
  }
  void leave() noexcept { --depth_; }

  // A value that is not a container, at the top level, in a top-level
  // member's array, or deeper.
  template <class AtTop, class InArray>
  bool scalar(AtTop at_top, InArray in_array) {
    if (depth() == 0) return fail("is not a JSON object");
    if (depth() == 1 && current_ != kUnknown) {
      if (!at_top(current_)) return fail(members_.wrong_type(current_));
    } else if (depth() == 2 && !in_object() && current_ != kUnknown) {
      if (!in_array(current_)) return fail(members_.wrong_type(current_));
    }
    return true;
  }

  template <class Write>
  bool other(Write write) {
    if (writer_) write(*writer_);
    return scalar([&](int member) { return members_.other(member); },
                  [&](int member) { return members_.array_other(member); });
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  static std::string duplicate(std::string_view key) {
    std::string message = "names a member twice";
    if (is_plain_json_text(key) && key.size() <= 32) message += std::string(": \"").append(key) += '"';
    return message;
  }

  Members& members_;
  rapidjson::Writer<rapidjson::StringBuffer>* writer_;
  // Per level of nesting: whether it is an object, and the members it has
  // named so far (those the policy knows are kept in seen_ instead). Fixed
  // arrays: no allocation unless a document names members we do not know.
  std::size_t depth_ = 0;
  std::array<bool, kJwtMaxNesting> is_object_{};
  std::array<std::vector<std::string>, kJwtMaxNesting> keys_{};
  int current_ = kUnknown;
  std::uint32_t seen_ = 0;
  std::string error_;
};

std::string_view describe(rapidjson::ParseErrorCode code) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty: return "is empty";
    case kParseErrorDocumentRootNotSingular: return "has more after its JSON value";
    case kParseErrorStringInvalidEncoding: return "is not valid UTF-8";
    case kParseErrorStringUnicodeSurrogateInvalid:
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringEscapeInvalid: return "has an invalid escape";
    default: return "is not valid JSON";
  }
}

// Reads the `size` bytes at `json` with the members policy, in place: texts
// are unescaped where they stand, so json[size] must be writable too. `what`
// names the document in errors.
template <class Members>
std::expected<void, AuthError> read_json(char* json, std::size_t size, Members& members, std::string_view what,
                                         std::string* compact) {
  json[size] = '\0';  // where the parser stops; one before it means a NUL among the bytes
  // The parser's stack lives here, for documents of ordinary size.
  alignas(std::max_align_t) std::array<char, 1024> scratch;
  rapidjson::MemoryPoolAllocator<> allocator(scratch.data(), scratch.size());
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(
      &allocator, 256);

  // Made only when asked for: each allocates as it is made.
  std::optional<rapidjson::StringBuffer> buffer;
  std::optional<rapidjson::Writer<rapidjson::StringBuffer>> writer;
  if (compact) writer.emplace(buffer.emplace());
  StrictHandler<Members> handler(members, writer ? &*writer : nullptr);
  rapidjson::InsituStringStream stream(json);
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const auto result = reader.Parse<kFlags>(stream, handler);
  std::string_view problem;
  if (result.IsError()) {
    problem = result.Code() == rapidjson::kParseErrorTermination ? std::string_view(handler.error())
                                                                 : describe(result.Code());
  } else if (stream.Tell() != size) {
    problem = "has more after its JSON value";  // a NUL, which the parser took for the end
  }
  if (!problem.empty()) return std::unexpected(AuthError(std::string(what).append(" ").append(problem)));
  if (compact) compact->assign(buffer->GetString(), buffer->GetSize());
  return {};
}

struct HeaderMembers {
  enum : int { kAlg, kTyp, kKid, kRefused = 30 };
  JwsHeader header;
  bool has_alg = false;

  int member(std::string_view key) const noexcept {
    if (key == "alg") return kAlg;
    if (key == "typ") return kTyp;
    if (key == "kid") return kKid;
    if (key == "crit") return kRefused;
    return kUnknown;
  }
  std::string refusal(std::string_view) const {
    return "has \"crit\": it names extensions that must be understood, and none is understood here";
  }
  std::string wrong_type(int member) const {
    return member == kAlg ? "has an \"alg\" that is not a text"
           : member == kTyp ? "has a \"typ\" that is not a text"
                            : "has a \"kid\" that is not a text";
  }
  bool text(int member, std::string_view value) {
    using Alg = JwsHeader::Alg;
    using Typ = JwsHeader::Typ;
    switch (member) {
      case kAlg:
        has_alg = true;
        header.alg = value == "EdDSA"                       ? Alg::kEdDSA
                     : value == "HS256"                     ? Alg::kHS256
                     : equal_ignoring_case(value, "none")   ? Alg::kNone
                                                            : Alg::kOther;
        return true;
      case kTyp:
        header.typ = equal_ignoring_case(value, "JWT") || equal_ignoring_case(value, "at+jwt") ? Typ::kAccess
                     : equal_ignoring_case(value, "refresh+jwt")                                ? Typ::kRefresh
                                                                                                 : Typ::kOther;
        return true;
      default:
        header.kid.emplace(value);
        return true;
    }
  }
  bool number(int, std::string_view) const noexcept { return false; }
  bool other(int) const noexcept { return false; }
  bool array(int) const noexcept { return false; }
  bool array_text(int, std::string_view) const noexcept { return false; }
  bool array_other(int) const noexcept { return false; }
};

struct ClaimsMembers {
  enum : int { kSub, kEmail, kRole, kTenantId, kIss, kJti, kIat, kExp, kNbf, kAud, kAccessTtl, kRefused = 30 };
  static constexpr std::array<std::string_view, 11> kNames = {"sub", "email", "role", "tenant_id", "iss",       "jti",
                                                              "iat", "exp",   "nbf",  "aud",       "access_ttl"};
  JwtClaims claims;
  bool has_exp = false;

  int member(std::string_view key) const noexcept {
    // Every name but two has three letters: the first letter and the length
    // leave one name to compare.
    int candidate = kUnknown;
    switch (key.size()) {
      case 3:
        switch (key[0]) {
          case 's': candidate = kSub; break;
          case 'r': candidate = kRole; break;  // "role" has four: the comparison refuses it
          case 'i': candidate = key[1] == 's' ? kIss : kIat; break;
          case 'j': candidate = kJti; break;
          case 'e': candidate = kExp; break;
          case 'n': candidate = kNbf; break;
          case 'a': candidate = kAud; break;
          default: break;
        }
        break;
      case 4: candidate = kRole; break;
      case 5: candidate = kEmail; break;
      case 9: candidate = kTenantId; break;
      case 10: candidate = kAccessTtl; break;
      default: break;
    }
    return candidate != kUnknown && kNames[static_cast<std::size_t>(candidate)] == key ? candidate : kUnknown;
  }
  std::string refusal(std::string_view) const { return {}; }
  std::string wrong_type(int member) const {
    const std::string name(kNames[static_cast<std::size_t>(member)]);
    if (member == kAud) return "has an \"aud\" that is neither a text nor an array of texts";
    if (member >= kIat) return "has an \"" + name + "\" that is not a whole number of seconds within 64 bits";
    return "has a \"" + name + "\" that is not a text";
  }
  std::optional<std::string>* text_claim(int member) noexcept {
    switch (member) {
      case kSub: return &claims.sub;
      case kEmail: return &claims.email;
      case kRole: return &claims.role;
      case kTenantId: return &claims.tenant_id;
      case kIss: return &claims.iss;
      case kJti: return &claims.jti;
      default: return nullptr;
    }
  }
  bool text(int member, std::string_view value) {
    if (member == kAud) {
      claims.aud.emplace().emplace_back(value);
      return true;
    }
    auto* claim = text_claim(member);
    if (claim == nullptr) return false;
    claim->emplace(value);
    return true;
  }
  bool number(int member, std::string_view text) {
    if (member == kAccessTtl) {
      claims.access_ttl = integer_of(text);
      return claims.access_ttl.has_value();
    }
    if (member < kIat || member > kNbf) return false;
    const auto value = integer_of(text);
    if (!value) return false;
    if (member == kIat) claims.iat = *value;
    if (member == kNbf) claims.nbf = *value;
    if (member == kExp) {
      claims.exp = *value;
      has_exp = true;
    }
    return true;
  }
  bool other(int) const noexcept { return false; }
  bool array(int member) {
    if (member != kAud) return false;
    claims.aud.emplace();
    return true;
  }
  bool array_text(int member, std::string_view value) {
    if (member != kAud) return false;
    claims.aud->emplace_back(value);
    return true;
  }
  bool array_other(int) const noexcept { return false; }
};



template <std::size_t N>
char* write_literal(const char (&text)[N], char* out) noexcept {
  return std::copy_n(text, N - 1, out);
}

std::unexpected<AuthError> not_utf8(std::string_view claim) {
  return std::unexpected(AuthError("claim `" + std::string(claim) + "` is not valid UTF-8"));
}

}  // namespace

std::expected<JwsHeader, AuthError> read_jws_header(std::string_view json) {
  HeaderMembers members;
  std::string text(json);
  if (auto read = read_json(text.data(), text.size(), members, "the token header", nullptr); !read)
    return std::unexpected(std::move(read.error()));
  if (!members.has_alg) return std::unexpected(AuthError(std::string_view("the token header has no \"alg\"")));
  return std::move(members.header);
}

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
  if (auto read = read_json(json, size, members, "the token's claims set", keep_json ? &compact : nullptr); !read)
    return std::unexpected(std::move(read.error()));
  if (!members.has_exp) return std::unexpected(AuthError(std::string_view("the token's claims set has no expiry (\"exp\")")));
  members.claims.json = std::move(compact);
  return std::move(members.claims);
}

char* write_jwt_claims_again(std::string_view claims_json, const JwtClaimsMarks& marks, std::int64_t exp,
                             std::string_view jti, std::optional<std::int64_t> access_ttl, char* out) noexcept {
  out = std::copy_n(claims_json.data(), marks.exp, out);
  out = write_integer(exp, out);
  out = write_literal(R"(,"jti":")", out);
  out = std::copy(jti.begin(), jti.end(), out);
  *out++ = '"';
  if (access_ttl) {
    out = write_literal(R"(,"access_ttl":)", out);
    out = write_integer(*access_ttl, out);
  }
  return std::copy(claims_json.begin() + static_cast<std::ptrdiff_t>(marks.after_jti), claims_json.end(), out);
}

bool append_json_string(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + 2 + 6 * text.size());
  char* const end = write_json_string(text, out.data() + start);
  out.resize(end ? static_cast<std::size_t>(end - out.data()) : start);
  return end != nullptr;
}

std::size_t jwt_claims_capacity(const JwtClaimsView& claims) noexcept {
  // Braces, keys, colons, commas and quotes; two 20-character integers.
  constexpr std::size_t kFixed = 128 + 2 * kIntegerRoom;
  constexpr std::size_t kWorstEscape = 6;
  return kFixed + kWorstEscape * (claims.sub.size() + claims.email.size() + claims.role.size() +
                                  claims.tenant_id.size() + claims.jti.size() +
                                  (claims.iss ? claims.iss->size() : 0) + (claims.aud ? claims.aud->size() : 0));
}

std::expected<char*, AuthError> write_jwt_claims(const JwtClaimsView& claims, char* out, JwtClaimsMarks* marks) {
  char* const start = out;
  out = write_literal(R"({"sub":)", out);
  if (!(out = write_json_string(claims.sub, out))) return not_utf8("sub");
  out = write_literal(R"(,"email":)", out);
  if (!(out = write_json_string(claims.email, out))) return not_utf8("email");
  out = write_literal(R"(,"role":)", out);
  if (!(out = write_json_string(claims.role, out))) return not_utf8("role");
  out = write_literal(R"(,"tenant_id":)", out);
  if (!(out = write_json_string(claims.tenant_id, out))) return not_utf8("tenant_id");
  out = write_literal(R"(,"iat":)", out);
  out = write_integer(claims.iat, out);
  out = write_literal(R"(,"exp":)", out);
  if (marks) marks->exp = static_cast<std::size_t>(out - start);
  out = write_integer(claims.exp, out);
  out = write_literal(R"(,"jti":)", out);
  if (!(out = write_json_string(claims.jti, out))) return not_utf8("jti");
  if (marks) marks->after_jti = static_cast<std::size_t>(out - start);
  if (claims.iss) {
    out = write_literal(R"(,"iss":)", out);
    if (!(out = write_json_string(*claims.iss, out))) return not_utf8("iss");
  }
  if (claims.aud) {
    out = write_literal(R"(,"aud":)", out);
    if (!(out = write_json_string(*claims.aud, out))) return not_utf8("aud");
  }
  *out++ = '}';
  return out;
}

}  // namespace quorvane::auth::detail
