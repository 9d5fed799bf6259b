/*
 * Drives JwtEngine through creating, issuing, verifying and refreshing at chosen moments, and pins
 * the exact claims, messages and error codes that come back. Tests take one of two roads: the
 * engine issues a pair whose parts are decoded and verified again, or the forging helpers sign a
 * hand-written header and claims set that the engine itself might not write. On the second road
 * the token is usually signed with the key the engine holds, so that a refusal comes from the rule
 * being tested and not from the signature. Time is passed into the calls, so results do not depend
 * on the machine's clock.
 */
#include "quorvane_auth/jwt_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jwt_forging.hpp"
#include "text/base64url.hpp"

namespace quorvane::auth {
namespace {

using forging::b64url;

// Literals further down are worked out from this value: 1700086400 is one day later, 1702592000 is
// 30 days later and 1700000100 is 100 seconds later. Changing it means changing them too.
constexpr std::int64_t kNow = 1'700'000'000;
// Exactly 32 bytes, the least that RFC 7518 allows for an HS256 key.
constexpr std::string_view kHsSecret = "0123456789abcdef0123456789abcdef";
// RFC 8032 section 7.1, test 1.
constexpr std::array<std::uint8_t, 32> kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                                0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                                0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
// A second key pair, for signatures and public keys that must not match those of kSeed.
constexpr std::array<std::uint8_t, 32> kOtherSeed = {7};

// Tests that expect a refusal call JwtEngine::create themselves; here the set must be accepted,
// since the engine is moved out of the result.
JwtEngine engine_of(std::vector<Jwk> keys) {
  auto engine = JwtEngine::create(keys);
  if (!engine) ADD_FAILURE() << engine.error();
  return std::move(*engine);
}

// The ids hs-1 and ed-1 are repeated in hand-written headers below, so a change here must be made
// there as well. Two engines built by separate calls hold the same key, and one verifies what the
// other issued.
JwtEngine hs256_engine() { return engine_of({forging::hs256_key("hs-1", kHsSecret)}); }
JwtEngine eddsa_engine() { return engine_of({forging::eddsa_key("ed-1", kSeed)}); }

// The fields are given by position and the optional ones left empty. Tests change a copy, so one
// test cannot affect another.
const JwtIssueClaims kUser{"usr_1", "a@example.com", "admin", "tenant", kJwtDefaultLifetimeSeconds, {}, {}, {}, {}};

// Part 0 is the header and part 1 the claims. The loop steps past one dot for each part skipped,
// and the text up to the next dot is decoded with no check of the signature.
std::string decoded_part(std::string_view token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  const std::size_t end = token.find('.', start);
  std::string bytes;
  EXPECT_TRUE(detail::base64url_decode_append(token.substr(start, end - start), bytes));
  return bytes;
}

// Success reads as "verified", which lets one table column hold both the tokens that pass and the
// exact message of those that do not.
std::string error_of(const std::expected<JwtClaims, JwtError>& result) {
  return result ? "verified" : result.error().message();
}

TEST(JwtEngineTest, IssuesTokensOfTheFixedShapeThatVerify) {
  for (const bool eddsa : {false, true}) {
    SCOPED_TRACE(eddsa ? "EdDSA" : "HS256");
    const JwtEngine engine = eddsa ? eddsa_engine() : hs256_engine();
    const std::string alg = eddsa ? "EdDSA" : "HS256";
    const std::string kid = eddsa ? "ed-1" : "hs-1";
    const auto pair = engine.issue_pair_at(kNow, kUser);
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->token_type, "Bearer");
    EXPECT_EQ(pair->expires_in, 86400);

    // The header is compared as text, so the order of its members and the absence of white space
    // are part of what is fixed.
    EXPECT_EQ(decoded_part(pair->access_token, 0), R"({"alg":")" + alg + R"(","typ":"JWT","kid":")" + kid + R"("})");
    const std::string claims = decoded_part(pair->access_token, 1);
    // Everything up to the value of the jti can be foretold; the value itself is new for each
    // token, so only its length is checked below.
    const std::string prefix =
        R"({"sub":"usr_1","email":"a@example.com","role":"admin","tenant_id":"tenant","iat":1700000000,)"
        R"("exp":1700086400,"jti":")";
    ASSERT_TRUE(claims.starts_with(prefix)) << claims;
    EXPECT_EQ(claims.size(), prefix.size() + 22 + 2);  // 128 bits of jti in base64url, then "}

    // The refresh token is HS256 even when the key is an Ed25519 one, yet its kid still names that
    // key. Only its typ sets its header apart from that of an HS256 access token.
    EXPECT_EQ(decoded_part(pair->refresh_token, 0), R"({"alg":"HS256","typ":"refresh+jwt","kid":")" + kid + R"("})");
    // 1702592000 is kNow plus 2592000 seconds, the 30 days of a refresh token, whatever the
    // lifetime of the access token.
    EXPECT_NE(decoded_part(pair->refresh_token, 1).find(R"("exp":1702592000,"jti":")"), std::string::npos);

    const auto verified = engine.verify_access_token_at(kNow, pair->access_token);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->sub, "usr_1");
    EXPECT_EQ(verified->email, "a@example.com");
    EXPECT_EQ(verified->role, "admin");
    EXPECT_EQ(verified->tenant_id, "tenant");
    EXPECT_EQ(verified->iat, kNow);
    EXPECT_EQ(verified->exp, kNow + 86400);
    EXPECT_FALSE(verified->iss);
    EXPECT_FALSE(verified->aud);

    const auto refreshed = engine.verify_refresh_token_at(kNow, pair->refresh_token);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->exp, kNow + kJwtRefreshLifetimeSeconds);
    // The two tokens of a pair have ids of their own, so one can be told from the other by id
    // alone.
    EXPECT_NE(refreshed->jti, verified->jti);
  }
}

TEST(JwtEngineTest, WritesIssuerAudienceAndLifetimeWhenGiven) {
  const JwtEngine engine = eddsa_engine();
  JwtIssueClaims claims = kUser;
  claims.ttl = 60;
  claims.iss = "https://auth.example";
  claims.aud = "api";
  const auto pair = engine.issue_pair_at(kNow, claims);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->expires_in, 60);
  // The optional claims come after the jti, issuer before audience; the leading quote is the one
  // that closes the jti.
  EXPECT_TRUE(decoded_part(pair->access_token, 1).ends_with(R"(","iss":"https://auth.example","aud":"api"})"));
  // The braces fill JwtChecks by position: leeway, issuer, audience, and in some tests a fourth
  // value that asks for the claims object to be kept.
  const auto verified = engine.verify_access_token_at(kNow, pair->access_token, {0, "https://auth.example", "api"});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->exp, kNow + 60);
  // exp is the first second at which the token is refused, so with a lifetime of 60 it is expired
  // at kNow + 60 exactly. The audience is still named, because the token carries one.
  EXPECT_EQ(error_of(engine.verify_access_token_at(kNow + 60, pair->access_token, {0, {}, "api"})), kTokenExpired);
}

