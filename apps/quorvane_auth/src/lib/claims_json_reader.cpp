#include "claims_json_reader.hpp"

#include <rapidjson/allocators.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "claims_model.hpp"
#include "plain_text.hpp"

namespace quorvane::auth::detail {

namespace {

using rapidjson::SizeType;

// A read-only stream over bytes that may hold NUL. The reader takes '\0' as
// the end of input; a NUL inside the bytes therefore stops it where it
// stands, which it reports as a syntax error there.
class ByteStream {
 public:
  using Ch = char;

  explicit ByteStream(std::string_view bytes) noexcept
      : begin_(bytes.data()), current_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  Ch Peek() const noexcept { return current_ != end_ ? *current_ : '\0'; }
  Ch Take() noexcept { return current_ != end_ ? *current_++ : '\0'; }
  std::size_t Tell() const noexcept { return static_cast<std::size_t>(current_ - begin_); }

  // Writing is only for in-place parsing, which is not used.
  Ch* PutBegin() noexcept { return nullptr; }
  void Put(Ch) noexcept {}
  void Flush() noexcept {}
  std::size_t PutEnd(Ch*) noexcept { return 0; }

 private:
  const char* begin_;
  const char* current_;
  const char* end_;
};

// The claim a member belongs to, by its key; none for other keys.
constexpr auto kNoClaim = static_cast<Claim>(kClaimCount);

std::string_view name_of(Claim claim) { return info(claim).name; }

Claim claim_named(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kClaimCount; ++i)
    if (kClaims[i].name == key) return static_cast<Claim>(i);
  return kNoClaim;
}

unsigned bit_of(Claim claim) noexcept { return 1u << static_cast<unsigned>(claim); }

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number as the claims see it: a signed 64-bit integer, an integer only the
// unsigned 64-bit range holds, or anything else (fraction, exponent, -0, or
// an integer beyond both ranges), which counts as floating point.
struct Number {
  enum class Kind : std::uint8_t { signed_integer, unsigned_integer, floating_point } kind;
  std::int64_t signed_value = 0;
};

Number classify(std::string_view text) noexcept {
  using Kind = Number::Kind;
  if (text.find_first_of(".eE") != std::string_view::npos) return {Kind::floating_point};
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  std::uint64_t magnitude = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec != std::errc{})
    return {Kind::floating_point};
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return {Kind::unsigned_integer};
    return {Kind::signed_integer, static_cast<std::int64_t>(magnitude)};
  }
  if (magnitude == 0 || magnitude > kMax + 1) return {Kind::floating_point};
  return {Kind::signed_integer, static_cast<std::int64_t>(0 - magnitude)};
}

