// Key sets bound to issuers: a token verifies only under a key of the set
// bound to its iss, and what a token's header says about keys is never used.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "jwt_forging.hpp"
#include "quorvane_auth/jwt_engine.hpp"

namespace quorvane::auth {
namespace {

using forging::b64url;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::array<std::uint8_t, 32> kSeedA = {1, 2, 3};
constexpr std::array<std::uint8_t, 32> kSeedB = {4, 5, 6};
constexpr std::array<std::uint8_t, 32> kStranger = {7, 8, 9};

std::string outcome(const std::expected<JwtClaims, JwtError>& result) {
  return result ? "verified" : std::string(to_string(result.error().code())) + ": " + result.error().message();
}

std::string token(const std::array<std::uint8_t, 32>& seed, std::string_view kid, std::string_view claims) {
  const std::string header =
      kid.empty() ? R"({"alg":"EdDSA"})" : R"({"alg":"EdDSA","kid":")" + std::string(kid) + "\"}";
  return forging::eddsa_token(seed, header, claims);
}

TEST(JwtIssuerKeysTest, ATokenVerifiesOnlyUnderTheSetBoundToItsIssuer) {
  // Two providers; "shared" is a kid each of them uses for a key of its own,
  // and "same" one key that both publish.
  const std::vector<Jwk> a = {forging::eddsa_key("a-1", kSeedA, false), forging::eddsa_key("shared", kSeedA, false),
                              forging::eddsa_key("same", kStranger, false)};
  const std::vector<Jwk> b = {forging::eddsa_key("b-1", kSeedB, false), forging::eddsa_key("shared", kSeedB, false),
                              forging::eddsa_key("same", kStranger, false)};
  const IssuerKeys sets[] = {{"https://a.example", a}, {"https://b.example", b}};
  const auto engine = JwtEngine::create(sets);
  ASSERT_TRUE(engine) << engine.error();

  const std::string of_a = R"({"iss":"https://a.example","exp":1800000000})";
  const std::string of_b = R"({"iss":"https://b.example","exp":1800000000})";
  const std::string no_iss = R"({"exp":1800000000})";
  const std::string other = R"({"iss":"https://c.example","exp":1800000000})";
  const std::string wrong_issuer = "wrong_issuer: the token's issuer (iss) is not the one its key is bound to";
  struct Case {
    std::string token;
    std::string expected;
  };
  const Case cases[] = {
      {token(kSeedA, "a-1", of_a), "verified"},
      {token(kSeedB, "b-1", of_b), "verified"},
      // A's key signed it, and it claims to come from B: B never said so.
      {token(kSeedA, "a-1", of_b), wrong_issuer},
      {token(kSeedB, "b-1", of_a), wrong_issuer},
      {token(kSeedA, "a-1", other), wrong_issuer},
      {token(kSeedA, "a-1", no_iss), "wrong_issuer: the token names no issuer (iss), and its key is bound to one"},
      // The same kid in two sets: each set's own key checks the token.
      {token(kSeedA, "shared", of_a), "verified"},
      {token(kSeedB, "shared", of_b), "verified"},
      {token(kSeedA, "shared", of_b), wrong_issuer},
      {token(kStranger, "shared", of_a), "bad_signature: Cryptographic signature mismatch"},
      // One key that both publish verifies for either issuer.
      {token(kStranger, "same", of_a), "verified"},
      {token(kStranger, "same", of_b), "verified"},
      {token(kStranger, "same", other), wrong_issuer},
      // Without a kid, each set must hold exactly one key of the algorithm.
      {token(kSeedA, "", of_a),
       "unknown_key: the token names no key (kid), and more than one key could have signed it"},
      {token(kSeedA, "c-1", of_a), "unknown_key: no key held has the token's kid"},
      {token(kSeedA, "a-1", R"({"iss":"https://a.example","exp":1600000000})"), "expired: Token expired"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(engine->verify_access_token_at(kNow, text)), expected);

  // The issuer binding comes before what the caller asks for.
  JwtChecks checks;
  checks.iss = "https://b.example";
  EXPECT_EQ(outcome(engine->verify_access_token_at(kNow, token(kSeedA, "a-1", of_a), checks)),
            "wrong_issuer: the token's issuer (iss) is not the one required");
}

TEST(JwtIssuerKeysTest, RefusesSetsThatWouldLetAnyIssuerThrough) {
  const std::vector<Jwk> a = {forging::eddsa_key("k", kSeedA, false)};
  const std::vector<Jwk> b = {forging::eddsa_key("k", kSeedB, false)};
  const std::vector<Jwk> twice = {forging::eddsa_key("k", kSeedA, false), forging::eddsa_key("k", kSeedB, false)};
  const auto refused = [](std::initializer_list<IssuerKeys> sets) {
    const auto engine = JwtEngine::create(std::span(sets.begin(), sets.size()));
    return engine ? std::string("built") : engine.error().message();
  };
  EXPECT_EQ(refused({{"https://a.example", a}, {std::nullopt, b}}),
            "a key set bound to no issuer cannot be held beside sets bound to issuers: it would verify any issuer's "
            "tokens");
  EXPECT_EQ(refused({{"", a}}), "a key set is bound to an empty issuer");
  EXPECT_EQ(refused({{"https://a.example", a}, {"https://b.example", {}}}), "the key set holds no key");
  EXPECT_EQ(refused({}), "the key set holds no key");
  EXPECT_EQ(refused({{"https://a.example", twice}}), "two keys of the set have the same kid");
  EXPECT_EQ(refused({{"https://a.example", a}, {"https://b.example", b}}), "built");
  EXPECT_EQ(refused({{std::nullopt, a}}), "built");
  // Two sets of one issuer are two sets: the kid rule holds within each.
  EXPECT_EQ(refused({{"https://a.example", a}, {"https://a.example", b}}), "built");
}

TEST(JwtIssuerKeysTest, AnUnboundSetVerifiesAnyIssuerAsASingleSetDoes) {
  const std::vector<Jwk> a = {forging::eddsa_key("a-1", kSeedA, false)};
  const IssuerKeys unbound[] = {{std::nullopt, a}};
  const auto engine = JwtEngine::create(unbound);
  ASSERT_TRUE(engine);
  EXPECT_EQ(outcome(engine->verify_access_token_at(kNow, token(kSeedA, "a-1", R"({"exp":1800000000})"))), "verified");
  EXPECT_EQ(outcome(engine->verify_access_token_at(
                kNow, token(kSeedA, "a-1", R"({"iss":"https://c.example","exp":1800000000})"))),
            "verified");
}

// RFC 8725 section 3.10: keys are the verifier's, never the token's. A
// token may point at a key (jku, x5u) or carry one (jwk, x5c); none of it
// is fetched or used, and a token signed by the key it carries is refused.
TEST(JwtIssuerKeysTest, KeysThatATokenNamesOrCarriesAreNeverUsed) {
  const std::vector<Jwk> a = {forging::eddsa_key("a-1", kSeedA, false)};
  const auto engine = JwtEngine::create(a);
  ASSERT_TRUE(engine);
  const std::string stranger_x = b64url(forging::eddsa_key("s", kStranger).public_key);
  const std::string carried = R"("jwk":{"kty":"OKP","crv":"Ed25519","x":")" + stranger_x +
                              R"("},"jku":"https://127.0.0.1:1/jwks.json","x5u":"https://127.0.0.1:1/cert.pem",)"
                              R"("x5c":["MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA"])";
  const std::string claims = R"({"exp":1800000000})";
  const std::string with_kid = R"({"alg":"EdDSA","kid":"a-1",)" + carried + "}";
  const std::string without_kid = R"({"alg":"EdDSA",)" + carried + "}";
  const std::string stranger_kid = R"({"alg":"EdDSA","kid":"s",)" + carried + "}";
  EXPECT_EQ(outcome(engine->verify_access_token_at(kNow, forging::eddsa_token(kStranger, with_kid, claims))),
            "bad_signature: Cryptographic signature mismatch");
  EXPECT_EQ(outcome(engine->verify_access_token_at(kNow, forging::eddsa_token(kStranger, without_kid, claims))),
            "bad_signature: Cryptographic signature mismatch");
  EXPECT_EQ(outcome(engine->verify_access_token_at(kNow, forging::eddsa_token(kStranger, stranger_kid, claims))),
            "unknown_key: no key held has the token's kid");
  // Under the held key, the members are read as JSON and left alone.
  EXPECT_EQ(outcome(engine->verify_access_token_at(kNow, forging::eddsa_token(kSeedA, with_kid, claims))), "verified");
}

}  // namespace
}  // namespace quorvane::auth