// The refresh token's claims are the access token's with an exp and a jti
// of their own and the session's access lifetime after them unless it is the
// default (which a refresh token without one means), byte for byte,
// whatever the texts before them and whichever optional claims follow (texts
// of three lengths move the boundary of the base64url groups that the two
// tokens share).
TEST(JwtEngineTest, RefreshClaimsAreTheAccessClaimsWithTheirOwnExpiryAndId) {
  const JwtEngine engine = hs256_engine();
  // From exp to the jti's closing quote.
  const auto exp_and_jti = [](const std::string& claims) {
    // Cuts out the stretch in which the two tokens differ. The 7 steps over the characters of
    // "jti":" to the value, and the + 1 takes in the closing quote.
    const std::size_t start = claims.find(R"("exp":)");
    const std::size_t jti = claims.find(R"("jti":")", start) + 7;
    return claims.substr(start, claims.find('"', jti) + 1 - start);
  };
  // One, two and three bytes shift what follows through the three positions of a base64 group. The
  // fourth text adds a two-byte character, quotes and a line feed, which have to be escaped alike
  // in both tokens.
  for (const std::string_view sub : {"u", "us", "usr", "caf\xC3\xA9 \"q\"\n"}) {
    for (const bool optional : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(sub) + (optional ? " with iss and aud" : ""));
      JwtIssueClaims claims = kUser;
      claims.sub = sub;
      if (optional) {
        claims.iss = "https://auth.example";
        claims.aud = "api";
        claims.refresh_exp = kNow + 1;
        claims.ttl = 1;
        claims.access_ttl = 300;  // a refresh near the end of a session of five-minute tokens
      }
      const auto pair = engine.issue_pair_at(kNow, claims);
      ASSERT_TRUE(pair) << pair.error();
      const std::string access = decoded_part(pair->access_token, 1);
      const std::string refresh = decoded_part(pair->refresh_token, 1);
      const std::string access_tail = exp_and_jti(access);
      // The lifetime of the session, not of this one token: in the optional case it is 300
      // although the access token lives for 1 second. Without access_ttl the two are the same,
      // here the default.
      const std::int64_t session_ttl = claims.access_ttl.value_or(claims.ttl);
      // Adds the member that only the refresh token has. 300 gives ,"access_ttl":300 after the
      // jti, and the default of 86400 adds nothing.
      const std::string refresh_tail =
          exp_and_jti(refresh) +
          (session_ttl == kJwtDefaultLifetimeSeconds ? "" : R"(,"access_ttl":)" + std::to_string(session_ttl));
      // Puts the refresh token's stretch into the access token's claims. If the result equals the
      // refresh claims, the bytes before and after that stretch are the same in both.
      std::string expected = access;
      expected.replace(access.find(access_tail), access_tail.size(), refresh_tail);
      EXPECT_EQ(refresh, expected);
      EXPECT_TRUE(refresh_tail.starts_with(
          R"("exp":)" + std::to_string(claims.refresh_exp.value_or(kNow + kJwtRefreshLifetimeSeconds)) + R"(,"jti":")"))
          << refresh_tail;

      // No audience is passed even when the token carries one: unlike an access token, a refresh
      // token is accepted without it.
      const auto refreshed = engine.verify_refresh_token_at(kNow, pair->refresh_token);
      ASSERT_TRUE(refreshed) << refreshed.error();
      EXPECT_EQ(refreshed->sub, std::string(sub));
      EXPECT_EQ(refreshed->aud.has_value(), optional);
      EXPECT_EQ(refreshed->access_ttl, session_ttl);
      EXPECT_EQ(engine.verify_access_token_at(kNow, pair->access_token)->access_ttl, std::nullopt);
    }
  }
}

// A caller that keeps a session learns the pair's ids from issuing: they
// are what verifying the tokens reads back.
TEST(JwtEngineTest, IssuingGivesTheIdsItWrote) {
  for (const bool eddsa : {false, true}) {
    // An unset optional leaves the engine to choose the end of the session; kNow + 60 is an end
    // carried over from an earlier pair.
    for (const std::optional<std::int64_t> refresh_exp : {std::optional<std::int64_t>(), std::optional(kNow + 60)}) {
      SCOPED_TRACE(std::string(eddsa ? "EdDSA" : "HS256") + (refresh_exp ? " carried refresh_exp" : ""));
      const JwtEngine engine = eddsa ? eddsa_engine() : hs256_engine();
      JwtIssueClaims claims = kUser;
      claims.refresh_exp = refresh_exp;
      const auto issued = engine.issue_at(kNow, claims);
      ASSERT_TRUE(issued) << issued.error();
      const auto access = engine.verify_access_token_at(kNow, issued->pair.access_token);
      const auto refresh = engine.verify_refresh_token_at(kNow, issued->pair.refresh_token);
      // Both tokens must verify before their claims are read below.
      ASSERT_TRUE(access && refresh);
      EXPECT_EQ(issued->ids.access_jti(), access->jti.value_or(""));
      EXPECT_EQ(issued->ids.refresh_jti(), refresh->jti.value_or(""));
      // Also catches two missing ids, which would otherwise pass the lines above as two equal
      // empty texts.
      EXPECT_NE(issued->ids.access_jti(), issued->ids.refresh_jti());
      EXPECT_EQ(issued->ids.iat, refresh->iat.value_or(0));
      EXPECT_EQ(issued->ids.access_exp, access->exp);
      EXPECT_EQ(issued->ids.refresh_exp, refresh->exp);
      // With the session ending at kNow + 60, the access token is still reported to live for 86400
      // seconds. Issuing takes the lifetime as given; cutting it to the session's end is the work
      // of refreshed_claims.
      EXPECT_EQ(issued->pair.expires_in, claims.ttl);
    }
  }
}

