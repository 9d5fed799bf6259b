/*
 * Turns the text of a token into JSON objects fit for display. The decoding functions cut the
 * token at its dots, undo the base64 and hand the bytes to read_object, which runs a RapidJSON
 * reader with ObjectRenderer as its handler. The renderer writes two copies as events arrive, one
 * of the whole document and one of the current top-level member, and its depth count tells it when
 * a member is complete. A callback that returns false stops the parse, and the renderer's flags
 * then tell read_object why.
 */
#include "commands/token_decoding.hpp"

#include <algorithm>
#include <utility>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "quorvane_auth/codec.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_pair.hpp"

namespace quorvane::cli {

namespace {

// Deep enough for any token's claims; a deeper document is hostile.
constexpr int kDeepestNesting = 64;

std::unexpected<auth::AuthError> failure(std::string message) {
  return std::unexpected(auth::AuthError(std::move(message)));
}

// Writes the document compactly as it is read, and each member of the
// top-level object on its own. Being driven by the reader, which is
// iterative, it needs no recursion for nesting, however deep.
class ObjectRenderer {
 public:
  explicit ObjectRenderer(DecodedObject& out) : out_(out), whole_(whole_buffer_) {}

  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }
  [[nodiscard]] bool not_object() const noexcept { return not_object_; }

  // Called only after a parse that succeeded, since whole_buffer_ holds a cut-off document until
  // the top-level object closes.
  void finish() { out_.json.assign(whole_buffer_.GetString(), whole_buffer_.GetSize()); }

  bool Null() { return scalar([](auto& w) { return w.Null(); }); }
  bool Bool(bool b) { return scalar([b](auto& w) { return w.Bool(b); }); }
  bool Int(int i) { return number(i, [i](auto& w) { return w.Int(i); }); }
  bool Uint(unsigned u) { return number(u, [u](auto& w) { return w.Uint(u); }); }
  bool Int64(std::int64_t i) { return number(i, [i](auto& w) { return w.Int64(i); }); }
  // DecodedMember::number is signed, so a value above INT64_MAX keeps only its JSON form:
  // 9223372036854775807 sets number, 9223372036854775808 does not.
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return number(static_cast<std::int64_t>(u), [u](auto& w) { return w.Uint64(u); });
    return scalar([u](auto& w) { return w.Uint64(u); });
  }
  // A number written with a fraction or exponent arrives here even when its value is whole, so 5.0
  // leaves number empty.
  bool Double(double d) { return scalar([d](auto& w) { return w.Double(d); }); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    if (!scalar([=](auto& w) { return w.String(s, n, copy); })) return false;
    // At depth 1 the string is itself a member's value; deeper ones, such as the entries of an aud
    // array, appear only within value_json.
    if (depth_ == 1) out_.members.back().text.emplace(s, n);
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) {
      if (started_) return false;
      started_ = true;
      ++depth_;
      return whole_.StartObject();
    }
    return open([](auto& w) { return w.StartObject(); });
  }
  // A key at depth 1 starts a new member, and a repeated name adds a second entry rather than
  // replacing the first. Deeper keys belong to the value being written, so they go to both
  // writers.
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (depth_ == 1) {
      out_.members.push_back({std::string(s, n), {}, std::nullopt, std::nullopt});
      member_buffer_.Clear();
      // A Writer accepts one root value, so it must be reset before it can write the next member's
      // value.
      member_.Reset(member_buffer_);
      return whole_.Key(s, n, copy);
    }
    return whole_.Key(s, n, copy) && member_.Key(s, n, copy);
  }
  bool EndObject(rapidjson::SizeType n) {
    if (depth_ == 1) {
      // This closes the top-level object itself. Its last member was already stored, and member_
      // never saw the opening brace, so only whole_ gets the closing one.
      --depth_;
      return whole_.EndObject(n);
    }
    return close([n](auto& w) { return w.EndObject(n); });
  }
  bool StartArray() { return open([](auto& w) { return w.StartArray(); }); }
  bool EndArray(rapidjson::SizeType n) { return close([n](auto& w) { return w.EndArray(n); }); }

 private:
  using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

  template <typename Write>
  bool scalar(Write write) {
    if (depth_ == 0) return not_an_object();
    if (!write(whole_) || !write(member_)) return false;
    // Depth 1 means this scalar is the member's entire value; deeper, the enclosing array or
    // object is still open and close() stores it later.
    if (depth_ == 1) end_member();
    return true;
  }
  template <typename Write>
  bool number(std::int64_t value, Write write) {
    if (!scalar(write)) return false;
    // scalar() has to come first, as it refuses a number outside an object, where members would
    // still be empty.
    if (depth_ == 1) out_.members.back().number = value;
    return true;
  }
  template <typename Write>
  bool open(Write write) {
    if (depth_ == 0) return not_an_object();
    // The top-level object counts as level 1, so 63 containers may nest inside it and the 64th is
    // refused.
    if (++depth_ > kDeepestNesting) {
      too_deep_ = true;
      return false;
    }
    return write(whole_) && write(member_);
  }
  template <typename Write>
  bool close(Write write) {
    // The depth drops before the test, so 1 means the container just closed was a member's value.
    // In {"aud":["a","b"]} the array raises the depth to 2, its end brings it back to 1, and
    // value_json becomes ["a","b"].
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

  DecodedObject& out_;
  // Each buffer is declared before the writer that points at it, because members are constructed
  // in declaration order.
  rapidjson::StringBuffer whole_buffer_;
  rapidjson::StringBuffer member_buffer_;
  Writer whole_;
  Writer member_{member_buffer_};
  int depth_ = 0;
  bool started_ = false;
  bool too_deep_ = false;
  bool not_object_ = false;
};