// Shortest digits that read back as `value`, written out in full without
// an exponent and always with a decimal point: 1e3 is "1000.0", 2^64 is
// "18446744073709552000.0".
std::string float_text(double value) {
  std::array<char, 32> buffer;
  const auto [last, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(last - buffer.data()));
  const std::size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;  // the significant digits, without sign or point
  for (const char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  // The point goes after the first digit, moved by the exponent.
  const int point = exponent + 1;
  std::string text = negative ? "-" : "";
  if (point <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point)) + "." +
            digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

// A string as an error message quotes it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >> 4) out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Decoding "\uDC00" on its own yields the UTF-8 form of a lone surrogate,
// which is not UTF-8 at all: ED followed by A0..BF.
bool holds_surrogate(std::string_view text) noexcept {
  for (std::size_t i = text.find('\xED'); i != std::string_view::npos; i = text.find('\xED', i + 1))
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return true;
  return false;
}

// Maps reader events straight into AuthClaims. Every check that the claims
// make of the document happens here, as soon as the event that decides it
// arrives; returning false stops the reader, with the failure kept here.
class ClaimsHandler {
 public:
  explicit ClaimsHandler(const ByteStream& stream) noexcept : stream_(stream) {}

  bool Null() { return value(Found{Found::Kind::null, {}}, scalar_end()); }
  bool Bool(bool b) { return value(Found{Found::Kind::boolean, b ? "true" : "false"}, scalar_end()); }
  bool RawNumber(const char* text, SizeType length, bool) {
    return value(Found{Found::Kind::number, {text, length}}, scalar_end());
  }
  bool String(const char* text, SizeType length, bool) {
    return value(Found{Found::Kind::string, {text, length}}, scalar_end());
  }
  bool StartObject() { return open(Found{Found::Kind::map, {}}); }
  bool StartArray() { return open(Found{Found::Kind::sequence, {}}); }

  bool Key(const char* text, SizeType length, bool) {
    if (depth_ != 1) return true;  // inside a skipped value
    current_ = claim_named({text, length});
    if (current_ == kNoClaim) return true;
    if (seen_ & bit_of(current_))
      return fail("duplicate field `" + std::string(name_of(current_)) + "`", scalar_end());
    seen_ |= bit_of(current_);
    return true;
  }

  bool EndObject(SizeType) {
    if (--depth_ != 0) return true;
    for (std::size_t i = 0; i < kClaimCount; ++i) {
      const auto claim = static_cast<Claim>(i);
      if (info(claim).kind != ClaimKind::optional_text && !(seen_ & bit_of(claim)))
        return fail("missing field `" + std::string(name_of(claim)) + "`", bracket_end());
    }
    return true;
  }

  bool EndArray(SizeType) {
    if (--depth_ != 0) return true;
    // A value for every claim ends the reading at the last one; fewer end here.
    return fail("invalid length " + std::to_string(elements_) + ", expected struct AuthClaims with " +
                    std::to_string(kClaimCount) + " elements",
                bracket_end());
  }

  // Numbers arrive as RawNumber only; these complete the handler interface.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  struct Failure {
    std::string message;
    std::size_t consumed;  // bytes read up to and including the one at fault
  };

  [[nodiscard]] const std::optional<Failure>& failure() const noexcept { return failure_; }
  [[nodiscard]] bool array_complete() const noexcept { return array_complete_; }
  [[nodiscard]] AuthClaims& claims() noexcept { return claims_; }

 private:
  // What the document holds where a value is expected.
  struct Found {
    enum class Kind : std::uint8_t { null, boolean, number, string, map, sequence } kind;
    std::string_view text;
  };

  // Scalars are reported after their last byte is read, brackets before.
  std::size_t scalar_end() const noexcept { return stream_.Tell(); }
  std::size_t bracket_end() const noexcept { return stream_.Tell() + 1; }

  bool fail(std::string message, std::size_t consumed) {
    failure_ = Failure{std::move(message), consumed};
    return false;
  }

  bool open(Found found) {
    const bool keep_going = value(found, bracket_end());
    ++depth_;
    return keep_going;
  }

  // Routes a value to the claim it belongs to, if any.
  bool value(const Found& found, std::size_t consumed) {
    if (depth_ == 0) {
      if (found.kind == Found::Kind::map || found.kind == Found::Kind::sequence) {
        in_array_ = found.kind == Found::Kind::sequence;
        return true;
      }
      return invalid_type(found, "struct AuthClaims", consumed);
    }
    if (depth_ > 1) return true;  // inside a skipped value
    if (!in_array_) return current_ == kNoClaim || assign(current_, found, consumed);
    if (!assign(static_cast<Claim>(elements_), found, consumed)) return false;
    if (++elements_ < kClaimCount) return true;
    array_complete_ = true;  // the caller reads what follows the last value
    return false;
  }

  bool assign(Claim claim, const Found& found, std::size_t consumed) {
    switch (claim) {
#define QUORVANE_ASSIGN_CLAIM(kind, name) \
  case Claim::name: return assign_value(claims_.name, found, consumed);
      QUORVANE_AUTH_CLAIMS(QUORVANE_ASSIGN_CLAIM)
#undef QUORVANE_ASSIGN_CLAIM
    }
    return false;
  }

  bool assign_value(claim_type::text& target, const Found& found, std::size_t consumed) {
    return assign_text(target, found, consumed);
  }
  bool assign_value(claim_type::integer& target, const Found& found, std::size_t consumed) {
    return assign_integer(target, found, consumed);
  }
  bool assign_value(claim_type::optional_text& target, const Found& found, std::size_t consumed) {
    if (found.kind == Found::Kind::null) {
      target.reset();
      return true;
    }
    return assign_text(target.emplace(), found, consumed);
  }

  bool assign_text(std::string& target, const Found& found, std::size_t consumed) {
    if (found.kind != Found::Kind::string) return invalid_type(found, "a string", consumed);
    if (holds_surrogate(found.text)) return fail("invalid unicode code point", consumed);
    target.assign(found.text);
    return true;
  }

  bool assign_integer(std::int64_t& target, const Found& found, std::size_t consumed) {
    if (found.kind != Found::Kind::number) return invalid_type(found, "i64", consumed);
    const Number number = classify(found.text);
    switch (number.kind) {
      case Number::Kind::signed_integer:
        target = number.signed_value;
        return true;
      case Number::Kind::unsigned_integer:
        return fail("invalid value: integer `" + std::string(found.text) + "`, expected i64", consumed);
      case Number::Kind::floating_point:
        return invalid_type(found, "i64", consumed);
    }
    return false;
  }

  bool invalid_type(const Found& found, std::string_view expected, std::size_t consumed) {
    std::string unexpected;
    switch (found.kind) {
      case Found::Kind::null: unexpected = "null"; break;
      case Found::Kind::boolean: unexpected = "boolean `" + std::string(found.text) + "`"; break;
      case Found::Kind::string: unexpected = "string " + quoted(found.text); break;
      case Found::Kind::map: unexpected = "map"; break;
      case Found::Kind::sequence: unexpected = "sequence"; break;
      case Found::Kind::number:
        if (classify(found.text).kind != Number::Kind::floating_point) {
          unexpected = "integer `" + std::string(found.text) + "`";
          break;
        }
        // The text is NUL-terminated: the reader copies numbers out.
        const double value = std::strtod(found.text.data(), nullptr);
        if (std::isinf(value)) return fail("number out of range", consumed);
        unexpected = "floating point `" + float_text(value) + "`";
        break;
    }
    return fail("invalid type: " + unexpected + ", expected " + std::string(expected), consumed);
  }

  const ByteStream& stream_;
  AuthClaims claims_;
  std::size_t depth_ = 0;        // containers open around the next event
  bool in_array_ = false;        // the document is the array of claim values
  Claim current_ = kNoClaim;     // claim the next member value belongs to
  unsigned seen_ = 0;            // claims met so far, one bit each
  std::size_t elements_ = 0;     // values of the array read so far
  bool array_complete_ = false;
  std::optional<Failure> failure_;
};