// Only this engine writes refresh tokens, but what it reads back from one
// is checked all the same: an access lifetime (access_ttl) it could not
// have written is refused; a refresh token without one is for a session of
// the default lifetime.
TEST(JwtEngineTest, ReadsTheSessionsAccessLifetimeFromARefreshToken) {
  const JwtEngine engine = hs256_engine();
  std::array<std::uint8_t, 32> refresh_key{};
  // Refresh tokens are signed not with the secret but with a key derived from it by HKDF. The salt
  // is empty, and the label must match the engine's to the byte, or the forged tokens would fail
  // on their signature before access_ttl is read.
  detail::hkdf_sha256({}, forging::bytes_of(kHsSecret), "quorvane-auth refresh token MAC key v1", refresh_key);
  const std::string header = R"({"alg":"HS256","typ":"refresh+jwt","kid":"hs-1"})";
  const auto refreshed = [&](std::string_view access_ttl) {
    std::string claims = R"({"sub":"u","exp":1700000100)";
    // The value is spliced in as raw JSON, so a row can pass a quoted text, a fraction or null as
    // well as a number. Empty leaves the member out.
    if (!access_ttl.empty()) claims.append(R"(,"access_ttl":)").append(access_ttl);
    claims += '}';
    const std::string mac_key(reinterpret_cast<const char*>(refresh_key.data()), refresh_key.size());
    return engine.verify_refresh_token_at(kNow, forging::hs256_token(mac_key, header, claims));
  };
  ASSERT_TRUE(refreshed("")) << refreshed("").error();
  EXPECT_EQ(refreshed("")->access_ttl, kJwtDefaultLifetimeSeconds);
  ASSERT_TRUE(refreshed("1")) << refreshed("1").error();
  EXPECT_EQ(refreshed("1")->access_ttl, 1);
  // 31536000 is 365 days of 86400 seconds; the limit itself is accepted, and one second more is
  // refused in the table below.
  EXPECT_EQ(refreshed("31536000")->access_ttl, kJwtMaxLifetimeSeconds);
  const std::string out_of_range = "the refresh token's access lifetime (access_ttl) is outside 1 to 31536000 seconds";
  const std::string not_whole =
      "the token's claims set has an \"access_ttl\" that is not a whole number of seconds within 64 bits";
  // Whole numbers beyond the limits get the message about the range; a text, a fraction and null
  // get the one about the type. null does not count as a missing member, which would mean the
  // default.
  const std::pair<std::string_view, std::string> refused[] = {
      {"0", out_of_range},    {"-300", out_of_range}, {"31536001", out_of_range},
      {"\"300\"", not_whole}, {"300.5", not_whole},   {"null", not_whole},
  };
  for (const auto& [access_ttl, message] : refused) EXPECT_EQ(error_of(refreshed(access_ttl)), message) << access_ttl;
}

TEST(JwtEngineTest, RefusesIssuingOutsideItsLimits) {
  const JwtEngine engine = hs256_engine();
  // Each value is tried first as the token's lifetime and then as the session's. In the second try
  // the lifetime is a good 60, so the refusal can only come from access_ttl.
  for (const std::int64_t ttl : {std::int64_t{0}, std::int64_t{-1}, kJwtMaxLifetimeSeconds + 1}) {
    JwtIssueClaims claims = kUser;
    claims.ttl = ttl;
    EXPECT_FALSE(engine.issue_pair_at(kNow, claims)) << ttl;
    claims.ttl = 60;
    claims.access_ttl = ttl;
    EXPECT_FALSE(engine.issue_pair_at(kNow, claims)) << ttl;
  }
  JwtIssueClaims claims = kUser;
  // C0 80 is an overlong spelling of the zero character, which strict UTF-8 forbids.
  claims.email = "\xC0\x80";
  EXPECT_FALSE(engine.issue_pair_at(kNow, claims));
  // Ten seconds before the end of the 64-bit range, one day more would overflow; the engine has to
  // refuse and not write an expiry that has wrapped around.
  EXPECT_FALSE(engine.issue_pair_at(std::numeric_limits<std::int64_t>::max() - 10, kUser));

  // The last argument leaves the private part out. Such a key makes a usable engine, but one that
  // only verifies.
  const JwtEngine public_only = engine_of({forging::eddsa_key("ed-1", kSeed, false)});
  EXPECT_FALSE(public_only.can_issue());
  const auto refused = public_only.issue_pair_at(kNow, kUser);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kJwtNoSigningKey);
}

TEST(JwtEngineTest, RefusesKeySetsThatCannotBeUsed) {
  // The private seed is from one pair and the public key from another; signatures made with the
  // first would not verify with the second.
  Jwk mismatched = forging::eddsa_key("ed-1", kSeed);
  mismatched.public_key = forging::eddsa_key("x", kOtherSeed).public_key;
  // A set is refused whole: one key that cannot be used spoils it even beside a good one. Ids must
  // be present and unique across algorithms, as the row with an HS256 and an EdDSA key both called
  // "same" shows.
  const std::vector<std::vector<Jwk>> refused = {
      {},
      {forging::hs256_key("k", "too short for HS256")},
      {forging::hs256_key("k", "")},
      {forging::hs256_key("", kHsSecret)},
      {forging::hs256_key("same", kHsSecret), forging::eddsa_key("same", kSeed)},
      {mismatched},
      // Placeholders of zero bytes, alone and after a good key.
      {forging::hs256_key("k", std::string(32, '\0'))},
      {forging::eddsa_key("ed-0", {})},
      {forging::hs256_key("k", kHsSecret), forging::hs256_key("z", std::string(64, '\0'))},
      {forging::eddsa_key("ed-1", kSeed), forging::eddsa_key("ed-0", {})},
  };
  for (const auto& keys : refused) EXPECT_FALSE(JwtEngine::create(keys)) << keys.size();
  // A published key has no secret to be zero.
  EXPECT_TRUE(JwtEngine::create(std::vector<Jwk>{forging::eddsa_key("ed-0", {}, false)}));
}

TEST(JwtEngineTest, APublishedKeyVerifiesWhatItsPrivateKeySigned) {
  // The engine that signs is a temporary and is gone after this line; the verifier below is built
  // from public keys alone.
  const auto pair = eddsa_engine().issue_pair_at(kNow, kUser);
  ASSERT_TRUE(pair);
  // The key that signed stands second, so the verifier has to choose by kid and cannot rely on the
  // first key.
  const JwtEngine verifier =
      engine_of({forging::eddsa_key("other", kOtherSeed, false), forging::eddsa_key("ed-1", kSeed, false)});
  EXPECT_EQ(error_of(verifier.verify_access_token_at(kNow, pair->access_token)), "verified");
  // Nor a published key, nor k, verifies a refresh token.
  EXPECT_EQ(error_of(verifier.verify_access_token_at(kNow, pair->refresh_token)),
            "a refresh token is not an access token");
  EXPECT_FALSE(verifier.verify_refresh_token_at(kNow, pair->refresh_token));

  const auto hs_pair = hs256_engine().issue_pair_at(kNow, kUser);
  ASSERT_TRUE(hs_pair);
  const std::string_view refresh = hs_pair->refresh_token;
  const std::string_view input = refresh.substr(0, refresh.rfind('.'));
  // Signs the refresh token's own header and claims with the plain secret and expects a different
  // signature. Were they equal, the derived key would not be in use, and whoever holds the secret
  // could sign refresh tokens with it directly.
  EXPECT_NE(b64url(detail::HmacSha256Key(forging::bytes_of(kHsSecret)).mac(input)),
            refresh.substr(refresh.rfind('.') + 1));
}

