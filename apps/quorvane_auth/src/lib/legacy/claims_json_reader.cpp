#include "legacy/claims_json_reader.hpp"

#include <rapidjson/allocators.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/message_form.hpp"
#include "legacy/claims_json_errors.hpp"
#include "legacy/claims_model.hpp"
#include "legacy/issued_layout.hpp"
#include "text/json_number.hpp"

namespace quorvane::auth::detail {

namespace {

using namespace claims_messages;

using rapidjson::SizeType;

// A read-only stream over bytes that may hold NUL. The reader takes '\0' as
// the end of input; a NUL inside the bytes therefore stops it where it
// stands, which it reports as a syntax error there.
using ByteStream = rapidjson::MemoryStream;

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
class ClaimsHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ClaimsHandler> {
 public:
  explicit ClaimsHandler(const ByteStream& stream) noexcept : stream_(stream) {}

  // Numbers arrive as RawNumber only, so the callbacks left to this default
  // (Int, Uint, Int64, Uint64, Double) never run; should one, it stops the reader.
  bool Default() { return false; }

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
    if (seen_ & bit_of(current_)) return fail(filled(kDuplicateField, {name_of(current_)}), scalar_end());
    seen_ |= bit_of(current_);
    return true;
  }

  bool EndObject(SizeType) {
    if (--depth_ != 0) return true;
    for (std::size_t i = 0; i < kClaimCount; ++i) {
      const auto claim = static_cast<Claim>(i);
      if (info(claim).kind != ClaimKind::optional_text && !(seen_ & bit_of(claim)))
        return fail(filled(kMissingField, {name_of(claim)}), bracket_end());
    }
    return true;
  }

  bool EndArray(SizeType) {
    if (--depth_ != 0) return true;
    // A value for every claim ends the reading at the last one; fewer end here.
    return fail(filled(kInvalidLength, {std::to_string(elements_), std::to_string(kClaimCount)}), bracket_end());
  }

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

  bool fail(std::string_view message, std::size_t consumed) {
    failure_ = Failure{std::string(message), consumed};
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
      return invalid_type(found, kExpectedClaims, consumed);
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
    if (found.kind != Found::Kind::string) return invalid_type(found, kExpectedString, consumed);
    if (holds_surrogate(found.text)) return fail(kInvalidCodePoint, consumed);
    target.assign(found.text);
    return true;
  }

  bool assign_integer(std::int64_t& target, const Found& found, std::size_t consumed) {
    if (found.kind != Found::Kind::number) return invalid_type(found, kExpectedInteger, consumed);
    const Number number = classify_number(found.text);
    switch (number.kind) {
      case Number::Kind::signed_integer: target = number.signed_value; return true;
      case Number::Kind::unsigned_integer: return fail(filled(kUnsignedInteger, {found.text}), consumed);
      case Number::Kind::floating_point: return invalid_type(found, kExpectedInteger, consumed);
    }
    return false;
  }

  bool invalid_type(const Found& found, std::string_view expected, std::size_t consumed) {
    std::string unexpected;
    switch (found.kind) {
      case Found::Kind::null: unexpected = kFoundNull; break;
      case Found::Kind::boolean: unexpected = filled(kFoundBoolean, {found.text}); break;
      case Found::Kind::string: unexpected = filled(kFoundString, {quoted(found.text)}); break;
      case Found::Kind::map: unexpected = kFoundMap; break;
      case Found::Kind::sequence: unexpected = kFoundSequence; break;
      case Found::Kind::number:
        if (classify_number(found.text).kind != Number::Kind::floating_point) {
          unexpected = filled(kFoundInteger, {found.text});
          break;
        }
        // The text is NUL-terminated: the reader copies numbers out.
        // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): ends in a NUL, as said above
        const double value = std::strtod(found.text.data(), nullptr);
        if (std::isinf(value)) return fail(kNumberOutOfRange, consumed);
        unexpected = filled(kFoundFloat, {float_text(value)});
        break;
    }
    return fail(filled(kInvalidType, {unexpected, expected}), consumed);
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

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

}  // namespace

std::expected<AuthClaims, AuthError> read_claims_json(std::string_view json) {
  if (std::expected<AuthClaims, AuthError> claims; read_issued_layout(json, *claims)) return claims;

  // The reader's scratch space starts on the stack; only large or deeply
  // nested documents make it reach for the heap.
  alignas(std::max_align_t) char scratch[1024];
  rapidjson::MemoryPoolAllocator<> allocator(scratch, sizeof scratch);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(&allocator,
                                                                                                          256);

  ByteStream stream(json.data(), json.size());
  ClaimsHandler handler(stream);
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);

  std::size_t end = stream.Tell();  // just past the document, once it is read
  if (handler.array_complete()) {
    // After the last value of the array form only its closing bracket may come.
    std::size_t at = skip_space(json, end);
    if (at == json.size()) return std::unexpected(positioned(kEofInList, json, at));
    if (json[at] == ',') {
      at = skip_space(json, at + 1);
      const bool bracket = at < json.size() && json[at] == ']';
      return std::unexpected(positioned(bracket ? kTrailingComma : kTrailingCharacters, json, at + 1));
    }
    if (json[at] != ']') return std::unexpected(positioned(kTrailingCharacters, json, at + 1));
    end = at + 1;
  } else if (const auto& failure = handler.failure()) {
    return std::unexpected(positioned(failure->message, json, failure->consumed));
  } else if (result.IsError()) {
    const std::size_t offset = result.Offset();
    return std::unexpected(positioned(syntax_error_text(result.Code(), json, offset), json, offset + 1));
  }

  const std::size_t rest = skip_space(json, end);
  if (rest != json.size()) return std::unexpected(positioned(kTrailingCharacters, json, rest + 1));
  return std::move(handler.claims());
}

}  // namespace quorvane::auth::detail