std::expected<DecodedObject, auth::AuthError> read_object(const std::string& json, std::string_view what) {
  DecodedObject object;
  ObjectRenderer renderer(object);
  rapidjson::Reader reader;
  rapidjson::StringStream stream(json.c_str());
  // Encoding validation refuses strings that are not valid UTF-8; the iterative flag keeps nesting
  // off the call stack.
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  const std::string subject(what);
  // The reader stops at a NUL, which JSON text never holds.
  if (json.find('\0') != std::string::npos) return failure(subject + " is not a JSON object: it holds a NUL byte");
  if (const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, renderer); result.IsError()) {
    // When a callback stops the parse, RapidJSON reports only a general termination error, so the
    // renderer's own reasons are asked for first. Empty text sets neither flag and ends in the
    // last message, at byte 0.
    if (renderer.not_object()) return failure(subject + " is JSON, but not an object");
    if (renderer.too_deep())
      return failure(subject + " is nested more than " + std::to_string(kDeepestNesting) + " levels deep");
    return failure(subject + " is not a JSON object: " + rapidjson::GetParseError_En(result.Code()) +
                   " (at byte " + std::to_string(result.Offset()) + ")");
  }
  renderer.finish();
  return object;
}

}  // namespace

std::expected<DecodedToken, auth::AuthError> decode_token(std::string_view token) {
  // The number of dots alone decides the format: two for a JWT, one for a legacy token. The last
  // part of either is not decoded.
  const auto dots = std::count(token.begin(), token.end(), '.');
  if (dots == 0 && token.starts_with(auth::kRefreshTokenPrefix))
    return failure("this is a legacy refresh token, which holds no claims (only a digest of the user id): "
                   "there is nothing to decode");
  if (dots != 1 && dots != 2)
    return failure("this is not a token: a JWT has three parts and a legacy token two, separated by dots");

  const std::size_t first_dot = token.find('.');
  DecodedToken decoded;
  if (dots == 1) {
    std::string claims;
    if (!auth::decode_base64(token.substr(0, first_dot), claims))
      return failure("the claims part of the legacy token is not base64");
    auto object = read_object(claims, "the claims part of the legacy token");
    if (!object) return std::unexpected(object.error());
    decoded.claims = std::move(*object);
    return decoded;
  }

  const std::size_t second_dot = token.find('.', first_dot + 1);
  std::string header;
  std::string claims;
  if (!auth::decode_base64url(token.substr(0, first_dot), header))
    return failure("the header part of the JWT is not base64url (unpadded, canonical)");
  // In "aaa.bb.c" the dots are at 3 and 6, so the claims start at 4 and run for 6 - 3 - 1 = 2
  // characters.
  if (!auth::decode_base64url(token.substr(first_dot + 1, second_dot - first_dot - 1), claims))
    return failure("the claims part of the JWT is not base64url (unpadded, canonical)");
  auto header_object = read_object(header, "the header part of the JWT");
  if (!header_object) return std::unexpected(header_object.error());
  auto claims_object = read_object(claims, "the claims part of the JWT");
  if (!claims_object) return std::unexpected(claims_object.error());
  // Filled in only once both parts have been read, so a result never holds a header without its
  // claims.
  decoded.header = std::move(*header_object);
  decoded.claims = std::move(*claims_object);
  return decoded;
}

std::optional<DecodedObject> decode_jwt_header(std::string_view token) {
  if (std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  const std::string_view part = token.substr(0, token.find('.'));
  // Four characters for every three bytes, the last group unpadded.
  if (part.size() > (auth::kJwtMaxHeaderBytes * 4 + 2) / 3) return std::nullopt;
  std::string header;
  if (!auth::decode_base64url(part, header)) return std::nullopt;
  auto object = read_object(header, "the header part of the JWT");
  if (!object) return std::nullopt;
  return std::move(*object);
}

}  // namespace quorvane::cli