TEST(JwtEngineTest, ChecksTheTimeWindowWithLeeway) {
  const JwtEngine engine = hs256_engine();
  const std::string header = R"({"alg":"HS256","typ":"JWT","kid":"hs-1"})";
  // A window with both ends: valid from second 900 up to, but not including, second 1000.
  const std::string token = forging::hs256_token(kHsSecret, header, R"({"exp":1000,"nbf":900})");
  struct Case {
    std::int64_t now;
    std::int64_t leeway;
    std::string_view expected;
  };
  // Leeway widens the window at both ends. With 10 seconds, exp 1000 is refused from 1010 on, so
  // 1009 passes, and nbf 900 is reached at 890, so 889 is still too early.
  const Case cases[] = {
      {999, 0, "verified"}, {1000, 0, kTokenExpired},  {1009, 10, "verified"}, {1010, 10, kTokenExpired},
      {900, 0, "verified"}, {899, 0, kJwtNotYetValid}, {890, 10, "verified"},  {889, 10, kJwtNotYetValid},
  };
  for (const auto& [now, leeway, expected] : cases) {
    EXPECT_EQ(error_of(engine.verify_access_token_at(now, token, {leeway, {}, {}})), expected)
        << now << " leeway " << leeway;
  }
  // 950 lies well inside the window, so these two are refused for the leeway alone. The next check
  // shows that 3600 is still allowed.
  EXPECT_FALSE(engine.verify_access_token_at(950, token, {-1, {}, {}}));
  EXPECT_FALSE(engine.verify_access_token_at(950, token, {3601, {}, {}}));
  // Limits of 64 bits, without overflow.
  const std::string far =
      forging::hs256_token(kHsSecret, header, R"({"exp":9223372036854775807,"nbf":-9223372036854775808})");
  // Adding the leeway to this exp, or taking it from this nbf, would leave the 64-bit range. The
  // comparison has to be made without that overflow and still find the token valid.
  EXPECT_EQ(error_of(engine.verify_access_token_at(kNow, far, {3600, {}, {}})), "verified");
}

// A NumericDate with a fraction or an exponent: exp counts from its second,
// nbf from the next one; never a moment the token was not given.
TEST(JwtEngineTest, ChecksTheTimeWindowOfFractionalNumericDates) {
  const JwtEngine engine = hs256_engine();
  const auto token = [](std::string_view claims) {
    return forging::hs256_token(kHsSecret, R"({"alg":"HS256","typ":"JWT","kid":"hs-1"})", claims);
  };
  struct Case {
    std::string_view claims;
    std::int64_t now;
    std::string_view expected;
  };
  // exp 1000.5 counts as 1000 and is refused at 1000; nbf 900.5 counts as 901 and is refused at
  // 900. 9.000001e2 is 900.0001, so it too is rounded up to 901. Rounding this way can only
  // shorten the window.
  const Case cases[] = {
      {R"({"exp":1000.5})", 999, "verified"},
      {R"({"exp":1000.5})", 1000, kTokenExpired},
      {R"({"exp":1.0005e3})", 1000, kTokenExpired},
      {R"({"exp":1000.0})", 999, "verified"},
      {R"({"exp":1e3})", 1000, kTokenExpired},
      {R"({"exp":1e4,"nbf":900.5})", 900, kJwtNotYetValid},
      {R"({"exp":1e4,"nbf":900.5})", 901, "verified"},
      {R"({"exp":1e4,"nbf":9.000001e2})", 900, kJwtNotYetValid},
      {R"({"exp":1e4,"nbf":9e2,"iat":899.9})", 900, "verified"},
  };
  for (const auto& [claims, now, expected] : cases)
    EXPECT_EQ(error_of(engine.verify_access_token_at(now, token(claims))), expected) << claims << " at " << now;
  // The claims come back as whole seconds: 1e4 as 10000, 9e2 as 900, and iat 899.9 rounded down to
  // 899.
  const auto claims = engine.verify_access_token_at(900, token(R"({"exp":1e4,"nbf":9e2,"iat":899.9})"));
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->exp, 10000);
  EXPECT_EQ(claims->nbf, 900);
  EXPECT_EQ(claims->iat, 899);
}

// The header is bounded before it is decoded: 4096 bytes are read, one more
// is refused unread, whichever way the token is verified.
TEST(JwtEngineTest, RefusesAHeaderLongerThan4096BytesUnread) {
  // 4096 bytes are 1365 groups of three and one byte over: 1365 * 4 + 2 = 5462 characters without
  // padding.
  static_assert(detail::base64url_encoded_size(kJwtMaxHeaderBytes) == 5462);
  const JwtEngine engine = hs256_engine();
  const JwtEngine public_only = engine_of({forging::eddsa_key("ed-1", kSeed, false)});
  // Pads the header to exactly size bytes. The 2 keeps room for the closing quote and brace, and
  // size must be larger than the fixed text before it.
  const auto header = [](std::string_view typ, std::size_t size) {
    std::string json = R"({"alg":"HS256","typ":")" + std::string(typ) + R"(","kid":"hs-1","x":")";
    json.append(size - json.size() - 2, 'x');
    return json + "\"}";
  };
  const std::string claims = R"({"exp":2000000000})";
  // The same derivation as for the engine's refresh key. With the right key, the header of 4096
  // bytes can verify, and the one of 4097 can only be refused for its length.
  const auto mac_key = [] {
    std::array<std::uint8_t, 32> key;
    detail::hkdf_sha256({}, forging::bytes_of(kHsSecret), "quorvane-auth refresh token MAC key v1", key);
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
  }();
  for (const std::size_t size : {kJwtMaxHeaderBytes, kJwtMaxHeaderBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string_view expected = size > kJwtMaxHeaderBytes ? kJwtHeaderTooLong : std::string_view("verified");
    const std::string access = forging::hs256_token(kHsSecret, header("JWT", size), claims);
    // The first dot stands right after the encoded header, so its position is the encoded length.
    // 4097 bytes leave two bytes over: 1365 * 4 + 3 = 5463.
    EXPECT_EQ(access.find('.'), size == kJwtMaxHeaderBytes ? 5462u : 5463u);
    EXPECT_EQ(error_of(engine.verify_access_token_at(kNow, access)), expected);
    const std::string refresh = forging::hs256_token(mac_key, header("refresh+jwt", size), claims);
    EXPECT_EQ(error_of(engine.verify_refresh_token_at(kNow, refresh)), expected);
  }
  // Refused before any key is looked for, and before the signature.
  const std::string forged = b64url(header("JWT", 1 << 20)) + "." + b64url(claims) + ".c2ln";
  EXPECT_EQ(error_of(public_only.verify_access_token_at(kNow, forged)), kJwtHeaderTooLong);
  EXPECT_EQ(error_of(engine.verify_refresh_token_at(kNow, forged)), kJwtHeaderTooLong);
}

