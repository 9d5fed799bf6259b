#include "jwt/jws_header_reader.hpp"
#include "jwt/jwt_claims_model.hpp"
#include "jwt/jwt_claims_reader.hpp"
#include "jwt/jwt_claims_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvane::auth::detail {
namespace {

using Typ = JwsHeader::Typ;

TEST(JwsHeaderTest, ReadsAlgTypAndKid) {
  struct Case {
    std::string_view json;
    std::optional<JwsAlgorithm> alg;  // nothing for a name of no algorithm
    Typ typ;
    std::optional<std::string> kid;
    bool none = false;  // "alg" says the token is unsigned
  };
  const Case cases[] = {
      {R"({"alg":"EdDSA","typ":"JWT","kid":"k1"})", JwsAlgorithm::kEdDSA, Typ::kAccess, "k1"},
      {R"({"alg":"HS256"})", JwsAlgorithm::kHS256, Typ::kAbsent, std::nullopt},
      {R"( { "typ" : "at+JWT" , "alg" : "HS256" } )", JwsAlgorithm::kHS256, Typ::kAccess, std::nullopt},
      {R"({"alg":"HS256","typ":"Refresh+JWT","kid":""})", JwsAlgorithm::kHS256, Typ::kRefresh, ""},
      {R"({"alg":"NONE","typ":"jose"})", std::nullopt, Typ::kOther, std::nullopt, true},
      {R"({"alg":"hs256"})", std::nullopt, Typ::kAbsent, std::nullopt},  // names are case-sensitive
      {R"({"alg":"RS256","kid":"k\u0031"})", JwsAlgorithm::kRS256, Typ::kAbsent, "k1"},
      {R"({"alg":"PS384"})", JwsAlgorithm::kPS384, Typ::kAbsent, std::nullopt},
      {R"({"alg":"ES256"})", JwsAlgorithm::kES256, Typ::kAbsent, std::nullopt},
      {R"({"alg":"ES512"})", std::nullopt, Typ::kAbsent, std::nullopt},
      {R"({"alg":"rs256"})", std::nullopt, Typ::kAbsent, std::nullopt},
      // A typ without "/" is an "application/" media type, in any case.
      {R"({"alg":"EdDSA","typ":"application/jwt"})", JwsAlgorithm::kEdDSA, Typ::kAccess, std::nullopt},
      {R"({"alg":"EdDSA","typ":"Application/AT+JWT"})", JwsAlgorithm::kEdDSA, Typ::kAccess, std::nullopt},
      {R"({"alg":"HS256","typ":"application/refresh+jwt"})", JwsAlgorithm::kHS256, Typ::kRefresh, std::nullopt},
      {R"({"alg":"HS256","typ":"APPLICATION/Refresh+JWT"})", JwsAlgorithm::kHS256, Typ::kRefresh, std::nullopt},
      {R"({"alg":"EdDSA","typ":"text/jwt"})", JwsAlgorithm::kEdDSA, Typ::kOther, std::nullopt},
      {R"({"alg":"EdDSA","typ":"/jwt"})", JwsAlgorithm::kEdDSA, Typ::kOther, std::nullopt},
      {R"({"alg":"EdDSA","typ":"application/"})", JwsAlgorithm::kEdDSA, Typ::kOther, std::nullopt},
      {R"({"alg":"EdDSA","typ":"applicationjwt"})", JwsAlgorithm::kEdDSA, Typ::kOther, std::nullopt},
      {R"({"alg":"EdDSA","typ":"application/application/jwt"})", JwsAlgorithm::kEdDSA, Typ::kOther, std::nullopt},
      {R"({"alg":"EdDSA","typ":"application/jwt; charset=utf-8"})", JwsAlgorithm::kEdDSA, Typ::kOther, std::nullopt},
      {R"({"alg":"EdDSA","typ":"application/jwt "})", JwsAlgorithm::kEdDSA, Typ::kOther, std::nullopt},
      // Members that would bring their own key are read past, never used.
      {R"({"alg":"EdDSA","jwk":{"kty":"OKP"},"jku":"https://x","x5u":"u","x5c":["c"]})", JwsAlgorithm::kEdDSA,
       Typ::kAbsent, std::nullopt},
  };
  for (const auto& [json, alg, typ, kid, none] : cases) {
    SCOPED_TRACE(json);
    const auto header = read_jws_header(json);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->alg, alg);
    EXPECT_EQ(header->alg_none, none);
    EXPECT_EQ(header->typ, typ);
    EXPECT_EQ(header->kid, kid);
  }
}

