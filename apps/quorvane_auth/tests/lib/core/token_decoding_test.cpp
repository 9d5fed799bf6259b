// The engine's JSON for programs built on it (the object reader and writer),
// the one function that tells a token's format, and what depends on it:
// unverified decoding and a refresh given an access token.
#include "quorvane_auth/token_decoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jwt_forging.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/jwt_engine.hpp"

namespace quorvane::auth {
namespace {

// The number of dots decides: one is kLegacy, two are kStandard, more are kNone. The refr_ prefix
// counts only when there is no dot, so "refr_a.b" is kLegacy with its dot at 6. Positions are
// reported even for a token of no format: "a.b.c." gives 1 and 3.
TEST(TokenShapeTest, TellsEachFormatByItsDotsAndFindsThem) {
  struct Case {
    std::string_view token;
    TokenFormat format;
    std::size_t first_dot;
    std::size_t second_dot;
  };
  constexpr auto npos = std::string_view::npos;
  const Case cases[] = {
      {"", TokenFormat::kNone, npos, npos},
      {"abc", TokenFormat::kNone, npos, npos},
      {"refr_0123", TokenFormat::kLegacyRefresh, npos, npos},
      {"refr", TokenFormat::kNone, npos, npos},
      {"ab.cd", TokenFormat::kLegacy, 2, npos},
      {"refr_a.b", TokenFormat::kLegacy, 6, npos},
      {".", TokenFormat::kLegacy, 0, npos},
      {"a.bc.d", TokenFormat::kStandard, 1, 4},
      {"..", TokenFormat::kStandard, 0, 1},
      {"a.b.c.", TokenFormat::kNone, 1, 3},
      {"a.b.c.d.e", TokenFormat::kNone, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const TokenShape shape = token_shape(c.token);
    EXPECT_EQ(shape.format, c.format);
    EXPECT_EQ(shape.first_dot, c.first_dot);
    EXPECT_EQ(shape.second_dot, c.second_dot);
  }
}

// Decoding checks no signature: ".sig" and ".00" are accepted as they stand. What is tested is the
// split into parts, the base64 variant of each format and the JSON inside.
TEST(TokenDecodingTest, ReadsBothFormatsAndSaysWhyItCannot) {
  const auto jwt =
      decode_token(forging::signing_input(R"({"alg":"HS256"})", R"({"sub":"u","exp":5,"n":[1, 2]})") + ".sig");
  ASSERT_TRUE(jwt) << jwt.error();
  ASSERT_TRUE(jwt->header);
  EXPECT_EQ(jwt->header->json, R"({"alg":"HS256"})");
  // The JSON is the compact form, so the space in "[1, 2]" is gone.
  EXPECT_EQ(jwt->claims.json, R"({"sub":"u","exp":5,"n":[1,2]})");
  ASSERT_EQ(jwt->claims.members.size(), 3u);
  // Members keep their order in the token. A string is found in text, an integer in number, and an
  // array as JSON in value_json.
  EXPECT_EQ(jwt->claims.members[0].text, "u");
  EXPECT_EQ(jwt->claims.members[1].number, 5);
  EXPECT_EQ(jwt->claims.members[2].value_json, "[1,2]");

  const auto legacy = decode_token("eyJ1IjoxfQ==.00");  // {"u":1}
  ASSERT_TRUE(legacy) << legacy.error();
  // The legacy format has no header part, so the optional stays empty.
  EXPECT_FALSE(legacy->header);
  EXPECT_EQ(legacy->claims.json, R"({"u":1})");

  // Padding separates the two formats: the legacy token above is taken with its "==", while "e30="
  // is refused in either part of a JWT.
  const std::pair<std::string, std::string_view> refused[] = {
      {"refr_abc", "this is a legacy refresh token"},
      {"a.b.c.d", "this is not a token"},
      {"%%%.00", "the claims part of the legacy token is not base64"},
      {"e30=.e30.x", "the header part of the JWT is not base64url"},
      {"e30.e30=.x", "the claims part of the JWT is not base64url"},
      {forging::signing_input("[1]", "{}") + ".x", "the header part of the JWT is JSON, but not an object"},
  };
  for (const auto& [token, message] : refused) {
    SCOPED_TRACE(token);
    const auto decoded = decode_token(token);
    ASSERT_FALSE(decoded);
    // Only the beginning is compared, as a message may go on with details of the failure.
    EXPECT_TRUE(decoded.error().message().starts_with(message)) << decoded.error();
  }
}

// The enclosing object counts as a level. With the limit of 64, the object and 63 arrays make 64
// levels and are read; one more array makes 65 and is refused.
TEST(JsonObjectReaderTest, RefusesWhatIsNoObjectAndBoundsNesting) {
  const std::string deepest =
      R"({"a":)" + std::string(kJsonDeepestNesting - 1, '[') + std::string(kJsonDeepestNesting - 1, ']') + "}";
  EXPECT_TRUE(read_json_object(deepest, "t"));
  const std::string deeper =
      R"({"a":)" + std::string(kJsonDeepestNesting, '[') + std::string(kJsonDeepestNesting, ']') + "}";
  // The second argument, "t", opens each message. Byte positions count from 0: in "{} {}" the
  // second object starts at byte 3.
  const std::pair<std::string, std::string> refused[] = {
      {deeper, "t is nested more than 64 levels deep"},
      {"\"text\"", "t is JSON, but not an object"},
      {std::string("{}\0", 3), "t is not a JSON object: it holds a NUL byte"},
      {"{} {}", "t is not a JSON object: The document root must not be followed by other values. (at byte 3)"},
      {"{\"a\":\"\xff\"}", "t is not a JSON object: Invalid encoding in string. (at byte 6)"},
  };
  for (const auto& [json, message] : refused) {
    SCOPED_TRACE(json);
    const auto object = read_json_object(json, "t");
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().message(), message);
  }
}

// DEL (0x7F) and the slash are written as they are, since JSON requires an escape for neither.
TEST(JsonWriterTest, EscapesWhatJsonMustAndRefusesWhatIsNotUtf8) {
  const std::pair<std::string_view, std::string_view> strings[] = {
      {"plain", R"("plain")"},
      {"a \"q\" b\\s /", R"("a \"q\" b\\s /")"},
      {"\b\t\n\f\r\x01\x1b\x1f\x7f", "\"\\b\\t\\n\\f\\r\\u0001\\u001B\\u001F\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [text, json] : strings) {
    // The leading "x" shows that the function appends to the text and does not replace it.
    std::string out = "x";
    ASSERT_TRUE(append_json_string(out, text));
    EXPECT_EQ(std::string_view(out).substr(1), json);
  }
  std::string out = "x";
  EXPECT_FALSE(append_json_string(out, "caf\xe9"));
  // A refused string leaves the output as it was, without an opening quote or a half-written
  // value.
  EXPECT_EQ(out, "x");

  std::string line;
  JsonObjectWriter json(line);
  json.boolean("ok", true);
  // The refused member leaves neither its name nor a comma behind, which is why "in" follows "ok"
  // directly in the final line.
  EXPECT_FALSE(json.string("bad", "\xff"));
  // The inner writer appends to the same line, so it has to be closed before the outer one adds
  // its next member.
  JsonObjectWriter inner = json.object("in");
  // The smallest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not
  // fit a signed literal.
  inner.integer("n", -9223372036854775807 - 1);
  EXPECT_TRUE(inner.string("s", "\n"));
  inner.close();
  json.json("raw", "[null]");
  json.close();
  EXPECT_EQ(line, R"({"ok":true,"in":{"n":-9223372036854775808,"s":"\n"},"raw":[null]})");
}

// refresh tells an access token from a refresh token by the engine's
// message, which comes before any check of the signature or its algorithm.
TEST(RefreshTokenKindTest, AnAccessTokenIsRefusedByItsTypeBeforeAnythingElse) {
  constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
  auto engine = JwtEngine::create(std::vector<Jwk>{forging::hs256_key("hs-1", kSecret)});
  ASSERT_TRUE(engine) << engine.error();
  auto pair = engine->issue_pair_at(1'700'000'000, {"u", "e", "r", "t", 600, {}, {}, {}, {}});
  ASSERT_TRUE(pair) << pair.error();
  // This exp lies well after the time passed to the engine, so expiry cannot be what refuses these
  // tokens.
  const std::string claims = R"({"exp":1900000000})";
  // After the genuine access token come an alg of "none", an algorithm that is not the key's, and
  // a signature by another secret. Each would fail a later check, yet all must give the wrong-type
  // error; a missing typ counts as not being a refresh token.
  const std::string tokens[] = {
      pair->access_token,
      forging::hs256_token(kSecret, R"({"alg":"none","typ":"JWT"})", claims),
      forging::hs256_token(kSecret, R"({"alg":"RS256"})", claims),
      forging::hs256_token("another secret of thirty-two bytes", R"({"alg":"HS256","kid":"hs-1"})", claims),
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    const auto verified = engine->verify_refresh_token_at(1'700'000'000, token);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), JwtError(JwtErrorCode::kWrongTokenType, kJwtNotRefreshToken));
  }
  // A refresh token's type with another algorithm is refused as before.
  const auto other = engine->verify_refresh_token_at(
      1'700'000'000, forging::hs256_token(kSecret, R"({"alg":"EdDSA","typ":"refresh+jwt"})", claims));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message(), kJwtNotRefreshToken);
  // The engine's own refresh token passes, so the refusals above are not simply a refusal of
  // everything.
  EXPECT_TRUE(engine->verify_refresh_token_at(1'700'000'000, pair->refresh_token));
}

}  // namespace
}  // namespace quorvane::auth