TEST(JwtEngineTest, ChecksIssuerAndAudienceAsRfc7519Says) {
  const JwtEngine engine = hs256_engine();
  // The header has no typ, which an access token may leave out. The extra members follow exp and
  // so start with a comma.
  const auto token = [](std::string_view extra) {
    return forging::hs256_token(kHsSecret, R"({"alg":"HS256","kid":"hs-1"})",
                                std::string(R"({"exp":2000000000)") + std::string(extra) + "}");
  };
  struct Case {
    std::string_view claims;
    std::optional<std::string_view> iss;
    std::optional<std::string_view> aud;
    bool verifies;
  };
  // The two claims differ when nothing is asked for: an issuer is then ignored, but an audience
  // makes the token refused, an empty array included. When asked for, a claim must be present and
  // match exactly, so "A" and "a " do not match "a".
  const Case cases[] = {
      {"", {}, {}, true},
      {R"(,"iss":"a")", {}, {}, true},
      {R"(,"iss":"a")", "a", {}, true},
      {R"(,"iss":"a")", "A", {}, false},
      {R"(,"iss":"a")", "a ", {}, false},
      {"", "a", {}, false},
      {R"(,"aud":"x")", {}, {}, false},
      {R"(,"aud":"x")", {}, "x", true},
      {R"(,"aud":"x")", {}, "y", false},
      {R"(,"aud":["y","x"])", {}, "x", true},
      {R"(,"aud":["y","x"])", {}, "z", false},
      {R"(,"aud":[])", {}, "x", false},
      {R"(,"aud":[])", {}, {}, false},
      {"", {}, "x", false},
  };
  for (const auto& [claims, iss, aud, verifies] : cases) {
    EXPECT_EQ(engine.verify_access_token_at(kNow, token(claims), {0, iss, aud}).has_value(), verifies)
        << claims << " iss " << iss.value_or("-") << " aud " << aud.value_or("-");
  }
}

TEST(JwtEngineTest, TheKeyDecidesTheAlgorithmNeverTheHeader) {
  const JwtEngine eddsa = eddsa_engine();
  const std::string claims = R"({"exp":2000000000})";
  const auto public_key = forging::eddsa_key("ed-1", kSeed).public_key;
  // A view of the bytes of public_key, which has to live as long as the table is being built.
  const std::string_view public_bytes(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  struct Case {
    std::string token;
    std::string_view expected;
  };
  // With a kid, the key is looked up first and its algorithm must be the header's; without one, a
  // key is sought for that algorithm. "none" gets one answer whether or not a kid is present. The
  // kid is compared exactly, so ED-1 is not ed-1, while typ ignores case and may have
  // "application/" in front, but no other prefix.
  const Case cases[] = {
      // Algorithm confusion: an HMAC keyed with the published key's bytes.
      {forging::hs256_token(public_bytes, R"({"alg":"HS256","kid":"ed-1"})", claims),
       "the token's algorithm (alg) is not that of its key"},
      {forging::hs256_token(public_bytes, R"({"alg":"HS256"})", claims), "no key held is for the token's algorithm"},
      {forging::signing_input(R"({"alg":"none"})", claims) + ".",
       "the token is unsigned (alg \"none\"), which is never accepted"},
      {forging::signing_input(R"({"alg":"none","kid":"ed-1"})", claims) + ".",
       "the token is unsigned (alg \"none\"), which is never accepted"},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","kid":"ed-1","crit":["x"]})", claims),
       "the token header has \"crit\": it names extensions that must be understood, and none is understood here"},
      {forging::eddsa_token(kSeed, R"({"alg":"ES512","kid":"ed-1"})", claims),
       "the token's algorithm (alg) is none that this program verifies (EdDSA, HS256, RS256, RS384, RS512, PS256, "
       "PS384, PS512, ES256, ES384)"},
      {forging::eddsa_token(kSeed, R"({"alg":"ES256","kid":"ed-1"})", claims),
       "the token's algorithm (alg) is not that of its key"},
      // A key carried in the header is never trusted: the held key decides.
      {forging::eddsa_token(kOtherSeed, R"({"alg":"EdDSA","kid":"ed-1","jwk":{"kty":"OKP","crv":"Ed25519"}})", claims),
       kSignatureMismatch},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","kid":"ED-1"})", claims), "no key held has the token's kid"},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","typ":"jose"})", claims),
       "the token's type (typ) is not that of an access token"},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","typ":"AT+JWT"})", claims), "verified"},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","typ":"jwt","kid":"ed-1"})", claims), "verified"},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA"})", claims), "verified"},
      // RFC 7515 section 4.1.9 and RFC 9068 section 4: the media type in full.
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","typ":"application/at+jwt","kid":"ed-1"})", claims), "verified"},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","typ":"Application/JWT"})", claims), "verified"},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","typ":"application/refresh+jwt"})", claims),
       "a refresh token is not an access token"},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","typ":"application/jose"})", claims),
       "the token's type (typ) is not that of an access token"},
      {forging::eddsa_token(kSeed, R"({"alg":"EdDSA","typ":"text/jwt"})", claims),
       "the token's type (typ) is not that of an access token"},
  };
  for (const auto& [token, expected] : cases)
    EXPECT_EQ(error_of(eddsa.verify_access_token_at(kNow, token)), expected) << token;
}

