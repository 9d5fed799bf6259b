/*
 * Pins down the strict JSON layer beneath the tokens: reading a header, reading claims and writing
 * claims. The reader tests walk tables of literal JSON texts, with SCOPED_TRACE naming the row
 * that failed, and expect either parsed fields or a refusal. A refused text gives a result that
 * tests false, so an ASSERT stands before any field is read. The writer fills a buffer sized
 * beforehand by jwt_claims_capacity and returns the number of bytes used.
 */
#include "jwt_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::auth::detail {
namespace {

using Alg = JwsHeader::Alg;
using Typ = JwsHeader::Typ;

// "JWT" and "at+JWT" both read as kAccess, and typ ignores case, as "Refresh+JWT" shows. A missing
// typ is kAbsent, while an unknown one such as "jose" is kOther, so the two stay distinguishable.
// An unknown alg is no error here: it reads as kOther.
TEST(JwsHeaderTest, ReadsAlgTypAndKid) {
  struct Case {
    std::string_view json;
    Alg alg;
    Typ typ;
    // nullopt means the header has no kid. An empty kid is a value of its own and must come back
    // as "", not as absent.
    std::optional<std::string> kid;
  };
  const Case cases[] = {
      {R"({"alg":"EdDSA","typ":"JWT","kid":"k1"})", Alg::kEdDSA, Typ::kAccess, "k1"},
      {R"({"alg":"HS256"})", Alg::kHS256, Typ::kAbsent, std::nullopt},
      {R"( { "typ" : "at+JWT" , "alg" : "HS256" } )", Alg::kHS256, Typ::kAccess, std::nullopt},
      {R"({"alg":"HS256","typ":"Refresh+JWT","kid":""})", Alg::kHS256, Typ::kRefresh, ""},
      {R"({"alg":"NONE","typ":"jose"})", Alg::kNone, Typ::kOther, std::nullopt},
      {R"({"alg":"hs256"})", Alg::kOther, Typ::kAbsent, std::nullopt},  // names are case-sensitive
      {R"({"alg":"RS256","kid":"k\u0031"})", Alg::kOther, Typ::kAbsent, "k1"},
      // Members that would bring their own key are read past, never used.
      {R"({"alg":"EdDSA","jwk":{"kty":"OKP"},"jku":"https://x","x5u":"u","x5c":["c"]})", Alg::kEdDSA,
       Typ::kAbsent, std::nullopt},
  };
  for (const auto& [json, alg, typ, kid] : cases) {
    SCOPED_TRACE(json);
    const auto header = read_jws_header(json);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->alg, alg);
    EXPECT_EQ(header->typ, typ);
    EXPECT_EQ(header->kid, kid);
  }
}

// One bad detail anywhere refuses the whole header, even inside a member the reader has no use
// for, such as the repeated "a" in the nested "x".
TEST(JwsHeaderTest, RefusesWhatIsNotAStrictHeader) {
  const std::string_view refused[] = {
      R"({"typ":"JWT"})",                                 // no alg
      R"({"alg":"HS256","alg":"EdDSA"})",                 // a member twice
      R"({"alg":"HS256","x":1,"x":2})",
      R"({"alg":"HS256","x":{"a":1,"a":1}})",             // twice in a nested object
      R"({"alg":"HS256","crit":["exp"]})",                // extensions we do not know
      R"({"alg":256})",
      R"({"alg":"HS256","kid":7})",
      R"({"alg":"HS256","typ":null})",
      R"({"alg":["HS256"]})",
      R"(["alg","HS256"])",
      R"("HS256")",
      R"({"alg":"HS256"} {})",
      R"({"alg":"HS256",})",
      "",
      R"({"alg":"HS256","kid":"\udc00"})",              // lone trailing surrogate
      "{\"alg\":\"HS\xC3\x28\"}",                          // not UTF-8
      R"({"alg":"HS256","kid":"\ud800"})",                // lone surrogate
  };
  for (const std::string_view json : refused) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(read_jws_header(json));
  }
  // The JSON is 15 characters, so a length of 16 takes in the NUL after it. Without the explicit
  // length the view would end before the NUL and the text would be accepted.
  EXPECT_FALSE(read_jws_header(std::string_view("{\"alg\":\"HS256\"}\0", 16)));
}

// The brackets are never closed, so the text is also incomplete. Expecting the nesting message
// proves that the reader stops at its depth bound instead of walking to the end of the input.
TEST(JwsHeaderTest, RefusesDeepNestingWithoutRecursing) {
  std::string json = R"({"alg":"HS256","x":)";
  for (int i = 0; i < 100000; ++i) json += '[';
  const auto header = read_jws_header(json);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "the token header is nested too deeply");
}

