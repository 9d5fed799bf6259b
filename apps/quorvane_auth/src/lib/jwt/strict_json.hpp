#pragma once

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

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane_auth/auth_error.hpp"
#include "text/name_groups.hpp"
#include "text/plain_text.hpp"
#include "text/swar.hpp"
#include "text/utf8.hpp"

namespace quorvane::auth::detail {

// The strict JSON that the readers of JWS headers and of JWT claims share:
// one JSON value, an object, valid UTF-8, no member twice in any object, at
// most kJwtMaxNesting levels deep.

inline constexpr std::size_t kJwtMaxNesting = 32;

/// What is wrong with a document, after the name of the document.
namespace json_problem {
inline constexpr std::string_view kNotUtf8 = "is not valid UTF-8";
inline constexpr std::string_view kNotAnObject = "is not a JSON object";
inline constexpr std::string_view kTooDeep = "is nested too deeply";
inline constexpr std::string_view kNamedTwice = "names a member twice";
inline constexpr std::string_view kEmpty = "is empty";
inline constexpr std::string_view kMoreAfterValue = "has more after its JSON value";
inline constexpr std::string_view kInvalidEscape = "has an invalid escape";
inline constexpr std::string_view kNotJson = "is not valid JSON";
}  // namespace json_problem

// The parser is not asked to check encodings: every text it hands over,
// escapes resolved (where a lone "\udc00" would make one that is not UTF-8),
// is checked here instead, most of them eight ASCII bytes at a time.
[[nodiscard]] inline bool utf8_text(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t size = text.size();
  for (; size >= 8; p += 8, size -= 8)
    if ((swar::load(p) & swar::kHighs) != 0) return is_valid_utf8({p, size});
  for (; size > 0; ++p, --size)
    if (static_cast<unsigned char>(*p) >= 0x80) return is_valid_utf8({p, size});
  return true;
}

// What the members of the document's one object are to their reader. Each
// reader numbers the members it knows from 0 and says kUnknown otherwise.
inline constexpr int kUnknown = -1;

// Walks a document through RapidJSON's SAX interface, keeping the rules every
// reader here shares: the document is an object, no object names a member
// twice, nesting stops at kJwtMaxNesting. Top-level members the `Members`
// policy knows are handed to it with their values; everything else is only
// checked, and, when the policy keeps them (kKeepsOthers), handed to it as
// its name and its value written compact. With a writer, the document is
// also written out compact.
template <class Members>
class StrictHandler {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;
  using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