// A row added to the algorithm table is read from a header with nothing
// more to write.
TEST(JwsHeaderTest, ReadsEveryAlgorithmOfTheTableByItsName) {
  for (const JwsAlgorithmTraits& row : kJwsAlgorithms) {
    SCOPED_TRACE(row.name);
    const auto header = read_jws_header(R"({"alg":")" + std::string(row.name) + R"("})");
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->alg, row.algorithm);
    EXPECT_EQ(algorithm_name(row.algorithm), row.name);
  }
}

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
  EXPECT_FALSE(read_jws_header(std::string_view("{\"alg\":\"HS256\"}\0", 16)));
}

// Names are told apart per object, however many there are: each object may
// use a name once, and the same name again in a sibling or nested object.
TEST(JwsHeaderTest, FindsAMemberNamedTwiceAmongManyInEveryObject) {
  std::string many;
  for (int i = 0; i < 20000; ++i)
    many += ",\"m" + std::to_string(i) + "\":{\"m" + std::to_string(i) + "\":[{\"a\":1}]}";
  const std::string header = R"({"alg":"HS256")" + many;
  struct Case {
    std::string json;
    std::string_view expected;
  };
  const Case cases[] = {
      {header + "}", ""},
      {header + R"(,"m19999":0})", "the token header names a member twice: \"m19999\""},
      {header + R"(,"m0":0})", "the token header names a member twice: \"m0\""},
      {header + R"(,"x":{"m7":1,"b":2,"m7":3}})", "the token header names a member twice: \"m7\""},
      // Of several, the name whose second coming is first.
      {header + R"(,"m5":0,"m3":0})", "the token header names a member twice: \"m5\""},
      {header + R"(,"x":{"b":1,"a":1,"a":2,"b":2}})", "the token header names a member twice: \"a\""},
      {header + R"(,"x":[{"a":{"a":{"a":1}},"a":2}]})", "the token header names a member twice: \"a\""},
      {header + R"(,"x":[{"a":{"a":{"a":1,"a":1}}}]})", "the token header names a member twice: \"a\""},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json.substr(json.size() - 40));
    const auto read = read_jws_header(json);
    EXPECT_EQ(read ? "" : read.error().message(), expected);
  }
}

TEST(JwsHeaderTest, RefusesDeepNestingWithoutRecursing) {
  std::string json = R"({"alg":"HS256","x":)";
  for (int i = 0; i < 100000; ++i) json += '[';
  const auto header = read_jws_header(json);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "the token header is nested too deeply");
}

TEST(JwtClaimsReaderTest, ReadsTheClaimsPresent) {
  const auto claims =
      read_jwt_claims(R"({"sub":"u1","email":"a@b","role":"r","tenant_id":"t","iat":-5,"exp":9223372036854775807,)"
                      R"("nbf":0,"iss":"i","aud":["x","y"],"jti":"j","other":{"deep":[1,2.5,true,null]}})",
                      false);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->sub, "u1");
  EXPECT_EQ(claims->email, "a@b");
  EXPECT_EQ(claims->role, "r");
  EXPECT_EQ(claims->tenant_id, "t");
  EXPECT_EQ(claims->iat, -5);
  EXPECT_EQ(claims->exp, 9223372036854775807);
  EXPECT_EQ(claims->nbf, 0);
  EXPECT_EQ(claims->iss, "i");
  EXPECT_EQ(claims->aud, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(claims->jti, "j");
  EXPECT_TRUE(claims->json.empty());

  const auto minimal = read_jwt_claims(R"({"exp":1,"aud":"one"})", false);
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->sub);
  EXPECT_FALSE(minimal->iat);
  EXPECT_EQ(minimal->aud, std::vector<std::string>{"one"});
}

TEST(JwtClaimsReaderTest, KeepsTheClaimsObjectCompactWhenAsked) {
  // Numbers are kept as written, whatever whole seconds they stand for.
  const auto claims = read_jwt_claims("{ \"exp\" : 1e0 , \"nbf\":-0.5E1 }", true);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->exp, 1);
  EXPECT_EQ(claims->nbf, -5);
  EXPECT_EQ(claims->json, R"({"exp":1e0,"nbf":-0.5E1})");
  const auto kept =
      read_jwt_claims("{ \"exp\" : 10 , \"sub\":\"a\\u0041\\n\\/\u00e9\", \"n\": [ 1 , -0.5e3 ] }\n", true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->sub, "aA\n/\u00e9");
  EXPECT_EQ(kept->json, "{\"exp\":10,\"sub\":\"aA\\n/\u00e9\",\"n\":[1,-0.5e3]}");
}

