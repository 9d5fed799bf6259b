/*
 * Reads a JSON object into its compact text and one record per top-level member, and writes JSON
 * objects piece by piece into a string. For reading, RapidJSON's reader sends its events to a
 * handler that feeds two writers, one for the whole document and one restarted for each top-level
 * member; a depth counter tells where a member's value ends. An event the handler refuses stops
 * the parse, and its flags then help to pick the error message. The writing half appends directly
 * to the caller's string, so an inner object must be closed before the outer one goes on.
 */
#include "quorvane_auth/json.hpp"

#include <charconv>
#include <system_error>
#include <utility>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "quorvane_auth/utf8.hpp"

namespace quorvane::auth {

namespace {

// The messages of a text that is no JSON object, after its name.
constexpr std::string_view kHoldsNul = " is not a JSON object: it holds a NUL byte";
constexpr std::string_view kNotObject = " is JSON, but not an object";
constexpr std::string_view kTooDeep = " is nested more than ";
constexpr std::string_view kTooDeepEnd = " levels deep";
constexpr std::string_view kNotJson = " is not a JSON object: ";

std::unexpected<AuthError> failure(std::string_view message) { return std::unexpected(AuthError(message)); }

// Writes the document compactly as it is read, and each member of the
// top-level object on its own. Being driven by the reader, which is
// iterative, it needs no recursion for nesting, however deep.
class ObjectRenderer {
 public:
  explicit ObjectRenderer(JsonObject& out) : out_(out), whole_(whole_buffer_) {}

  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }
  [[nodiscard]] bool not_object() const noexcept { return not_object_; }

  void finish() { out_.json.assign(whole_buffer_.GetString(), whole_buffer_.GetSize()); }

  bool Null() {
    return scalar([](auto& w) { return w.Null(); });
  }
  bool Bool(bool b) {
    return scalar([b](auto& w) { return w.Bool(b); });
  }
  // Numbers come as their text (kParseNumbersAsStringsFlag) and are written
  // as they stand, so that 2.50 and 1e3 stay what the document says; these
  // are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (!scalar([=](auto& w) { return w.RawValue(s, n, rapidjson::kNumberType); })) return false;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s, s + n, value);
    // Only a text consumed to its end counts: 2.50 stops at the dot, 1e3 at the e, and a value
    // beyond the signed 64-bit range reports an error, so `number` stays empty for all three.
    if (depth_ == 1 && error == std::errc{} && end == s + n) out_.members.back().number = value;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    if (!scalar([=](auto& w) { return w.String(s, n, copy); })) return false;
    // `text` gets the string with its escapes resolved, while value_json gets it quoted and
    // escaped.
    if (depth_ == 1) out_.members.back().text.emplace(s, n);
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) {
      // Depth is 0 again once the top-level object has ended, so this flag is what refuses a
      // second one.
      if (started_) return false;
      started_ = true;
      ++depth_;
      return whole_.StartObject();
    }
    return open([](auto& w) { return w.StartObject(); });
  }
  // A key at depth 1 starts a record, so a repeated name gets a second entry rather than replacing
  // the first. The member writer is emptied and reset to take a new root value, and does not see
  // the name: {"a":{"b":1},"c":2} leaves the value_json texts {"b":1} and 2.
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (depth_ == 1) {
      out_.members.push_back({std::string(s, n), {}, std::nullopt, std::nullopt});
      member_buffer_.Clear();
      member_.Reset(member_buffer_);
      return whole_.Key(s, n, copy);
    }
    return whole_.Key(s, n, copy) && member_.Key(s, n, copy);
  }
  bool EndObject(rapidjson::SizeType n) {
    if (depth_ == 1) {
      --depth_;
      return whole_.EndObject(n);
    }
    return close([n](auto& w) { return w.EndObject(n); });
  }
  bool StartArray() {
    return open([](auto& w) { return w.StartArray(); });
  }
  bool EndArray(rapidjson::SizeType n) {
    return close([n](auto& w) { return w.EndArray(n); });
  }

 private:
  using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

  // At depth 1 a scalar is a member's whole value, so its text is stored at once; deeper down it
  // is a part, and close() stores the whole later.
  template <typename Write>
  bool scalar(Write write) {
    if (depth_ == 0) return not_an_object();
    if (!write(whole_) || !write(member_)) return false;
    if (depth_ == 1) end_member();
    return true;
  }
  template <typename Write>
  bool open(Write write) {
    if (depth_ == 0) return not_an_object();
    // The top-level object is level 1, so exactly kJsonDeepestNesting levels still pass.
    if (++depth_ > kJsonDeepestNesting) {
      too_deep_ = true;
      return false;
    }
    return write(whole_) && write(member_);
  }
  template <typename Write>
  bool close(Write write) {
    // Depth drops first, so that 1 below means the container just closed was a member's whole
    // value.
    --depth_;
    if (!write(whole_) || !write(member_)) return false;
    if (depth_ == 1) end_member();
    return true;
  }
  bool not_an_object() {
    not_object_ = true;
    return false;
  }
  void end_member() { out_.members.back().value_json.assign(member_buffer_.GetString(), member_buffer_.GetSize()); }

  JsonObject& out_;
  // The buffers stand before the writers bound to them, so that they are constructed first and
  // destroyed last.
  rapidjson::StringBuffer whole_buffer_;
  rapidjson::StringBuffer member_buffer_;
  Writer whole_;
  Writer member_{member_buffer_};
  // 0 outside the top-level object, 1 directly inside it, more within a member's value.
  int depth_ = 0;
  bool started_ = false;
  bool too_deep_ = false;
  bool not_object_ = false;
};