TEST(JwtEngineTest, ATokenWithoutKidNeedsExactlyOneKeyOfItsAlgorithm) {
  const JwtEngine two =
      engine_of({forging::hs256_key("a", kHsSecret), forging::hs256_key("b", "another secret of at least 32 bytes")});
  const std::string claims = R"({"exp":2000000000})";
  // The secret of key "a" would verify this token, but the engine does not try the keys in turn:
  // without a kid, two candidates are one too many.
  EXPECT_EQ(error_of(two.verify_access_token_at(kNow, forging::hs256_token(kHsSecret, R"({"alg":"HS256"})", claims))),
            "the token names no key (kid), and more than one key could have signed it");
  EXPECT_EQ(error_of(two.verify_access_token_at(kNow, forging::hs256_token("another secret of at least 32 bytes",
                                                                           R"({"alg":"HS256","kid":"b"})", claims))),
            "verified");
  // Signed with the secret of "a" but naming "b". The kid is followed, and the failure does not
  // make the engine fall back on the other key.
  EXPECT_EQ(error_of(two.verify_access_token_at(
                kNow, forging::hs256_token(kHsSecret, R"({"alg":"HS256","kid":"b"})", claims))),
            kSignatureMismatch);
}

// RFC 7515 appendix A.1, whole: its header has no kid, and white space.
TEST(JwtEngineTest, VerifiesTheJwsOfRfc7515AppendixA1) {
  std::string k;
  ASSERT_TRUE(detail::base64url_decode_append(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow", k));
  const JwtEngine engine = engine_of({forging::hs256_key("any", k)});
  const std::string_view token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // One second before the token's exp of 1300819380, with the fourth value asking for the claims
  // object. At the exp itself, a few lines down, the same token is expired.
  const auto claims = engine.verify_access_token_at(1300819379, token, {0, {}, {}, true});
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->iss, "joe");
  EXPECT_EQ(claims->json, R"({"iss":"joe","exp":1300819380,"http://example.com/is_root":true})");
  EXPECT_EQ(error_of(engine.verify_access_token_at(1300819380, token)), kTokenExpired);
}

// RFC 8037 appendix A.4: the signature verifies, and only then is the
// payload, which is no claims set, refused.
TEST(JwtEngineTest, ChecksTheSignatureOfRfc8037AppendixA4BeforeItsPayload) {
  const JwtEngine engine = engine_of({forging::eddsa_key("any", kSeed, false)});
  const std::string_view token =
      "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";
  // The signature is good, so the refusal has to come from the payload. The altered copy below has
  // the same payload and fails earlier, on the signature.
  EXPECT_EQ(error_of(engine.verify_access_token_at(kNow, token)), "the token's claims set is not valid JSON");
  std::string tampered(token);
  // The last of 86 characters carries two bits of the signature and four unused ones. Going from g
  // to A changes a used bit and leaves the unused ones zero, so the text is still well formed and
  // only the signature is wrong.
  tampered.back() = 'A';
  EXPECT_EQ(error_of(engine.verify_access_token_at(kNow, tampered)), kSignatureMismatch);
}

TEST(JwtEngineTest, RefusesMalformedTokens) {
  const JwtEngine engine = hs256_engine();
  const auto pair = engine.issue_pair_at(kNow, kUser);
  ASSERT_TRUE(pair);
  const std::string& token = pair->access_token;
  const std::size_t last_dot = token.rfind('.');
  // Only the signature is put into capitals; base64url tells the cases apart, so it decodes to
  // other bytes.
  std::string upper = token;
  for (std::size_t i = last_dot + 1; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  std::string flipped_payload = token;
  // Changes the low bit of the fifth payload character, d into e. That is still a base64url
  // letter, so the text decodes, but the signature no longer covers it.
  flipped_payload[token.find('.') + 5] ^= 0x01;

  // The rows spoil the number of parts, add white space or padding, shorten or lengthen the
  // signature, or bring in a character outside the alphabet (+ and a zero byte). Nothing may be
  // trimmed or skipped, or two texts would stand for one token.
  const std::string malformed[] = {
      "",
      ".",
      "..",
      "...",
      "a.b",
      token + ".",
      "." + token,
      token + ".x",
      token + " ",
      " " + token,
      token + "\n",
      token + "=",
      token.substr(0, last_dot) + "=." + token.substr(last_dot + 1),
      token.substr(0, last_dot + 1) + token.substr(last_dot + 2),   // signature one character short
      token + "A",                                                  // one character long
      token.substr(0, last_dot + 1) + b64url(std::string(64, 'x')),  // EdDSA-sized signature for an HS256 key
      upper,
      flipped_payload,
      token.substr(0, last_dot) + std::string(token.substr(last_dot)).replace(1, 1, "+"),
      std::string(token).insert(token.find('.') + 3, std::string(1, '\0')),
  };
  // Only the refusal is checked, since the rows fail for different reasons; the codes are pinned
  // in a later test.
  for (const std::string& text : malformed) {
    EXPECT_FALSE(engine.verify_access_token_at(kNow, text)) << text;
  }
  // A legacy token is named as such.
  EXPECT_EQ(error_of(engine.verify_access_token_at(kNow, "eyJzdWIiOiJ4In0=.0123456789abcdef0123456789abcdef")),
            kJwtLegacyToken);
}

TEST(JwtEngineTest, RefusesHostileClaimsUnderAValidSignature) {
  const JwtEngine engine = hs256_engine();
  const std::string header = R"({"alg":"HS256","kid":"hs-1"})";
  std::string deep = R"({"exp":2000000000,"x":)";
  // 50000 arrays are opened and none closed. The parser has to stop at its depth limit, before it
  // finds the text cut off and without using up the stack.
  for (int i = 0; i < 50000; ++i) deep += "[";
  // Four megabytes in one text: the claims have no bound near the 4096 bytes allowed for the
  // header.
  std::string huge = R"({"exp":2000000000,"x":")" + std::string(4 << 20, 'a') + R"("})";
  struct Case {
    std::string claims;
    std::string_view expected;
  };
  const Case cases[] = {
      {deep, "the token's claims set is nested too deeply"},
      {"{\"exp\":2000000000,\"sub\":\"\xC3\x28\"}", "the token's claims set is not valid UTF-8"},
      {R"({"exp":2000000000,"sub":"\udc00"})", "the token's claims set is not valid UTF-8"},
      {R"({"exp":2000000000,"exp":1})", "the token's claims set names a member twice: \"exp\""},
      {R"({"exp":2.0e19})",
       "the token's claims set has an \"exp\" that is not a whole number of seconds within 64 bits"},
      {huge, "verified"},
  };
  // The failure text shows 60 characters of the claims at most, since some rows are megabytes
  // long.
  for (const auto& [claims, expected] : cases) {
    EXPECT_EQ(error_of(engine.verify_access_token_at(kNow, forging::hs256_token(kHsSecret, header, claims))), expected)
        << claims.substr(0, 60);
  }
}

TEST(JwtEngineTest, KeepsTheClaimsObjectWhenAsked) {
  const JwtEngine engine = hs256_engine();
  const auto pair = engine.issue_pair_at(kNow, kUser);
  ASSERT_TRUE(pair);
  const auto claims = engine.verify_access_token_at(kNow, pair->access_token, {0, {}, {}, true});
  ASSERT_TRUE(claims);
  // The engine writes compact JSON, so the kept object equals the decoded payload byte for byte.
  EXPECT_EQ(claims->json, decoded_part(pair->access_token, 1));
}

// Every kind of failure with the code callers act on, whatever its message.
TEST(JwtEngineTest, EachKindOfFailureHasItsCode) {
  // Holds two keys on purpose: tokens that name no key can then be ambiguous, as one of the
  // refresh cases below needs.
  const JwtEngine engine = engine_of({forging::hs256_key("hs-1", kHsSecret), forging::eddsa_key("ed-1", kSeed)});
  const auto hs = [](std::string_view header, std::string_view claims) {
    return forging::hs256_token(kHsSecret, header, claims);
  };
  const std::string ours = R"({"alg":"HS256","typ":"JWT","kid":"hs-1"})";
  const std::string live = R"({"exp":1700000100})";
  const auto pair = engine.issue_pair_at(kNow, kUser);
  ASSERT_TRUE(pair);
  const std::string& access = pair->access_token;
  // 43 characters are the length of an encoded 32-byte tag, so the signature has the right size
  // for HS256 and the wrong content.
  const std::string forged_signature = access.substr(0, access.rfind('.') + 1) + std::string(43, 'A');

  struct Case {
    std::string token;
    JwtChecks checks;
    JwtErrorCode code;
  };
  // Some codes are less obvious. An unsigned token is a bad signature; an algorithm that is not
  // the named key's is an unknown key; a text of two parts is a wrong token type, not a malformed
  // one; a missing audience or issuer counts as a wrong one. The last row has a good token and a
  // bad leeway, so the fault lies with the caller: kInput.
  const Case access_cases[] = {
      {hs(ours, R"({"exp":1699999999})"), {}, JwtErrorCode::kExpired},
      {hs(ours, R"({"exp":1700000100,"nbf":1700000050})"), {}, JwtErrorCode::kNotYetValid},
      {forged_signature, {}, JwtErrorCode::kBadSignature},
      {b64url(R"({"alg":"none"})") + "." + b64url(live) + ".", {}, JwtErrorCode::kBadSignature},
      {"no-dots", {}, JwtErrorCode::kMalformed},
      {"a.b.c.d", {}, JwtErrorCode::kMalformed},
      {"!!.e30.x", {}, JwtErrorCode::kMalformed},
      {b64url("{\"alg\":\"HS256\",\"alg\":\"HS256\"}") + ".e30.x", {}, JwtErrorCode::kMalformed},
      {hs(ours, R"({"sub":"no exp"})"), {}, JwtErrorCode::kMalformed},
      {hs(ours, "not json"), {}, JwtErrorCode::kMalformed},
      {hs(ours, live), {0, {}, "api"}, JwtErrorCode::kWrongAudience},
      {hs(ours, R"({"exp":1700000100,"aud":"other"})"), {0, {}, "api"}, JwtErrorCode::kWrongAudience},
      {hs(ours, R"({"exp":1700000100,"aud":"api"})"), {}, JwtErrorCode::kWrongAudience},
      {hs(ours, live), {0, "issuer", {}}, JwtErrorCode::kWrongIssuer},
      {hs(ours, R"({"exp":1700000100,"iss":"other"})"), {0, "issuer", {}}, JwtErrorCode::kWrongIssuer},
      {hs(R"({"alg":"HS256","kid":"nobody"})", live), {}, JwtErrorCode::kUnknownKey},
      {hs(R"({"alg":"RS256","kid":"hs-1"})", live), {}, JwtErrorCode::kUnknownKey},
      {hs(R"({"alg":"EdDSA","kid":"hs-1"})", live), {}, JwtErrorCode::kUnknownKey},
      {pair->refresh_token, {}, JwtErrorCode::kWrongTokenType},
      {hs(R"({"alg":"HS256","typ":"other","kid":"hs-1"})", live), {}, JwtErrorCode::kWrongTokenType},
      {"header.payload", {}, JwtErrorCode::kWrongTokenType},
      {access, {-1, {}, {}}, JwtErrorCode::kInput},
  };
  for (const auto& [token, checks, code] : access_cases) {
    const auto verified = engine.verify_access_token_at(kNow, token, checks);
    ASSERT_FALSE(verified) << token;
    // Compared as names, so a failure prints words and not enumerator numbers.
    EXPECT_EQ(to_string(verified.error().code()), to_string(code)) << token << ": " << verified.error();
  }
  // The second row has the right header for a refresh token but is signed with the plain secret,
  // not the derived key, and so fails on its signature.
  const std::pair<std::string, JwtErrorCode> refresh_cases[] = {
      {access, JwtErrorCode::kWrongTokenType},
      {hs(R"({"alg":"HS256","typ":"refresh+jwt","kid":"hs-1"})", live), JwtErrorCode::kBadSignature},
      // Both keys could have signed a refresh token that names none.
      {hs(R"({"alg":"HS256","typ":"refresh+jwt"})", live), JwtErrorCode::kUnknownKey},
  };
  for (const auto& [token, code] : refresh_cases) {
    const auto verified = engine.verify_refresh_token_at(kNow, token);
    ASSERT_FALSE(verified) << token;
    EXPECT_EQ(to_string(verified.error().code()), to_string(code)) << token << ": " << verified.error();
  }
  // No private part to check a refresh token with.
  const JwtEngine published = engine_of({forging::eddsa_key("ed-1", kSeed, false)});
  // The engine does hold ed-1, but only its public part, and this counts as having no key for the
  // purpose.
  const auto keyless = published.verify_refresh_token_at(kNow, pair->refresh_token);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().code(), JwtErrorCode::kUnknownKey);
  const auto no_key_of_its_algorithm = published.verify_access_token_at(kNow, hs(R"({"alg":"HS256"})", live));
  ASSERT_FALSE(no_key_of_its_algorithm);
  EXPECT_EQ(no_key_of_its_algorithm.error().code(), JwtErrorCode::kUnknownKey);

  // Issuing: what is asked for, or keys that cannot sign.
  JwtIssueClaims too_long = kUser;
  // One second over the limit. The other copy holds FF, a byte that cannot occur in UTF-8. Both
  // are mistakes in what was asked for, so both give kInput.
  too_long.ttl = kJwtMaxLifetimeSeconds + 1;
  JwtIssueClaims not_utf8 = kUser;
  not_utf8.email = "\xff";
  for (const JwtIssueClaims& claims : {too_long, not_utf8}) {
    const auto issued = engine.issue_pair_at(kNow, claims);
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().code(), JwtErrorCode::kInput) << issued.error();
  }
  const auto unsigned_pair = published.issue_pair_at(kNow, kUser);
  ASSERT_FALSE(unsigned_pair);
  // The request was fine and the keys cannot sign, hence kKeySetting and not kInput. The whole
  // error is compared, message included.
  EXPECT_EQ(unsigned_pair.error(), JwtError(JwtErrorCode::kKeySetting, kJwtNoSigningKey));
  const std::vector<Jwk> refused[] = {
      {},
      {forging::hs256_key("", kHsSecret)},
      {forging::hs256_key("short", "0123")},
      {forging::hs256_key("twice", kHsSecret), forging::hs256_key("twice", kHsSecret)},
  };
  for (const auto& keys : refused) {
    // Whatever is wrong with the set, be it no keys, an empty id, a short secret or an id used
    // twice, the code is the same and the message tells them apart.
    const auto built = JwtEngine::create(keys);
    ASSERT_FALSE(built) << keys.size();
    EXPECT_EQ(built.error().code(), JwtErrorCode::kKeySetting) << built.error();
  }
}

TEST(JwtEngineTest, CodesReadAsTheirNames) {
  const std::pair<JwtErrorCode, std::string_view> names[] = {
      {JwtErrorCode::kExpired, "expired"},
      {JwtErrorCode::kNotYetValid, "not_yet_valid"},
      {JwtErrorCode::kBadSignature, "bad_signature"},
      {JwtErrorCode::kMalformed, "malformed"},
      {JwtErrorCode::kWrongAudience, "wrong_audience"},
      {JwtErrorCode::kWrongIssuer, "wrong_issuer"},
      {JwtErrorCode::kUnknownKey, "unknown_key"},
      {JwtErrorCode::kWrongTokenType, "wrong_token_type"},
      {JwtErrorCode::kKeySetting, "key_setting"},
      {JwtErrorCode::kInput, "input"},
  };
  // Tests above compare codes by these names, so two codes sharing one name would hide a mistake
  // there.
  for (const auto& [code, name] : names) EXPECT_EQ(to_string(code), name);
}

// A verified token's members beyond the list come back after the listed
// claims, in its order; what a refresh carries over is every claim the
// caller gives, borrowed (every audience, the members beyond the list),
// whatever the token lacks read as empty.
TEST(JwtEngineTest, KeepsOtherClaimsAndCarriesTheGivenOnesOver) {
  const JwtEngine engine = hs256_engine();
  // Listed and unlisted members are mixed on purpose, to show that the sorting goes by name and
  // not by position.
  const std::string token = forging::hs256_token(kHsSecret, R"({"alg":"HS256","typ":"JWT","kid":"hs-1"})",
                                                 R"({"plan":"read write","exp":2000000000,"role":"r",)"
                                                 R"("aud":["api","web"],"x":{"a":[1]},"iss":"https://i"})");
  JwtChecks checks;
  // One of the token's two audiences is enough to pass; both are carried over below.
  checks.aud = "web";
  const auto claims = engine.verify_access_token_at(kNow, token, checks);
  ASSERT_TRUE(claims) << claims.error().message();
  // exp, role, aud and iss are listed and drop out. plan and x remain in the token's order, with
  // the inner object intact.
  EXPECT_EQ(claims->others, R"({"plan":"read write","x":{"a":[1]}})");

  // The result borrows its texts from claims, which must outlive it.
  const JwtIssueClaims carried = carried_claims(*claims);
  EXPECT_EQ(carried.sub, "");
  EXPECT_EQ(carried.email, "");
  EXPECT_EQ(carried.role, "r");
  EXPECT_EQ(carried.tenant_id, "");
  EXPECT_EQ(carried.iss, "https://i");
  EXPECT_EQ(carried.aud, JwtTextList(std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(carried.custom_claims, claims->others);
  // The lifetime is the default and is not worked out from the token's exp. The session's end and
  // access lifetime stay unset; refreshed_claims, tested below, fills them in.
  EXPECT_EQ(carried.ttl, kJwtDefaultLifetimeSeconds);
  EXPECT_FALSE(carried.refresh_exp);
  EXPECT_FALSE(carried.access_ttl);
  EXPECT_FALSE(carried_claims(JwtClaims{}).aud);
}

// A refresh keeps the session's end and its access lifetime, and no access
// token outlives the session.
TEST(JwtEngineTest, ARefreshKeepsTheSessionsEndAndItsAccessLifetime) {
  // Built by hand and not verified from a token: a session with 7200 seconds left at kNow and
  // access tokens of 3600.
  JwtClaims presented;
  presented.sub = "ada";
  presented.sid = "s1";
  presented.exp = kNow + 7200;
  presented.access_ttl = 3600;
  // The lifetime is the one asked for, or else the session's, cut to the time left. At kNow + 7000
  // only 200 seconds remain, so 3600 becomes 200, while 60 still fits and stays.
  const struct {
    std::int64_t now;
    std::optional<std::int64_t> ttl;
    std::int64_t expected_ttl;
  } cases[] = {{kNow, std::nullopt, 3600}, {kNow, 60, 60}, {kNow + 7000, std::nullopt, 200}, {kNow + 7000, 60, 60}};
  for (const auto& each : cases) {
    const JwtIssueClaims refreshed = refreshed_claims(presented, each.now, each.ttl);
    EXPECT_EQ(refreshed.sub, "ada");
    EXPECT_EQ(refreshed.sid, "s1");
    EXPECT_EQ(refreshed.refresh_exp, presented.exp);
    // Stays 3600 even where the token itself was cut to 200, so the shortened lifetime is not
    // passed on as that of the session.
    EXPECT_EQ(refreshed.access_ttl, 3600);
    EXPECT_EQ(refreshed.ttl, each.expected_ttl) << each.now - kNow;
  }
  // Without a recorded access lifetime the default of 86400 is taken, the same reading as for a
  // refresh token that lacks the member.
  presented.access_ttl.reset();
  EXPECT_EQ(refreshed_claims(presented, kNow).access_ttl, kJwtDefaultLifetimeSeconds);
}

}  // namespace
}  // namespace quorvane::auth
