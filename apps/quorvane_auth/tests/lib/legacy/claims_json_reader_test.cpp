#include "legacy/claims_json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::auth::detail {
namespace {

constexpr std::string_view kIssued = R"({"sub":"u1","email":"e1","role":"admin","tenant_id":"t1",)"
                                     R"("iat":1700000000,"exp":1700086400,"hardware_lock":null})";

const AuthClaims kIssuedClaims{"u1", "e1", "admin", "t1", 1700000000, 1700086400, std::nullopt};

std::string error_of(std::string_view json) {
  const auto claims = read_claims_json(json);
  return claims ? "(read)" : claims.error().message();
}

TEST(ClaimsJsonReaderTest, ReadsWhatIssuingWrites) {
  const auto claims = read_claims_json(kIssued);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(*claims, kIssuedClaims);
}

TEST(ClaimsJsonReaderTest, AcceptsEveryFormTheClaimsMayTake) {
  struct Case {
    std::string_view json;
    AuthClaims claims;
  };
  const Case kCases[] = {
      // Member order, white space, escapes and unknown members of any shape.
      {" \t\r\n{ \"exp\" : 2, \"iat\":1,\"x\":[{\"a\":[1,2.5e3,null]},true,\"s\"],\"tenant_id\":\"t\","
       "\"role\":\"r\",\"email\":\"e\",\"sub\":\"s\\u00e9\\n\",\"x\":{},\"sub2\":null} \n",
       {"s\xC3\xA9\n", "e", "r", "t", 1, 2, std::nullopt}},
      // hardware_lock absent, null or a string; integers at the ends of the range.
      {R"({"sub":"","email":"","role":"","tenant_id":"","iat":-9223372036854775808,"exp":9223372036854775807})",
       {"", "", "", "", INT64_MIN, INT64_MAX, std::nullopt}},
      {R"({"sub":"a","email":"b","role":"c","tenant_id":"d","iat":-1,"exp":0,"hardware_lock":"hw"})",
       {"a", "b", "c", "d", -1, 0, "hw"}},
      {R"({"s\u0075b":"a","email":"b","role":"c","tenant_id":"d","iat":0,"exp":0})",
       {"a", "b", "c", "d", 0, 0, std::nullopt}},
      // The array form.
      {R"(["a","b","c","d",1,2,null])", {"a", "b", "c", "d", 1, 2, std::nullopt}},
      {R"([ "a" , "b","c","d",1,2,"hw" ] )", {"a", "b", "c", "d", 1, 2, "hw"}},
  };
  for (const auto& [json, expected] : kCases) {
    SCOPED_TRACE(json);
    const auto claims = read_claims_json(json);
    ASSERT_TRUE(claims.has_value()) << claims.error();
    EXPECT_EQ(*claims, expected);
  }
}

TEST(ClaimsJsonReaderTest, ReadsIntegersOfEveryLengthInTheIssuedLayout) {
  constexpr std::int64_t kValues[] = {
      0,         -1,       7, 12345678, -99999999, 100000000, 1765886400, 987654321012345678, -123456789012345678,
      INT64_MAX, INT64_MIN};
  for (const std::int64_t value : kValues) {
    const std::string text = std::to_string(value);
    SCOPED_TRACE(text);
    const std::string json = R"({"sub":"a long subject text","email":"someone@example.com","role":"r",)"
                             R"("tenant_id":"","iat":)" +
                             text + R"(,"exp":)" + text + R"(,"hardware_lock":null})";
    const auto claims = read_claims_json(json);
    ASSERT_TRUE(claims.has_value()) << claims.error();
    EXPECT_EQ(claims->iat, value);
    EXPECT_EQ(claims->exp, value);
    EXPECT_EQ(claims->sub, "a long subject text");
    EXPECT_EQ(claims->email, "someone@example.com");
  }
}

TEST(ClaimsJsonReaderTest, ReportsTheFirstProblemWithItsPosition) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  constexpr Case kCases[] = {
      // Required members, tested in order at the closing brace.
      {"{}", "missing field `sub` at line 1 column 2"},
      {R"({"role":"r"})", "missing field `sub` at line 1 column 12"},
      {R"({"sub":"s","email":"e","role":"r","tenant_id":"t","iat":1})", "missing field `exp` at line 1 column 58"},
      {"{\n\"sub\":\"s\"\n}", "missing field `email` at line 3 column 1"},
      // Duplicates, found when the second key has been read.
      {R"({"sub":"a","sub":"b"})", "duplicate field `sub` at line 1 column 16"},
      {R"({"hardware_lock":null,"hardware_lock":null})", "duplicate field `hardware_lock` at line 1 column 37"},
      // Types of the text claims.
      {R"({"sub":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"sub":-5})", "invalid type: integer `-5`, expected a string at line 1 column 9"},
      {R"({"sub":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 10"},
      {R"({"sub":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"sub":true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {R"({"sub":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"sub":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"hardware_lock":0})", "invalid type: integer `0`, expected a string at line 1 column 18"},
      // Types and ranges of the integer claims.
      {R"({"iat":"1"})", R"(invalid type: string "1", expected i64 at line 1 column 10)"},
      {R"({"iat":"a\"\\\n"})", R"(invalid type: string "a\"\\\n", expected i64 at line 1 column 16)"},
      {R"({"iat":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 10"},
      {R"({"iat":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 10"},
      {R"({"iat":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"({"exp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"exp":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 27"},
      {R"({"exp":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 27"},
      {R"({"exp":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 27"},
      {R"({"iat":null})", "invalid type: null, expected i64 at line 1 column 11"},
      {R"({"iat":1e400})", "number out of range at line 1 column 8"},
      // Other values at the top.
      {"null", "invalid type: null, expected struct AuthClaims at line 1 column 4"},
      {"42", "invalid type: integer `42`, expected struct AuthClaims at line 1 column 2"},
      {R"("x")", R"(invalid type: string "x", expected struct AuthClaims at line 1 column 3)"},
      {"false", "invalid type: boolean `false`, expected struct AuthClaims at line 1 column 5"},
      // The array form.
      {"[]", "invalid length 0, expected struct AuthClaims with 7 elements at line 1 column 2"},
      {R"(["a","b","c","d",1,2])", "invalid length 6, expected struct AuthClaims with 7 elements at line 1 column 21"},
      {R"(["a","b","c","d",1,2,null,3])", "trailing characters at line 1 column 27"},
      {R"(["a","b","c","d",1,2,null,])", "trailing comma at line 1 column 27"},
      {R"(["a","b","c","d",1,2,null x])", "trailing characters at line 1 column 27"},
      {R"(["a","b","c","d",1,2,null)", "EOF while parsing a list at line 1 column 25"},
      {R"(["a",2])", "invalid type: integer `2`, expected a string at line 1 column 6"},
      {R"(["a","b","c","d",1,2,{}])", "invalid type: map, expected a string at line 1 column 22"},
      // Content after the document, tested after the claims.
      {std::string_view(kIssued.data(), kIssued.size() - 1), "EOF while parsing an object"},
      {R"({"role":"r"} x)", "missing field `sub` at line 1 column 12"},
      // Syntax, encoding and the end of input.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"nope", "expected value at line 1 column 2"},
      {R"({"sub":"\x"})", "invalid escape at line 1 column 9"},
      {"{\"sub\":\"\xFF\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"sub\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"sub":"\udc00"})", "invalid unicode code point at line 1 column 15"},
      {R"({"sub":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 9"},
      {"{\"sub\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {R"({"iat":01})", "expected `,` or `}` at line 1 column 9"},
      {R"({"sub":"a",})", "trailing comma at line 1 column 12"},
      {R"({sub:"a"})", "key must be a string at line 1 column 2"},
  };
  for (const auto& [json, message] : kCases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(error_of(json).substr(0, message.size()), message);
  }
}

TEST(ClaimsJsonReaderTest, TrailingContentAfterTheDocument) {
  const std::string issued(kIssued);
  EXPECT_TRUE(read_claims_json(issued + " \t\r\n").has_value());
  EXPECT_EQ(error_of(issued + " x"), "trailing characters at line 1 column 114");
  EXPECT_EQ(error_of(issued + "{}"), "trailing characters at line 1 column 113");
  EXPECT_EQ(error_of(issued + std::string(1, '\0')), "trailing characters at line 1 column 113");
}

// Closed nesting in a signed token is HostileInputTest's.
TEST(ClaimsJsonReaderTest, DeepNestingIsSkippedWithoutExhaustingTheStack) {
  constexpr std::size_t kDepth = 100000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string json =
      R"({"deep":)" + nested + R"(,"sub":"a","email":"b","role":"c","tenant_id":"d","iat":1,"exp":2})";
  EXPECT_TRUE(read_claims_json(json).has_value());
  EXPECT_EQ(error_of(std::string(kDepth, '[')).substr(0, 35), "invalid type: sequence, expected a ");
  EXPECT_EQ(error_of(R"({"x":)" + std::string(kDepth, '{')), "key must be a string at line 1 column 7");
  EXPECT_EQ(error_of(R"({"x":)" + std::string(kDepth, '[')).substr(0, 25), "EOF while parsing a value");
}

}  // namespace
}  // namespace quorvane::auth::detail
