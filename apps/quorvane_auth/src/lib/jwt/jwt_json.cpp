#include "jwt/jwt_json.hpp"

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
#include <limits>
#include <memory>

#include "legacy/issued_layout.hpp"
#include "text/json_number.hpp"
#include "text/json_string_writer.hpp"
#include "text/name_groups.hpp"
#include "quorvane_auth/jwt_engine.hpp"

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

  /// What is wrong with a number the parser found too large to read (its
  /// exponent beyond a double's), when it is the value of a member the
  /// policy knows; empty otherwise.
  [[nodiscard]] std::string number_too_large() const {
    const bool known = current_ != kUnknown && (depth() == 1 || (depth() == 2 && !in_object()));
    return known ? members_.wrong_type(current_) : std::string();
  }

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
    names_.add(key);
    return true;
  }
  bool EndObject(SizeType) {
    if (writer_) writer_->EndObject();
    if (const auto twice = names_.close()) return fail(duplicate(*twice));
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
    if (object) names_.open();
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
  // Per level of nesting: whether it is an object. For each object open,
  // the members it has named (those the policy knows are kept in seen_
  // instead), which are the document's own texts, parsed in place; a name
  // given twice is found when its object ends. Nothing is allocated unless
  // a document names members we do not know.
  std::size_t depth_ = 0;
  std::array<bool, kJwtMaxNesting> is_object_{};
  NameGroups names_;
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
  std::string number_problem;
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) number_problem = handler.number_too_large();
    problem = result.Code() == rapidjson::kParseErrorTermination ? std::string_view(handler.error())
              : !number_problem.empty()                           ? std::string_view(number_problem)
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
        header.typ = jws_typ_is(value, "jwt") || jws_typ_is(value, "at+jwt") ? Typ::kAccess
                     : jws_typ_is(value, "refresh+jwt")                         ? Typ::kRefresh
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
    // exp and iat down, nbf up: never a second of life the token was not given.
    const auto value = whole_seconds(text, member == kNbf);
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

namespace quorvane::auth {

bool jws_typ_is(std::string_view typ, std::string_view subtype) noexcept {
  constexpr std::string_view kApplication = "application/";
  if (typ.find('/') != std::string_view::npos) {
    if (typ.size() < kApplication.size() ||
        !detail::equal_ignoring_case(typ.substr(0, kApplication.size()), kApplication))
      return false;
    typ.remove_prefix(kApplication.size());
  }
  return detail::equal_ignoring_case(typ, subtype);
}

}  // namespace quorvane::auth
