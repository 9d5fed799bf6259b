/*
 * Checks the legacy token engine from end to end: it issues tokens, verifies them, and forges its
 * own signed payloads to reach checks that issued tokens would pass. Most tests share a fixture
 * holding one fixed key and an engine built from it, and pass the time in explicitly, so their
 * results do not depend on the clock. Tokens made by the forging helpers from a key and
 * hand-written claims JSON serve both as the expected output of issuing and as input to
 * verification. A few tests use the operations without a time argument, which read the clock, and
 * compare lifetimes rather than fixed times.
 */
#include "quorvane_auth/token_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "legacy/digest.hpp"
#include "token_forging.hpp"

namespace quorvane::auth {
namespace {

// Ten digits long, as is this time plus 86400, and the lengths of 101 and 112 bytes expected below
// rest on that. A time with another number of digits would shift them.
constexpr std::int64_t kNow = 1700000000;

SigningKey key_of(std::uint8_t fill) {
  SigningKey key;
  key.fill(fill);
  return key;
}

// The cast keeps the low eight bits of each number the device returns, so any byte value can
// occur.
SigningKey random_key() {
  std::random_device device;
  SigningKey key;
  for (auto& byte : key) byte = static_cast<std::uint8_t>(device());
  return key;
}

using forging::base64;
using forging::signed_token;

// Must match the engine's layout byte for byte, in key order and without spaces, because the tests
// compare whole tokens built from it. The times go in unchecked, so a caller can also write an exp
// that lies before iat.
std::string claims_json(std::int64_t iat, std::int64_t exp) {
  return R"({"sub":"u1","email":"e1","role":"admin","tenant_id":"t1","iat":)" + std::to_string(iat) + R"(,"exp":)" +
         std::to_string(exp) + R"(,"hardware_lock":null})";
}

// The key is declared before the engine because members are initialised in declaration order and
// the engine is built from the key. Tests sign forged payloads with the same key, so that these
// get past the signature check.
class TokenEngineTest : public testing::Test {
 protected:
  SigningKey key_ = key_of(0x5A);
  TokenEngine engine_{key_};

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // After a failure it returns an empty string, which verification then refuses as an invalid
  // structure.
  std::string issue(std::string_view user_id, std::string_view email = "e1", std::string_view role = "admin",
                    std::string_view tenant_id = "t1") {
    auto pair = engine_.issue_token_at(kNow, user_id, email, role, tenant_id);
    EXPECT_TRUE(pair.has_value()) << pair.error();
    return pair ? pair->access_token : std::string();
  }