TEST(JwtClaimsReaderTest, RefusesClaimsOfTheWrongTypeOrShape) {
  const std::string_view refused[] = {
      R"({"sub":"u"})",                          // no exp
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

// RFC 7519 section 2: a NumericDate is any JSON number. Each is read from
// its decimal text exactly, exp and iat rounded down and nbf up, and refused
// only when the whole seconds are beyond 64 bits.
TEST(JwtClaimsReaderTest, ReadsNumericDatesOfAnyJsonNumberExactly) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string number;
    std::optional<std::int64_t> down;  // exp and iat; nothing: refused
    std::optional<std::int64_t> up;    // nbf
  };
  const Case cases[] = {
      {"1797353341", 1797353341, 1797353341},
      {"1797353341.5", 1797353341, 1797353342},
      {"1797353341.0", 1797353341, 1797353341},  // what Python writes for a whole float
      {"1797353341.000000000000000000000001", 1797353341, 1797353342},  // beyond a double's precision
      {"1.9e9", 1900000000, 1900000000},
      {"1.9E+9", 1900000000, 1900000000},
      {"19e8", 1900000000, 1900000000},
      {"190000000050e-2", 1900000000, 1900000001},
      {"1e" + std::string(1000, '0') + "1", 10, 10},
      {"0", 0, 0},
      {"-0", 0, 0},
      {"-0.0e-7", 0, 0},
      {"0.5", 0, 1},
      {"-1.5", -2, -1},
      {"1e-999999999", 0, 1},
      {"-1e-999999999", -1, 0},
      {"9223372036854775807", kMax, kMax},
      {"9223372036854775807.5", kMax, std::nullopt},
      {"92233720368547758070e-1", kMax, kMax},
      {"0.92233720368547758075e19", kMax, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", kMin, kMin},
      {"-9223372036854775807.5", kMin, kMin + 1},
      {"-9223372036854775808.5", std::nullopt, kMin},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"1e18", 1000000000000000000, 1000000000000000000},
      {"1e19", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      // Exponents beyond a double's are beyond what the parser reads.
      {"0e999999999", std::nullopt, std::nullopt},
      {"1e999999999", std::nullopt, std::nullopt},
      {"-1e999999999", std::nullopt, std::nullopt},
      {"1e" + std::string(100000, '9'), std::nullopt, std::nullopt},
  };
  const auto seconds = [](const std::string& json, std::optional<std::int64_t> JwtClaims::* claim) {
    const auto read = read_jwt_claims(json, false);
    return read ? (*read).*claim : std::nullopt;
  };
  for (const auto& [number, down, up] : cases) {
    SCOPED_TRACE(number.substr(0, 60));
    const auto exp = read_jwt_claims(R"({"exp":)" + number + "}", false);
    EXPECT_EQ(exp ? std::optional(exp->exp) : std::nullopt, down);
    if (!exp) {
      EXPECT_EQ(exp.error().message(),
                "the token's claims set has an \"exp\" that is not a whole number of seconds within 64 bits");
    }
    EXPECT_EQ(seconds(R"({"exp":1,"iat":)" + number + "}", &JwtClaims::iat), down);
    EXPECT_EQ(seconds(R"({"exp":1,"nbf":)" + number + "}", &JwtClaims::nbf), up);
  }
  // Texts stay refused, whatever they hold.
  for (const std::string_view json :
       {R"({"exp":"1797353341"})", R"({"exp":1,"nbf":"1.5"})", R"({"exp":1,"iat":"1e9"})"})
    EXPECT_FALSE(read_jwt_claims(json, false)) << json;
}

TEST(JwtClaimsWriterTest, WritesCompactClaimsInTheirOrder) {
  JwtClaimsView view{"u\"1", "a@b", "r", "t\n", 10, 20, "jti", std::nullopt, std::nullopt};
  std::string out(jwt_claims_capacity(view), '\0');
  auto end = write_jwt_claims(view, out.data());
  ASSERT_TRUE(end);
  EXPECT_EQ(std::string(out.data(), *end),
            R"({"sub":"u\"1","email":"a@b","role":"r","tenant_id":"t\n","iat":10,"exp":20,"jti":"jti"})");

  view.iss = "https://issuer";
  view.aud = "api";
  out.assign(jwt_claims_capacity(view), '\0');
  end = write_jwt_claims(view, out.data());
  ASSERT_TRUE(end);
  EXPECT_EQ(std::string(out.data(), *end),
            R"({"sub":"u\"1","email":"a@b","role":"r","tenant_id":"t\n","iat":10,"exp":20,"jti":"jti",)"
            R"("iss":"https://issuer","aud":"api"})");

  view.role = "\xC3";
  out.assign(jwt_claims_capacity(view), '\0');
  const auto refused = write_jwt_claims(view, out.data());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "claim `role` is not valid UTF-8");
}