TEST(JwtClaimsReaderTest, ReadsTheClaimsPresent) {
  const auto claims = read_jwt_claims(
      R"({"sub":"u1","email":"a@b","role":"r","tenant_id":"t","iat":-5,"exp":9223372036854775807,)"
      R"("nbf":0,"iss":"i","aud":["x","y"],"jti":"j","other":{"deep":[1,2.5,true,null]}})",
      false);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->sub, "u1");
  EXPECT_EQ(claims->email, "a@b");
  EXPECT_EQ(claims->role, "r");
  EXPECT_EQ(claims->tenant_id, "t");
  EXPECT_EQ(claims->iat, -5);
  // The largest signed 64-bit value is still accepted; the refusal test below has the next one up,
  // 9223372036854775808.
  EXPECT_EQ(claims->exp, 9223372036854775807);
  EXPECT_EQ(claims->nbf, 0);
  EXPECT_EQ(claims->iss, "i");
  EXPECT_EQ(claims->aud, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(claims->jti, "j");
  // The compact copy of the claims is made only when the second argument is true.
  EXPECT_TRUE(claims->json.empty());

  const auto minimal = read_jwt_claims(R"({"exp":1,"aud":"one"})", false);
  ASSERT_TRUE(minimal) << minimal.error();
  // Absent claims stay empty optionals, which keeps them apart from a claim given as "" or 0.
  EXPECT_FALSE(minimal->sub);
  EXPECT_FALSE(minimal->iat);
  // A single string and an array end up in the same form: "one" becomes a list of one.
  EXPECT_EQ(minimal->aud, std::vector<std::string>{"one"});
}

TEST(JwtClaimsReaderTest, KeepsTheClaimsObjectCompactWhenAsked) {
  const auto claims =
      read_jwt_claims("{ \"exp\" : 1e0 , \"sub\":\"a\\u0041\\n\\/\", \"n\": [ 1 , -0.5 ] }\n", true);
  ASSERT_FALSE(claims);  // exp must be an integer
  const auto kept = read_jwt_claims("{ \"exp\" : 10 , \"sub\":\"a\\u0041\\n\\/\u00e9\", \"n\": [ 1 , -0.5e3 ] }\n", true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->sub, "aA\n/\u00e9");
  // The kept JSON is rewritten, not cut from the input: spaces go and strings get only the escapes
  // they need, but a number keeps its spelling, so -0.5e3 does not turn into -500.
  EXPECT_EQ(kept->json, "{\"exp\":10,\"sub\":\"aA\\n/\u00e9\",\"n\":[1,-0.5e3]}");
}

// exp is the one claim that must be present. A known claim of the wrong type refuses the token's
// claims as a whole; it is not treated as absent.
TEST(JwtClaimsReaderTest, RefusesClaimsOfTheWrongTypeOrShape) {
  const std::string_view refused[] = {
      R"({"sub":"u"})",                          // no exp
      R"({"exp":1.0})",                          // not an integer
      R"({"exp":1e3})",
      R"({"exp":9223372036854775808})",          // beyond 64 bits
      R"({"exp":-9223372036854775809})",
      R"({"exp":"1"})",
      R"({"exp":1,"iat":true})",
      R"({"exp":1,"nbf":null})",
      R"({"exp":1,"exp":2})",                    // a member twice
      R"({"exp":1,"sub":"a","sub":"a"})",
      R"({"exp":1,"x":1,"x":1})",
      R"({"exp":1,"sub":1})",
      R"({"exp":1,"email":["a"]})",
      R"({"exp":1,"tenant_id":{}})",
      R"({"exp":1,"aud":1})",
      R"({"exp":1,"aud":["a",1]})",
      R"({"exp":1,"aud":[["a"]]})",
      R"({"exp":1,"aud":[{}]})",
      R"({"exp":1,"iss":null})",
      R"([{"exp":1}])",
      R"({"exp":1}x)",
      "{\"exp\":1,\"sub\":\"\xFF\"}",
      "{\"exp\":1,\"sub\":\"\xED\xA0\x80\"}",  // an encoded surrogate
  };
  for (const std::string_view json : refused) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(read_jwt_claims(json, false));
  }
}

TEST(JwtClaimsWriterTest, WritesCompactClaimsInTheirOrder) {
  JwtClaimsView view{"u\"1", "a@b", "r", "t\n", 10, 20, "jti", std::nullopt, std::nullopt};
  // The capacity may exceed what is written, so the comparisons below take only the first *end
  // bytes.
  std::string out(jwt_claims_capacity(view), '\0');
  auto end = write_jwt_claims(view, out.data());
  ASSERT_TRUE(end);
  EXPECT_EQ(std::string(out.data(), *end),
            R"({"sub":"u\"1","email":"a@b","role":"r","tenant_id":"t\n","iat":10,"exp":20,"jti":"jti"})");

  view.iss = "https://issuer";
  view.aud = "api";
  // The buffer is sized anew because iss and aud have made the claims longer than the first
  // capacity allowed for.
  out.assign(jwt_claims_capacity(view), '\0');
  end = write_jwt_claims(view, out.data());
  ASSERT_TRUE(end);
  EXPECT_EQ(std::string(out.data(), *end),
            R"({"sub":"u\"1","email":"a@b","role":"r","tenant_id":"t\n","iat":10,"exp":20,"jti":"jti",)"
            R"("iss":"https://issuer","aud":"api"})");

  // 0xC3 opens a two-byte UTF-8 sequence that never ends. The error names the claim, so a caller
  // can tell which of its fields was at fault.
  view.role = "\xC3";
  out.assign(jwt_claims_capacity(view), '\0');
  const auto refused = write_jwt_claims(view, out.data());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "claim `role` is not valid UTF-8");
}

}  // namespace
}  // namespace quorvane::auth::detail