std::size_t skip_space(std::string_view json, std::size_t at) noexcept {
  while (at < json.size() && is_json_space(json[at])) ++at;
  return at;
}

AuthError positioned(std::string_view description, std::string_view json, std::size_t consumed) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < consumed && i < json.size(); ++i) {
    if (json[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return AuthError(std::string(description) + " at line " + std::to_string(line) + " column " +
                   std::to_string(column));
}

// Describes a syntax error of the reader at `offset`, the byte it stopped at.
std::string_view describe(rapidjson::ParseErrorCode code, std::string_view json, std::size_t offset) {
  using namespace rapidjson;
  const bool at_end = offset >= json.size();
  const char c = at_end ? '\0' : json[offset];
  switch (code) {
    case kParseErrorDocumentEmpty: return "EOF while parsing a value";
    case kParseErrorValueInvalid:
      if (at_end) return "EOF while parsing a value";
      return c == ']' ? "trailing comma" : "expected value";
    case kParseErrorObjectMissName:
      if (at_end) return "EOF while parsing an object";
      return c == '}' ? "trailing comma" : "key must be a string";
    case kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringEscapeInvalid:
      if (static_cast<unsigned char>(c) < 0x20)
        return "control character (\\u0000-\\u001F) found while parsing a string";
      return "invalid escape";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "lone leading surrogate in hex escape";
    case kParseErrorStringMissQuotationMark: return "EOF while parsing a string";
    case kParseErrorStringInvalidEncoding: return "invalid unicode code point";
    case kParseErrorNumberTooBig: return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: return "invalid number";
    default: return "expected value";
  }
}

// Reads the exact layout that issuing writes, with ASCII texts that need no
// escapes and plain integers, which is what nearly every token carries. Any other
// document, valid or not, is left to the general reader, which gives the same
// claims for everything this accepts.
class IssuedLayout {
 public:
  explicit IssuedLayout(std::string_view json) noexcept
      : at_(json.data()), end_(json.data() + json.size()) {}

  bool read(AuthClaims& claims) {
#define QUORVANE_READ_CLAIM(kind, name) \
  separator(Claim::name) && literal("\"" #name "\":") && value(claims.name) &&
    return QUORVANE_AUTH_CLAIMS(QUORVANE_READ_CLAIM) literal("}") && at_ == end_;
#undef QUORVANE_READ_CLAIM
  }

 private:
  bool separator(Claim claim) noexcept {
    if (at_ == end_ || *at_ != (claim == Claim{} ? '{' : ',')) return false;
    ++at_;
    return true;
  }

  bool value(claim_type::text& out) { return text(out); }
  bool value(claim_type::integer& out) noexcept { return integer(out); }
  // Issuing writes no optional claim, so only its absence takes this path.
  bool value(claim_type::optional_text& out) noexcept {
    out.reset();
    return literal("null");
  }

  template <std::size_t N>
  bool literal(const char (&expected)[N]) noexcept {
    constexpr std::size_t kSize = N - 1;
    if (static_cast<std::size_t>(end_ - at_) < kSize || std::memcmp(at_, expected, kSize) != 0)
      return false;
    at_ += kSize;
    return true;
  }

  bool text(std::string& out) {
    if (at_ == end_ || *at_ != '"') return false;
    const char* const start = ++at_;
    at_ = find_not_plain(at_, end_);
    if (at_ == end_ || *at_ != '"') return false;
    out.assign(start, at_++);
    return true;
  }

  // Up to 18 digits always fit in 64 bits; longer numbers take the long way.
  bool integer(std::int64_t& out) noexcept {
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    const char* const first = at_;
    std::int64_t value = 0;
    if (end_ - at_ >= 8 && all_digits(swar::load(at_))) {
      value = static_cast<std::int64_t>(eight_digits(at_));
      at_ += 8;
    }
    const auto is_digit = [this] { return at_ != end_ && static_cast<unsigned char>(*at_ - '0') < 10; };
    while (at_ - first < 18 && is_digit()) value = value * 10 + (*at_++ - '0');
    const auto count = at_ - first;
    if (count == 0 || is_digit() || (*first == '0' && (count > 1 || negative))) return false;
    out = negative ? -value : value;
    return true;
  }

  static bool all_digits(std::uint64_t x) noexcept {
    // Every byte from '0' to '9': neither below '0' nor above '9'.
    return ((x - swar::kOnes * '0') | (x + swar::kOnes * (0x7F - '9'))) & swar::kHighs ? false : true;
  }

  // The value of eight decimal digits, combined in pairs, then fours, then
  // all eight, without a chain of multiplications per digit.
  static std::uint64_t eight_digits(const char* p) noexcept {
    std::uint64_t v = swar::load(p) - swar::kOnes * '0';  // first digit in the low byte
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >> 32;
    return v;
  }

  const char* at_;
  const char* end_;
};

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseValidateEncodingFlag;

}  // namespace

std::expected<AuthClaims, AuthError> read_claims_json(std::string_view json) {
  if (std::expected<AuthClaims, AuthError> claims; IssuedLayout(json).read(*claims)) return claims;

  // The reader's scratch space starts on the stack; only large or deeply
  // nested documents make it reach for the heap.
  alignas(std::max_align_t) char scratch[1024];
  rapidjson::MemoryPoolAllocator<> allocator(scratch, sizeof scratch);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>>
      reader(&allocator, 256);

  ByteStream stream(json);
  ClaimsHandler handler(stream);
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);

  std::size_t end = stream.Tell();  // just past the document, once it is read
  if (handler.array_complete()) {
    // After the last value of the array form only its closing bracket may come.
    std::size_t at = skip_space(json, end);
    if (at == json.size()) return std::unexpected(positioned("EOF while parsing a list", json, at));
    if (json[at] == ',') {
      at = skip_space(json, at + 1);
      const bool bracket = at < json.size() && json[at] == ']';
      return std::unexpected(
          positioned(bracket ? "trailing comma" : "trailing characters", json, at + 1));
    }
    if (json[at] != ']') return std::unexpected(positioned("trailing characters", json, at + 1));
    end = at + 1;
  } else if (const auto& failure = handler.failure()) {
    return std::unexpected(positioned(failure->message, json, failure->consumed));
  } else if (result.IsError()) {
    const std::size_t offset = result.Offset();
    return std::unexpected(positioned(describe(result.Code(), json, offset), json, offset + 1));
  }

  const std::size_t rest = skip_space(json, end);
  if (rest != json.size()) return std::unexpected(positioned("trailing characters", json, rest + 1));
  return std::move(handler.claims());
}

}  // namespace quorvane::auth::detail