// The members the list does not name are kept, in the token's order, as
// compact JSON, after every listed claim has been read where it stands.
TEST(JwtClaimsReaderTest, KeepsOtherMembersInOrderAsCompactJson) {
  for (const bool keep_json : {false, true}) {
    const auto claims = read_jwt_claims(
        "{ \"z\" : { \"y\" : [ 1 , 2.50 , { } ] } , \"sub\":\"u\", \"exp\":1, \"plan\" : \"a\\u0062\\/c\","
        " \"n\":null, \"t\":true, \"f\":-0.5e3, \"e\":[], \"\":\"\" }",
        keep_json);
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->sub, "u");
    EXPECT_EQ(claims->exp, 1);
    EXPECT_EQ(claims->others, R"({"z":{"y":[1,2.50,{}]},"plan":"ab/c","n":null,"t":true,"f":-0.5e3,"e":[],"":""})");
  }
  // Issued claims have none, on the fast path and off it.
  const auto issued =
      read_jwt_claims(R"({"sub":"u","email":"e","role":"r","tenant_id":"t","iat":1,"exp":2,"jti":"j"})", false);
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_TRUE(issued->others.empty());
  const auto refresh = read_jwt_claims(R"({"exp":2,"jti":"j","access_ttl":300,"nbf":1.5,"aud":["a"]})", false);
  ASSERT_TRUE(refresh) << refresh.error();
  EXPECT_TRUE(refresh->others.empty());
}

// The member table finds each claim of the list by its exact name, and no
// other name, however close.
TEST(JwtClaimsTableTest, FindsEveryListedNameAndNoOther) {
  for (std::size_t i = 0; i < kJwtReservedClaims.size(); ++i) {
    const std::string name(kJwtReservedClaims[i]);
    SCOPED_TRACE(name);
    EXPECT_EQ(jwt_claim_index(name), static_cast<int>(i));
    EXPECT_TRUE(is_reserved_claim(name));
    // The same first and last byte and length, a byte more or less, another case.
    std::string near = name;
    if (near.size() > 2) {
      near[1] = near[1] == 'x' ? 'y' : 'x';
      EXPECT_EQ(jwt_claim_index(near), -1) << near;
    }
    EXPECT_EQ(jwt_claim_index(name + name.back()), -1);
    EXPECT_EQ(jwt_claim_index(name.substr(0, name.size() - 1)), -1);
    near = name;
    near[0] = static_cast<char>(near[0] - 'a' + 'A');
    EXPECT_EQ(jwt_claim_index(near), -1);
    EXPECT_FALSE(is_reserved_claim(near));
  }
  for (const std::string_view other : {"", "x", "alg", "plan", "su", "subs"})
    EXPECT_EQ(jwt_claim_index(other), -1) << other;
  EXPECT_EQ(jwt_claim_index(std::string_view("sub\0", 4)), -1);
}

// Every claim of the list, of every kind, written with a value and read
// back: the writer and the reader agree on each name and kind, so a claim
// added to the list is checked here without a line more.
TEST(JwtClaimsWriterTest, EveryListedClaimReadsBackAsWritten) {
  JwtClaimsView view;
  const auto sample = [](auto& value, std::string_view name) {
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, std::string_view> || std::is_same_v<Value, std::optional<std::string_view>> ||
                  std::is_same_v<Value, JwtTextList>)
      value = name;
    else value = static_cast<std::int64_t>(name.size()) * 1000 + 7;
  };
#define QUORVANE_TEST_SAMPLE(kind, name, source) sample(view.name, #name);
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_TEST_SAMPLE)
#undef QUORVANE_TEST_SAMPLE
  std::string out(jwt_claims_capacity(view), '\0');
  const auto end = write_jwt_claims(view, out.data());
  ASSERT_TRUE(end) << end.error();
  const std::string json(out.data(), *end);
  for (const bool keep_json : {false, true}) {
    const auto read = read_jwt_claims(json, keep_json);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->others.empty());
    const auto check = [](const auto& claim, std::string_view name) {
      SCOPED_TRACE(name);
      using Claim = std::remove_cvref_t<decltype(claim)>;
      if constexpr (std::is_same_v<Claim, std::optional<std::string>>) {
        EXPECT_EQ(claim, name);
      } else if constexpr (std::is_same_v<Claim, std::optional<std::vector<std::string>>>) {
        EXPECT_EQ(claim, std::vector<std::string>{std::string(name)});
      } else {
        EXPECT_EQ(claim, static_cast<std::int64_t>(name.size()) * 1000 + 7);
      }
    };
#define QUORVANE_TEST_CHECK(kind, name, source) check(read->name, #name);
    QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_TEST_CHECK)
#undef QUORVANE_TEST_CHECK
  }
}

}  // namespace
}  // namespace quorvane::auth::detail