  // `size`: the document's, which the members it does not know, written
  // compact, never exceed.
  StrictHandler(Members& members, Writer* writer, std::size_t size) : members_(members), writer_(writer), size_(size) {}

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
    write([](Writer& w) { w.StartObject(); });
    return true;
  }
  bool Key(const Ch* text, SizeType length, bool) {
    const std::string_view key(text, length);
    if (!utf8_text(key)) return fail(json_problem::kNotUtf8);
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
      if constexpr (Members::kKeepsOthers) begin_other(key);
    } else if (in_other_) {
      others_->writer.Key(text, length);
    }
    names_.add(key);
    return true;
  }
  bool EndObject(SizeType) {
    write([](Writer& w) { w.EndObject(); });
    if (const auto twice = names_.close()) return fail(duplicate(*twice));
    leave();
    if (depth_ == 0) keep_others();
    return true;
  }
  bool StartArray() {
    if (depth() == 0) return fail(json_problem::kNotAnObject);
    if (depth() == 1 && current_ != kUnknown && !members_.array(current_)) return fail(members_.wrong_type(current_));
    if (depth() == 2 && inside_known_member()) return fail(members_.wrong_type(current_));
    if (!enter(false)) return false;
    write([](Writer& w) { w.StartArray(); });
    return true;
  }
  bool EndArray(SizeType) {
    write([](Writer& w) { w.EndArray(); });
    leave();
    return true;
  }
  bool String(const Ch* text, SizeType length, bool) {
    const std::string_view value(text, length);
    if (!utf8_text(value)) return fail(json_problem::kNotUtf8);
    write([&](Writer& w) { w.String(text, length); });
    return scalar([&](int member) { return members_.text(member, value); },
                  [&](int member) { return members_.array_text(member, value); });
  }
  bool RawNumber(const Ch* text, SizeType length, bool) {
    const std::string_view number(text, length);
    write([&](Writer& w) { w.RawValue(text, length, rapidjson::kNumberType); });
    return scalar([&](int member) { return members_.number(member, number); },
                  [&](int member) { return members_.array_other(member); });
  }
  bool Null() {
    return other([](Writer& w) { w.Null(); });
  }
  bool Bool(bool value) {
    return other([value](Writer& w) { w.Bool(value); });
  }
  // Numbers come as their text (kParseNumbersAsStringsFlag); these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

 private:
  // The top-level members the policy does not know, written compact into
  // one object as they are read: one buffer for them all, however many.
  // Room for the most they can take is made at once, so that a million of
  // them are written without the buffer growing and moving on the way.
  struct Others {
    explicit Others(std::size_t capacity) : buffer(nullptr, capacity) {}
    rapidjson::StringBuffer buffer;
    Writer writer{buffer};
  };

  [[nodiscard]] std::size_t depth() const noexcept { return depth_; }
  [[nodiscard]] bool in_object() const noexcept { return is_object_[depth_ - 1]; }

  // Whether a container starting now would be the value of a member the
  // policy knows, or an element of its array: none of those may be one.
  [[nodiscard]] bool inside_known_member() const noexcept {
    if (current_ == kUnknown) return false;
    return depth() == 1 || (depth() == 2 && !in_object());
  }

  bool enter(bool object) {
    if (depth() == 0 && !object) return fail(json_problem::kNotAnObject);
    if (depth() >= kJwtMaxNesting) return fail(json_problem::kTooDeep);
    is_object_[depth_] = object;
    if (object) names_.open();
    ++depth_;
    return true;
  }
  void leave() {
    --depth_;
    if (depth_ == 1) end_other();
  }

  template <class Write>
  void write(Write write) {
    if (writer_) write(*writer_);
    if (in_other_) write(others_->writer);
  }

  void begin_other(std::string_view name) {
    if (!others_) {
      others_.emplace(size_ + 1);
      others_->writer.StartObject();
    }
    others_->writer.Key(name.data(), static_cast<SizeType>(name.size()));
    in_other_ = true;
  }
  // After each value: the one of an unknown top-level member is complete.
  void end_other() noexcept { in_other_ = false; }
  // At the end of the document.
  void keep_others() {
    if constexpr (Members::kKeepsOthers) {
      if (!others_) return;
      others_->writer.EndObject();
      members_.keep_others({others_->buffer.GetString(), others_->buffer.GetSize()});
    }
  }

  // A value that is not a container, at the top level, in a top-level
  // member's array, or deeper.
  template <class AtTop, class InArray>
  bool scalar(AtTop at_top, InArray in_array) {
    if (depth() == 0) return fail(json_problem::kNotAnObject);
    if (depth() == 1 && current_ != kUnknown) {
      if (!at_top(current_)) return fail(members_.wrong_type(current_));
    } else if (depth() == 2 && !in_object() && current_ != kUnknown) {
      if (!in_array(current_)) return fail(members_.wrong_type(current_));
    }
    if (depth() == 1) end_other();
    return true;
  }

  template <class Write>
  bool other(Write write_value) {
    write(write_value);
    return scalar([&](int member) { return members_.other(member); },
                  [&](int member) { return members_.array_other(member); });
  }

  bool fail(std::string_view message) {
    error_.assign(message);
    return false;
  }

  static std::string duplicate(std::string_view key) {
    std::string message(json_problem::kNamedTwice);
    if (is_plain_json_text(key) && key.size() <= 32) message += std::string(": \"").append(key) += '"';
    return message;
  }

  Members& members_;
  Writer* writer_;
  std::size_t size_;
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
  std::optional<Others> others_;
  bool in_other_ = false;
  std::string error_;
};

[[nodiscard]] inline std::string_view describe(rapidjson::ParseErrorCode code) noexcept {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty: return json_problem::kEmpty;
    case kParseErrorDocumentRootNotSingular: return json_problem::kMoreAfterValue;
    case kParseErrorStringInvalidEncoding: return json_problem::kNotUtf8;
    case kParseErrorStringUnicodeSurrogateInvalid:
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringEscapeInvalid: return json_problem::kInvalidEscape;
    default: return json_problem::kNotJson;
  }
}

// Reads the `size` bytes at `json` with the members policy, in place: texts
// are unescaped where they stand, so json[size] must be writable too. `what`
// names the document in errors.
template <class Members>
std::expected<void, AuthError> read_strict_json(char* json, std::size_t size, Members& members, std::string_view what,
                                                std::string* compact) {
  json[size] = '\0';  // where the parser stops; one before it means a NUL among the bytes
  // The parser's stack lives here, for documents of ordinary size.
  alignas(std::max_align_t) std::array<char, 1024> scratch;
  rapidjson::MemoryPoolAllocator<> allocator(scratch.data(), scratch.size());
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(&allocator,
                                                                                                          256);

  // Made only when asked for: each allocates as it is made.
  std::optional<rapidjson::StringBuffer> buffer;
  std::optional<rapidjson::Writer<rapidjson::StringBuffer>> writer;
  if (compact) writer.emplace(buffer.emplace());
  StrictHandler<Members> handler(members, writer ? &*writer : nullptr, size);
  rapidjson::InsituStringStream stream(json);
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const auto result = reader.Parse<kFlags>(stream, handler);
  std::string_view problem;
  std::string number_problem;
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) number_problem = handler.number_too_large();
    problem = result.Code() == rapidjson::kParseErrorTermination ? std::string_view(handler.error())
              : !number_problem.empty()                          ? std::string_view(number_problem)
                                                                 : describe(result.Code());
  } else if (stream.Tell() != size) {
    problem = json_problem::kMoreAfterValue;  // a NUL, which the parser took for the end
  }
  if (!problem.empty()) return std::unexpected(AuthError(std::string(what).append(" ").append(problem)));
  if (compact) compact->assign(buffer->GetString(), buffer->GetSize());
  return {};
}

}  // namespace quorvane::auth::detail