// What a byte below 0x20 becomes in a JSON string written for people and
// scripts: the short escapes where JSON has them, else \u00XX.
constexpr std::string_view kControlEscapes[0x20] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000B", "\\f",     "\\r",     "\\u000E", "\\u000F",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001A", "\\u001B", "\\u001C", "\\u001D", "\\u001E", "\\u001F",
};

}  // namespace

std::expected<JsonObject, AuthError> read_json_object(std::string_view json, std::string_view what) {
  const std::string subject(what);
  // The reader stops at a NUL, which JSON text never holds.
  if (json.find('\0') != std::string_view::npos) return failure(subject + std::string(kHoldsNul));
  JsonObject object;
  ObjectRenderer renderer(object);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(json.data(), json.size());
  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, renderer); result.IsError()) {
    // A refusal by the handler reaches here as a general termination error, so its flags are asked
    // before the reader's own message is used.
    if (renderer.not_object()) return failure(subject + std::string(kNotObject));
    if (renderer.too_deep())
      return failure(subject + std::string(kTooDeep) + std::to_string(kJsonDeepestNesting) + std::string(kTooDeepEnd));
    return failure(subject + std::string(kNotJson) + rapidjson::GetParseError_En(result.Code()) + " (at byte " +
                   std::to_string(result.Offset()) + ")");
  }
  renderer.finish();
  return object;
}

bool append_json_string(std::string& out, std::string_view text) {
  // Checked before the first append, so that `out` is unchanged on failure.
  if (!is_valid_utf8(text)) return false;
  out += '"';
  // Bytes suffice here: those of a multi-byte UTF-8 character are all 0x80 or above, so none can
  // match a control, quote or backslash.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) out += kControlEscapes[byte];
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  out += '"';
  return true;
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

// A name that is not UTF-8 is written as an empty one, which keeps the object well formed.
void JsonObjectWriter::name(std::string_view member) {
  if (!first_) out_ += ',';
  first_ = false;
  // Names are the caller's own, and plain.
  if (!append_json_string(out_, member)) out_ += "\"\"";
  out_ += ':';
}

bool JsonObjectWriter::string(std::string_view name, std::string_view value) {
  // Both are checked before anything is written, since a name left without its value would break
  // the object.
  if (!is_valid_utf8(name) || !is_valid_utf8(value)) return false;
  this->name(name);
  return append_json_string(out_, value);
}

void JsonObjectWriter::boolean(std::string_view name, bool value) {
  this->name(name);
  out_ += value ? "true" : "false";
}

void JsonObjectWriter::integer(std::string_view name, std::int64_t value) {
  this->name(name);
  out_ += std::to_string(value);
}

// `value` goes in as it stands, so it must already be one complete JSON value.
void JsonObjectWriter::json(std::string_view name, std::string_view value) {
  this->name(name);
  out_ += value;
}

JsonObjectWriter JsonObjectWriter::object(std::string_view name) {
  this->name(name);
  return JsonObjectWriter(out_);
}

// Called once, after the last member; an object without members becomes {}.
void JsonObjectWriter::close() { out_ += '}'; }

}  // namespace quorvane::auth
