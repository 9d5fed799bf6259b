#include "legacy/issued_layout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "jwt/jwt_claims_reader.hpp"
#include "jwt/jwt_issued_layout.hpp"
#include "legacy/claims_json_reader.hpp"

namespace quorvane::auth::detail {
namespace {

// The layout issuing writes, with the given texts and integers (as written).
std::string issued(std::string_view sub, std::string_view iat = "1700000000", std::string_view exp = "1700086400",
                   std::string_view hardware_lock = "null") {
  return R"({"sub":")" + std::string(sub) + R"(","email":"e@x.dev","role":"admin","tenant_id":"t1","iat":)" +
         std::string(iat) + R"(,"exp":)" + std::string(exp) + R"(,"hardware_lock":)" + std::string(hardware_lock) + "}";
}

std::string outcome(const std::expected<AuthClaims, AuthError>& read) {
  if (!read) return "error: " + read.error().message();
  return "claims: " + read->sub + "|" + read->email + "|" + read->role + "|" + read->tenant_id + "|" +
         std::to_string(read->iat) + "|" + std::to_string(read->exp) + "|" + read->hardware_lock.value_or("(null)");
}

// The fast path and the general reader must give the same answer for every
// document. A trailing space is valid JSON that the fast path never takes, so
// each document is read as it is and with one: both readings must agree,
// errors included (every error below is found before the end of the
// document, where the space cannot move it). The table also says which
// documents the fast path takes, so that it cannot quietly stop taking any.
TEST(IssuedLayoutTest, AgreesWithTheGeneralReaderOnEveryDocument) {
  struct Case {
    std::string json;
    bool fast;  // the fast path reads it
  };
  const Case kCases[] = {
      // What issuing writes: texts of every length around the eight-byte steps.
      {issued("u"), true},
      {issued(""), true},
      {issued("1234567"), true},
      {issued("12345678"), true},
      {issued("user_123456789012345"), true},
      {issued("~ !#$%&'()*+,-./:;<=>?@[]^_`{|}\x7F"), true},
      {issued("u", "0", "-1"), true},
      {issued("u", "123456789012345678", "-123456789012345678"), true},
      {issued("u", "99999999", "-100000000"), true},
      // Valid, but not the issued layout: the general reader's alone.
      {issued("u", "9223372036854775807", "-9223372036854775808"), false},
      {issued("a\\nb"), false},
      {issued("caf\xC3\xA9"), false},
      {issued("u", "1", "2", R"("hw")"), false},
      {R"({"email":"e","sub":"s","role":"r","tenant_id":"t","iat":1,"exp":2,"hardware_lock":null})", false},
      {R"({"sub":"s","email":"e","role":"r","tenant_id":"t","iat":1,"exp":2})", false},
      {R"({"sub" :"s","email":"e","role":"r","tenant_id":"t","iat":1,"exp":2,"hardware_lock":null})", false},
      {R"({"sub":"s","email":"e","role":"r","tenant_id":"t","iat":1,"exp":2,"hardware_lock":null,"x":0})", false},
      {R"(["s","e","r","t",1,2,null])", false},
      // Near misses that are not valid claims at all.
      {issued("u", "01"), false},
      {issued("u", "-0"), false},
      {issued("u", "1.5"), false},
      {issued("u", "123456789012345678e1"), false},
      {issued("u", "18446744073709551615"), false},
      {issued("u", "99999999999999999999"), false},
      {issued("u", "+1"), false},
      {issued("u", "-"), false},
      {issued("u", "1", "2", "nul"), false},
      {issued("u", "1", "2", "0"), false},
      {issued("a\x01"), false},
      {issued("\xC3"), false},
      {issued("\\uDC00"), false},
      {issued(std::string("a\0b", 3)), false},
      {issued("u") + "x", false},
      {issued("u") + ",", false},
      {R"({"sub":"s","sub":"s","email":"e","role":"r","tenant_id":"t","iat":1,"exp":2,"hardware_lock":null})", false},
      {R"({"sub":1,"email":"e","role":"r","tenant_id":"t","iat":1,"exp":2,"hardware_lock":null})", false},
      {R"({"sub":"s","email":"e","role":"r","tenant_id":"t","iat":1,"hardware_lock":null})", false},
  };
  for (const auto& [json, fast] : kCases) {
    SCOPED_TRACE(testing::PrintToString(json));
    AuthClaims fast_claims;
    EXPECT_EQ(read_issued_layout(json, fast_claims), fast);
    const std::string spaced = json + " ";
    AuthClaims unused;
    ASSERT_FALSE(read_issued_layout(spaced, unused));

    const std::string general = outcome(read_claims_json(spaced));
    EXPECT_EQ(outcome(read_claims_json(json)), general);
    if (fast) {
      EXPECT_EQ(outcome(fast_claims), general);
    }
  }
}

// The claims of a standard token as issuing writes them, up to the optional
// members and the closing brace.
std::string jwt_issued(std::string_view sub, std::string_view iat = "1700000000") {
  return R"({"sub":")" + std::string(sub) + R"(","email":"e@x.dev","role":"admin","tenant_id":"t1","iat":)" +
         std::string(iat) + R"(,"exp":1700086400,"jti":"yFfUe9IFpEq5Ax4pX1c0Kw")";
}

std::string outcome(const std::expected<JwtClaims, AuthError>& read) {
  if (!read) return "error: " + read.error().message();
  const auto text = [](const std::optional<std::string>& claim) { return claim.value_or("(none)"); };
  std::string aud = "(none)";
  if (read->aud) {
    aud.clear();
    for (const std::string& value : *read->aud) aud += "[" + value + "]";
  }
  return "claims: " + text(read->sub) + "|" + text(read->email) + "|" + text(read->role) + "|" + text(read->tenant_id) +
         "|" + (read->iat ? std::to_string(*read->iat) : "(none)") + "|" + std::to_string(read->exp) + "|" +
         (read->nbf ? std::to_string(*read->nbf) : "(none)") + "|" + text(read->iss) + "|" + aud + "|" +
         text(read->jti) + "|" + (read->access_ttl ? std::to_string(*read->access_ttl) : "(none)");
}

// As above, for the claims of standard tokens.
TEST(IssuedLayoutTest, StandardClaimsAgreeWithTheGeneralReaderOnEveryDocument) {
  struct Case {
    std::string json;
    bool fast;
  };
  const Case kCases[] = {
      {jwt_issued("u") + "}", true},
      {jwt_issued("") + "}", true},
      {jwt_issued("12345678") + "}", true},
      {jwt_issued("~ !#$%&'()*+,-./:;<=>?@[]^_`{|}\x7F") + "}", true},
      {jwt_issued("u", "-123456789012345678") + "}", true},
      {jwt_issued("u") + R"(,"iss":"https://issuer.example"})", true},
      {jwt_issued("u") + R"(,"aud":"api"})", true},
      {jwt_issued("u") + R"(,"iss":"i","aud":""})", true},
      // Valid, but not the issued layout.
      {jwt_issued("u") + R"(,"aud":["a","b"]})", false},
      {jwt_issued("u") + R"(,"aud":"a","iss":"i"})", false},
      {jwt_issued("u") + R"(,"nbf":1})", false},
      // A refresh token's claims: the general reader's alone.
      {jwt_issued("u") + R"(,"access_ttl":300})", false},
      {jwt_issued("u") + R"(,"access_ttl":300,"iss":"i","aud":"a"})", false},
      {jwt_issued("u") + R"(,"x":{"y":[1,2]}})", false},
      {jwt_issued("a\\nb") + "}", false},
      {jwt_issued("caf\xC3\xA9") + "}", false},
      {jwt_issued("u", "9223372036854775807") + "}", false},
      // NumericDates that are not plain integers: the general reader's alone.
      {jwt_issued("u", "1.5") + "}", false},
      {jwt_issued("u", "1700000000.0") + "}", false},
      {jwt_issued("u", "17e8") + "}", false},
      {jwt_issued("u", "1.7E+9") + "}", false},
      {jwt_issued("u", "-0") + "}", false},
      {jwt_issued("u", "9223372036854775807.5") + "}", false},
      {jwt_issued("u", "123456789012345678e1") + "}", false},
      {R"({"sub":"u","email":"e","role":"r","tenant_id":"t","iat":1,"exp":1797353341.5,"jti":"j"})", false},
      {R"({"sub":"u","exp":1})", false},
      {R"({"email":"e","sub":"s","role":"r","tenant_id":"t","iat":1,"exp":2,"jti":"j"})", false},
      // Near misses that are not valid claims at all.
      {jwt_issued("u") + R"(,"iss":1})", false},
      {jwt_issued("u") + R"(,"access_ttl":"300"})", false},
      {jwt_issued("u") + R"(,"access_ttl":300.5})", false},
      {jwt_issued("u") + R"(,"aud":null})", false},
      {jwt_issued("u") + R"(,"iss":"a","iss":"b"})", false},
      {jwt_issued("u") + R"(,"aud":"a","aud":"b"})", false},
      {jwt_issued("u") + R"(,"iss":"a")", false},
      {jwt_issued("u") + "}x", false},
      {jwt_issued("u", "01") + "}", false},
      {jwt_issued("u", "99999999999999999999") + "}", false},
      {jwt_issued("u", "9223372036854775808.5") + "}", false},
      {jwt_issued("u", "1e400") + "}", false},
      {jwt_issued("a\x01") + "}", false},
      {jwt_issued("\xC3") + "}", false},
      {R"({"sub":"u","email":"e","role":"r","tenant_id":"t","iat":1,"jti":"j"})", false},
  };
  for (const auto& [json, fast] : kCases) {
    SCOPED_TRACE(testing::PrintToString(json));
    std::string text = json;
    JwtClaims fast_claims;
    EXPECT_EQ(read_issued_jwt_layout(text, fast_claims), fast);
    const std::string spaced = json + " ";
    JwtClaims unused;
    ASSERT_FALSE(read_issued_jwt_layout(spaced, unused));

    const std::string general = outcome(read_jwt_claims(spaced, false));
    EXPECT_EQ(outcome(read_jwt_claims(json, false)), general);
    if (fast) {
      EXPECT_EQ(outcome(fast_claims), general);
    }
  }
}

}  // namespace
}  // namespace quorvane::auth::detail