  // Success becomes a text too, so one string comparison covers both outcomes and a mismatch
  // prints the actual error.
  std::string verify_error(std::string_view token, std::int64_t now = kNow) {
    const auto claims = engine_.verify_token_at(now, token);
    return claims ? "(verified)" : claims.error().message();
  }
};

TEST_F(TokenEngineTest, IssuesTheDocumentedTokenByteForByte) {
  const auto pair = engine_.issue_token_at(kNow, "u1", "e1", "admin", "t1");
  ASSERT_TRUE(pair.has_value());
  const std::string json = claims_json(kNow, kNow + 86400);
  // The 101 fixed bytes plus the 11 of u1, e1, admin and t1. In base64, 112 bytes take 38 groups
  // of four, or 152 characters; the dot and 32 hex digits bring the token to 185. As 112 leaves a
  // remainder of 1 when divided by 3, the payload ends in two padding characters, at positions 150
  // and 151.
  ASSERT_EQ(json.size(), 112u);
  EXPECT_EQ(pair->access_token, signed_token(key_, json));
  EXPECT_EQ(pair->access_token.size(), 185u);
  EXPECT_EQ(pair->access_token.substr(150, 3), "==.");
  EXPECT_EQ(pair->refresh_token, "refr_" + std::string(detail::view(detail::md5_hex("u1"))));
  EXPECT_EQ(pair->token_type, "Bearer");
  EXPECT_EQ(pair->expires_in, 86400);
}

TEST_F(TokenEngineTest, TokenLengthFollowsTheDocumentLength) {
  struct Case {
    std::string_view user_id;
    std::size_t json_size;
    std::string_view payload_ending;
  };
  // 101 bytes of fixed text with empty strings and ten-digit times.
  constexpr Case kCases[] = {{"", 101, "="}, {"a", 102, ""}, {"ab", 103, "=="}, {"u\"", 104, "="}};
  // The quote in the last user id is written with a backslash, so its two characters take three
  // bytes and give 104.
  for (const auto& [user_id, json_size, payload_ending] : kCases) {
    SCOPED_TRACE(user_id);
    const auto pair = engine_.issue_token_at(kNow, user_id, "", "", "");
    ASSERT_TRUE(pair.has_value());
    const std::string& token = pair->access_token;
    // Rounds up to whole groups of three bytes, each giving four characters: 101 bytes make 34
    // groups and 136 characters. The 33 added below are the dot and the 32 digits of the
    // signature.
    const std::size_t payload_size = (json_size + 2) / 3 * 4;
    ASSERT_EQ(token.size(), payload_size + 33);
    EXPECT_EQ(token[payload_size], '.');
    const std::string payload = token.substr(0, payload_size);
    // The count is what catches surplus padding. The ending alone would not, since every text ends
    // with an empty one and "==" also ends with "=".
    EXPECT_EQ(std::count(payload.begin(), payload.end(), '='), std::ssize(payload_ending));
    EXPECT_TRUE(payload.ends_with(payload_ending));
    EXPECT_EQ(forging::decoded(payload).value().size(), json_size);
  }
}

TEST_F(TokenEngineTest, RefreshTokenDependsOnTheUserIdAlone) {
  const auto empty = engine_.issue_token_at(kNow, "", "", "", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->refresh_token, "refr_d41d8cd98f00b204e9800998ecf8427e");

  // Key, time and the other three texts all differ between the two calls, so equal refresh tokens
  // can only come from the shared user id.
  const TokenEngine other(key_of(0x00));
  const auto first = engine_.issue_token_at(kNow, "alice", "a@x", "admin", "t1");
  const auto second = other.issue_token_at(kNow + 5, "alice", "b@y", "viewer", "t2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->refresh_token, second->refresh_token);
  EXPECT_EQ(first->refresh_token.size(), 37u);
}

TEST_F(TokenEngineTest, SameSecondGivesTheSamePairAndTheNextSecondDiffers) {
  const auto first = engine_.issue_token_at(kNow, "u", "e", "r", "t");
  const auto again = engine_.issue_token_at(kNow, "u", "e", "r", "t");
  const auto later = engine_.issue_token_at(kNow + 1, "u", "e", "r", "t");
  ASSERT_TRUE(first && again && later);
  EXPECT_EQ(*first, *again);
  const std::size_t dot = first->access_token.find('.');
  EXPECT_NE(first->access_token.substr(0, dot), later->access_token.substr(0, dot));
  // Both parts start with the dot, so the difference lies in the signature: a changed iat and exp
  // must change it as well as the payload.
  EXPECT_NE(first->access_token.substr(dot), later->access_token.substr(dot));
  EXPECT_EQ(first->refresh_token, later->refresh_token);
}

TEST(TokenEngineKeysTest, EveryKeyShapeIssuesAndVerifiesItsOwnTokens) {
  for (const SigningKey& key : {key_of(0x00), key_of(0xFF), random_key()}) {
    const TokenEngine engine(key);
    const auto pair = engine.issue_token("user", "user@example.com", "role", "tenant");
    ASSERT_TRUE(pair.has_value());
    const auto claims = engine.verify_token(pair->access_token);
    ASSERT_TRUE(claims.has_value()) << claims.error();
    EXPECT_EQ(claims->sub, "user");
    EXPECT_EQ(claims->exp - claims->iat, 86400);
    EXPECT_FALSE(claims->hardware_lock.has_value());
  }
  // Both engines differ in the key alone and the token is fresh, so the refusal must come from the
  // signature.
  const TokenEngine zero(key_of(0x00));
  const TokenEngine ones(key_of(0xFF));
  const auto pair = zero.issue_token("u", "e", "r", "t");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(ones.verify_token(pair->access_token).error().message(), kSignatureMismatch);
}

// The same text goes into all four claims, so the escaping on issue and the unescaping on
// verification must cancel out in each of them. The null lock must come back as an empty optional.
TEST_F(TokenEngineTest, VerifiedClaimsAreTheIssuedTextsUnchanged) {
  constexpr std::string_view kTexts[] = {"",
                                         "with space",
                                         "quote \" and \\ backslash",
                                         "tab\tline\nret\r",
                                         "caf\xC3\xA9 \xE2\x9C\x94",
                                         "\x1B[0m\x01\x1F\x7F/"};
  for (const std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    const auto claims = engine_.verify_token_at(kNow, issue(text, text, text, text));
    ASSERT_TRUE(claims.has_value()) << claims.error();
    EXPECT_EQ(*claims, (AuthClaims{std::string(text), std::string(text), std::string(text), std::string(text), kNow,
                                   kNow + 86400, std::nullopt}));
  }
}

// Only the email is malformed, so the message must name that claim and not merely report a bad
// text.
TEST_F(TokenEngineTest, IssuingRefusesTextsThatAreNotUtf8) {
  const auto pair = engine_.issue_token_at(kNow, "u", "\xFF", "r", "t");
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(), "claim `email` is not valid UTF-8");
}

// The order is structure, base64, signature, claims, then expiry. Some rows would fail at more
// than one step and so fix the order: an expired payload under a foreign signature reports the
// mismatch, not the expiry. A lone dot has an empty payload, which passes the first two steps and
// fails on the signature.
TEST_F(TokenEngineTest, VerificationFailsAtTheFirstFailingStep) {
  const std::string good = issue("u1");
  const std::size_t dot = good.find('.');
  const std::string payload = good.substr(0, dot);
  const std::string signature = good.substr(dot + 1);
  const std::string other_payload = base64(claims_json(kNow, kNow - 100));

  struct Case {
    std::string name;
    std::string token;
    std::string message;  // a prefix for claims failures
  };
  // Signatures that differ from the right one in form alone (case, white
  // space, length) are HostileInputTest's.
  const Case kCases[] = {
      {"empty", "", std::string(kInvalidTokenStructure)},
      {"no dot", payload + signature, std::string(kInvalidTokenStructure)},
      {"two dots", good + ".", std::string(kInvalidTokenStructure)},
      {"valid token twice", good + "." + good, std::string(kInvalidTokenStructure)},
      {"only a dot", ".", std::string(kSignatureMismatch)},
      {"payload without padding", payload.substr(0, payload.size() - 2) + "." + signature,
       std::string(kBase64DecodeFailed)},
      {"line break in payload", payload.substr(0, 4) + "\n" + payload.substr(4) + "." + signature,
       std::string(kBase64DecodeFailed)},
      {"url-safe payload", "-_-_." + signature, std::string(kBase64DecodeFailed)},
      {"padding inside", "Zg==" + payload + "." + signature, std::string(kBase64DecodeFailed)},
      {"non-canonical final group", "Zh==." + signature, std::string(kBase64DecodeFailed)},
      {"payload replaced, even if expired", other_payload + "." + signature, std::string(kSignatureMismatch)},
      {"payload replaced by non-JSON", base64("not json") + "." + signature, std::string(kSignatureMismatch)},
      {"signed non-JSON", signed_token(key_, "not json"), "expected value at line 1 column "},
      {"signed empty payload", signed_token(key_, ""), "EOF while parsing a value at line 1 column 0"},
      {"signed without sub and email", signed_token(key_, R"({"role":"r","tenant_id":"t","iat":1,"exp":2})"),
       "missing field `sub` at line 1 column "},
      {"signed with sub twice", signed_token(key_, R"({"sub":"a","sub":"b"})"),
       "duplicate field `sub` at line 1 column "},
      {"signed with a six-value array", signed_token(key_, R"(["a","b","c","d",1,2])"),
       "invalid length 6, expected struct AuthClaims with 7 elements at line 1 column "},
      {"signed with an eight-value array", signed_token(key_, R"(["a","b","c","d",1,2,null,null])"),
       "trailing characters at line 1 column "},
      {"signed with trailing content", signed_token(key_, claims_json(kNow, kNow) + "x"),
       "trailing characters at line 1 column "},
      {"signed, exp one second ago", signed_token(key_, claims_json(kNow, kNow - 1)), std::string(kTokenExpired)},
  };
  for (const auto& [name, token, message] : kCases) {
    SCOPED_TRACE(name);
    const std::string error = verify_error(token);
    // Cuts the error to the length of the expected text, so rows ending in "column " leave the
    // number open. An expected text must not be empty, or it would match any error.
    EXPECT_EQ(error.substr(0, message.size()), message);
    // Callers tell the failures apart by the code that comes with each.
    const auto verified = engine_.verify_token_at(kNow, token);
    ASSERT_FALSE(verified);
    // Structure, base64 and claims failures share the malformed code; only expiry and a signature
    // mismatch have their own.
    EXPECT_EQ(verified.error().code(), message == kTokenExpired        ? JwtErrorCode::kExpired
                                       : message == kSignatureMismatch ? JwtErrorCode::kBadSignature
                                                                       : JwtErrorCode::kMalformed);
  }
}

TEST_F(TokenEngineTest, VerificationAcceptsWhatTheClaimsAllow) {
  struct Case {
    std::string name;
    std::string payload;
  };
  // The key x appears twice with different types and is still accepted, whereas a repeated sub is
  // refused in the test above. The array form needs all seven values, including the null lock.
  const Case kCases[] = {
      {"exp equal to now", claims_json(kNow - 86400, kNow)},
      {"iat in the future", claims_json(kNow + 1000, kNow + 2000)},
      {"exp never expires", claims_json(-5, INT64_MAX)},
      {"extra keys", R"({"x":{"y":[1,2,{"z":null}]},"sub":"s","email":"e","role":"r","tenant_id":"t",)"
                     R"("iat":1,"exp":)" +
                         std::to_string(kNow) + R"(,"hardware_lock":"hw","x":1.5})"},
      {"array form", R"(["s","e","r","t",1,)" + std::to_string(kNow) + R"(,null])"},
      {"white space after the document", claims_json(kNow, kNow) + " \t\r\n"},
  };
  for (const auto& [name, payload] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(verify_error(signed_token(key_, payload)), "(verified)");
  }
  // Index 3 is the row with extra keys, the one that carries a lock value. Inserting or moving
  // rows before it would make this check read another payload.
  const auto claims = engine_.verify_token_at(kNow, signed_token(key_, kCases[3].payload));
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->hardware_lock, "hw");
}

// The last valid second is exp itself, kNow + 86400; the token fails one second later.
TEST_F(TokenEngineTest, ExpiryIsTestedAgainstTheCurrentSecond) {
  const std::string token = issue("u1");
  EXPECT_EQ(verify_error(token, kNow + 86400), "(verified)");
  EXPECT_EQ(verify_error(token, kNow + 86401), kTokenExpired);
  // The public operations read the clock.
  const auto pair = engine_.issue_token("u1", "e1", "admin", "t1");
  ASSERT_TRUE(pair.has_value());
  EXPECT_TRUE(engine_.verify_token(pair->access_token).has_value());
  EXPECT_EQ(engine_.verify_token(token).error().message(), kTokenExpired);  // issued in 2023
}

TEST_F(TokenEngineTest, DecodedPayloadIsTheDocumentTheSignatureCovers) {
  const auto pair = engine_.issue_token("dec", "e", "r", "t");
  ASSERT_TRUE(pair.has_value());
  const std::size_t dot = pair->access_token.find('.');
  const std::string json = forging::decoded(pair->access_token.substr(0, dot)).value();
  // Signing the decoded text again must rebuild the whole token, so neither the payload encoding
  // nor the signature can rest on other bytes.
  EXPECT_EQ(signed_token(key_, json), pair->access_token);
  const auto claims = engine_.verify_token(pair->access_token);
  ASSERT_TRUE(claims.has_value());
  // The clock chose the times, so the expected text takes them from the verified claims; the key
  // order and the null lock are still checked literally.
  EXPECT_EQ(json, R"({"sub":"dec","email":"e","role":"r","tenant_id":"t","iat":)" + std::to_string(claims->iat) +
                      R"(,"exp":)" + std::to_string(claims->exp) + R"(,"hardware_lock":null})");
  EXPECT_EQ(claims->exp - claims->iat, 86400);
}

TEST(AuthErrorTest, TakesItsMessageFromAnyKindOfText) {
  EXPECT_EQ(AuthError("text").message(), "text");
  EXPECT_EQ(AuthError(std::string("text")).message(), "text");
  EXPECT_EQ(AuthError(kTokenExpired).message(), kTokenExpired);
}

TEST(TokenEngineDeathTest, IssuingWhereTheLifetimeOverflowsIsFatal) {
  const TokenEngine engine(key_of(1));
  // Adding 86400 to this time gives INT64_MAX + 1, one past the range. The death test runs the
  // call in a child process, so the engine can still be used afterwards, where a time one second
  // earlier lands exactly on INT64_MAX and succeeds.
  EXPECT_DEATH((void)engine.issue_token_at(INT64_MAX - 86399, "u", "e", "r", "t"),
               "overflow when adding the token lifetime to the issue time");
  EXPECT_TRUE(engine.issue_token_at(INT64_MAX - 86400, "u", "e", "r", "t").has_value());
}

}  // namespace
}  // namespace quorvane::auth
