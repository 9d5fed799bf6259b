// The claims a caller adds to a standard token beyond the user's own: custom
// claims, scope, not-before and several audiences, from issue through
// verify to refresh.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jwt_forging.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "text/base64url.hpp"

namespace quorvane::auth {
namespace {

// Passed as the current time to the calls ending in _at, so that no result depends on the clock of
// the machine.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kHsSecret = "0123456789abcdef0123456789abcdef";
// The 29 bytes not listed are zero.
constexpr std::array<std::uint8_t, 32> kSeed = {1, 2, 3};

// The keys must form a set that create accepts, because the engine is moved out of the result.
// ADD_FAILURE reports the reason in a function that returns a value, where ASSERT cannot be used.
JwtEngine engine_of(std::vector<Jwk> keys) {
  auto engine = JwtEngine::create(keys);
  if (!engine) ADD_FAILURE() << engine.error();
  return std::move(*engine);
}

// Filled by position, so the order of the fields in JwtIssueClaims matters here. Tests copy it and
// set only the fields they are about.
const JwtIssueClaims kUser{"usr_1", "a@example.com", "admin", "tenant", kJwtDefaultLifetimeSeconds, {}, {}, {}, {}};

// Decodes the part between the first and second dots without checking any signature. For "h.p.s"
// start is 2, the next dot is at 3, and the one character "p" is decoded.
std::string claims_of(std::string_view token) {
  const std::size_t start = token.find('.') + 1;
  std::string bytes;
  EXPECT_TRUE(detail::base64url_decode_append(token.substr(start, token.find('.', start) - start), bytes));
  return bytes;
}

// Folds success and failure into one text, so that a table can hold both. It takes results of any
// value type whose error has a message().
std::string error_of(const auto& result) { return result ? "ok" : result.error().message(); }

// Order and bytes as given: the members keep their places and numbers their
// digits, whitespace goes, and the refresh token and a refresh of it carry
// them unchanged.
TEST(JwtCustomClaimsTest, KeepTheirOrderAndBytesThroughIssueVerifyAndRefresh) {
  for (const bool eddsa : {false, true}) {
    SCOPED_TRACE(eddsa ? "EdDSA" : "HS256");
    const JwtEngine engine =
        engine_of({eddsa ? forging::eddsa_key("ed-1", kSeed) : forging::hs256_key("hs-1", kHsSecret)});
    const std::string members = R"({"zeta":1.50,"plan":"pro","caf\u00e9":"\/x","n":null,"o":{"b":[1e3,true]}})";
    // What the engine must write: the escapes are resolved to the characters they stand for, while
    // 1.50 and 1e3 keep their spelling and are not rewritten as 1.5 or 1000.
    const std::string compact = R"({"zeta":1.50,"plan":"pro","café":"/x","n":null,"o":{"b":[1e3,true]}})";
    JwtIssueClaims claims = kUser;
    claims.scope = "read write";
    claims.aud = "api";
    const std::string spaced =
        "{ \"zeta\" : 1.50,\n\"plan\":\"pro\", \"caf\\u00e9\":\"\\/x\", \"n\":null, "
        "\"o\":{ \"b\" : [ 1e3 , true ] } }";
    claims.custom_claims = spaced;
    const auto pair = engine.issue_pair_at(kNow, claims);
    ASSERT_TRUE(pair) << pair.error();
    // The custom members join the same claims object after the program's own claims. substr(1)
    // drops their opening brace, which a comma replaces; the closing brace ends the whole set.
    EXPECT_TRUE(claims_of(pair->access_token).ends_with(R"(,"aud":"api","scope":"read write",)" + compact.substr(1)))
        << claims_of(pair->access_token);
    EXPECT_TRUE(claims_of(pair->refresh_token).ends_with(compact.substr(1)));

    JwtChecks checks;
    // The token carries an audience, and verifying it without naming one would be refused.
    checks.aud = "api";
    checks.keep_claims_json = true;
    const auto verified = engine.verify_access_token_at(kNow, pair->access_token, checks);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->others, compact);
    EXPECT_TRUE(verified->json.ends_with(compact.substr(1)));
    EXPECT_EQ(verified->scope, "read write");

    const auto presented = engine.verify_refresh_token_at(kNow, pair->refresh_token);
    ASSERT_TRUE(presented) << presented.error();
    // carried_claims leaves refresh_exp unset. Setting it by hand keeps the end of the session;
    // without it the new refresh token would get a full lifetime of its own.
    JwtIssueClaims carried = carried_claims(*presented);
    carried.refresh_exp = presented->exp;
    const auto again = engine.issue_pair_at(kNow + 10, carried);
    ASSERT_TRUE(again) << again.error();
    // The second pair is issued 10 seconds later, so iat, exp and jti differ. They stand before
    // aud, so the comparison starts there and covers the rest byte for byte.
    const std::string first = claims_of(pair->access_token);
    const std::string second = claims_of(again->access_token);
    EXPECT_EQ(second.substr(second.find(R"("aud")")), first.substr(first.find(R"("aud")")));
    EXPECT_EQ(claims_of(again->refresh_token).substr(claims_of(again->refresh_token).find(R"("aud")")),
              first.substr(first.find(R"("aud")")));
  }
}

// What the custom claims may not be: no claim of the list (scope among them)
// nor a name no claim should have, no member twice, nothing but one strict
// JSON object, and no more than 4096 bytes compact.
TEST(JwtCustomClaimsTest, RefusesReservedAndBadNamesDuplicatesAndBadJson) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string name = "the custom claims";
  std::vector<Case> cases;
  // The reserved name comes second, after a harmless "a", so a check of the first member alone
  // would not pass.
  for (const std::string_view reserved : kJwtReservedClaims)
    cases.push_back({R"({"a":1,")" + std::string(reserved) + R"(":"x"})",
                     name + R"( names ")" + std::string(reserved) + R"(", a claim the program writes itself)"});
  const std::vector<Case> others = {
      {R"({"":1})", name + " names a member with an empty name"},
      {"{\"a\\nb\":1}", name + " names a member whose name holds a control character"},
      {"{\"a\\u007f\":1}", name + " names a member whose name holds a control character"},
      {"{\"a\xC2\x9B\":1}", name + " names a member whose name holds a control character"},
      {"{\"a\\ud800\":1}", name + " has an invalid escape"},
      {"{\"a\xC3\":1}", name + " is not valid UTF-8"},
      {R"({"plan":1,"plan":2})", name + R"( names a member twice: "plan")"},
      {R"({"o":{"k":1,"k":2}})", name + R"( names a member twice: "k")"},
      {R"(["plan"])", name + " is not a JSON object"},
      {R"({"plan":1} {})", name + " has more after its JSON value"},
      {R"({"plan":01})", name + " is not valid JSON"},
      {std::string(33, '[') + std::string(33, ']'), name + " is not a JSON object"},
      {R"({"a":)" + std::string(32, '[') + std::string(32, ']') + "}", name + " is nested too deeply"},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(error_of(read_custom_claims(json, name)), error);
  }
  // The names of the list are those of the program alone, and of no other
  // case or spelling.
  EXPECT_TRUE(read_custom_claims(R"({"Sub":1,"scopes":2,"sub ":3,"nbf_":4})", name));
  // The caller may word the refusal of a reserved name.
  const auto worded = read_custom_claims(R"({"aud":1})", "the file", [](std::string_view claim) {
    // The returned words follow the name given and a space: "the file" and "names aud, which --aud
    // sets" make the message expected below.
    return "names " + std::string(claim) + ", which --aud sets";
  });
  EXPECT_EQ(error_of(worded), "the file names aud, which --aud sets");
}

TEST(JwtCustomClaimsTest, AreBoundedTo4096BytesOfCompactJson) {
  // {"p":"…"} is 8 bytes around the text.
  const auto of_size = [](std::size_t size, std::string_view space = "") {
    // Builds an object of exactly size bytes once compact, with the given space after the brace
    // not counted: 4096 means 4088 letters. The size must be at least 8, or the subtraction wraps.
    return "{" + std::string(space) + R"("p":")" + std::string(size - 8, 'x') + "\"}";
  };
  // The bound is inclusive and measured on the compact form: 100 spaces make the text 4196 bytes
  // long, and it still passes.
  EXPECT_TRUE(read_custom_claims(of_size(4096), "c"));
  EXPECT_EQ(read_custom_claims(of_size(4096), "c")->json.size(), 4096U);
  EXPECT_TRUE(read_custom_claims(of_size(4096, std::string(100, ' ')), "c"));
  EXPECT_EQ(error_of(read_custom_claims(of_size(4097), "c")),
            "c is 4097 bytes as compact JSON, more than the 4096 custom claims may take");
  // The raw text has a bound of its own. This one is 70100 bytes long and is refused, although
  // only 100 bytes would remain once compact.
  EXPECT_EQ(error_of(read_custom_claims(of_size(100, std::string(70000, ' ')), "c")),
            "c is longer than 65536 bytes, far more than the 4096 bytes of compact JSON custom claims may take");
  // The engine holds the bound whoever calls it; an empty object adds nothing.
  const JwtEngine engine = engine_of({forging::hs256_key("hs-1", kHsSecret)});
  JwtIssueClaims claims = kUser;
  const std::string large = of_size(4097);
  claims.custom_claims = large;
  EXPECT_EQ(error_of(engine.issue_pair_at(kNow, claims)),
            "the custom claims object is 4097 bytes as compact JSON, more than the 4096 custom claims may take");
  // The size is the caller's doing, so the code is kInput and not one about keys or tokens.
  EXPECT_EQ(engine.issue_pair_at(kNow, claims).error().code(), JwtErrorCode::kInput);
  claims.custom_claims = "{ }";
  const auto pair = engine.issue_pair_at(kNow, claims);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(
      claims_of(pair->access_token)
          .ends_with(R"(,"jti":")" +
                     claims_of(pair->access_token).substr(claims_of(pair->access_token).rfind(R"("jti":")") + 7)));
  // Only members of the outer object are counted: {"a":{"b":1},"c":[2]} has two, and "b" is not
  // among them.
  EXPECT_EQ(read_custom_claims("{}", "c")->members, 0U);
  EXPECT_EQ(read_custom_claims(R"({"a":{"b":1},"c":[2]})", "c")->members, 2U);
}

TEST(JwtScopeTest, IsScopeTokensOneSpaceApart) {
  // "!#[]~" walks the edges of the allowed characters: ! and # lie on either side of the double
  // quote, [ and ] on either side of the backslash, and ~ just before DEL. The second list has
  // those three neighbours refused.
  for (const std::string_view scope : {"read", "read write", "a:b/c.d-e_f", "!#[]~", "x y z"})
    EXPECT_TRUE(is_valid_scope(scope)) << scope;
  for (const std::string_view scope :
       {"", " ", " read", "read ", "read  write", "re\"ad", "re\\ad", "read\twrite", "caf\xC3\xA9", "a\x7F"})
    EXPECT_FALSE(is_valid_scope(scope)) << scope;

  const JwtEngine engine = engine_of({forging::hs256_key("hs-1", kHsSecret)});
  JwtIssueClaims claims = kUser;
  // Issuing applies the same rule as is_valid_scope: the two spaces are refused, not folded into
  // one.
  claims.scope = "read  write";
  EXPECT_EQ(error_of(engine.issue_pair_at(kNow, claims)), "the scope is not scope-tokens one space apart");
}

// Each scope asked for must be one of the token's scope-tokens, whole.
TEST(JwtScopeTest, VerifyRequiresEachScopeAskedFor) {
  const JwtEngine engine = engine_of({forging::hs256_key("hs-1", kHsSecret)});
  // Signed by hand, so the claims can be ones the engine would not issue, such as a numeric scope.
  // The text is spliced in after exp, so it is empty or starts with a comma.
  const auto token = [](std::string_view scope) {
    return forging::hs256_token(kHsSecret, R"({"alg":"HS256","typ":"JWT","kid":"hs-1"})",
                                R"({"exp":1800000000)" + std::string(scope) + "}");
  };
  struct Case {
    std::string scope;
    std::vector<std::string_view> required;
    std::string result;
  };
  // "rea" is only the start of "read" and does not match. "read write" asked for as one item
  // matches no single token and gets a message that does not quote it. A scope that is not a text
  // is refused even when none is asked for.
  const std::vector<Case> cases = {
      {R"(,"scope":"read write")", {}, "ok"},
      {R"(,"scope":"read write")", {"read"}, "ok"},
      {R"(,"scope":"read write")", {"write", "read"}, "ok"},
      {R"(,"scope":"read write")", {"read", "admin"}, R"(the token's scope (scope) does not include "admin")"},
      {R"(,"scope":"read write")", {"rea"}, R"(the token's scope (scope) does not include "rea")"},
      {R"(,"scope":"read write")",
       {"read write"},
       "the token's scope (scope) does not include every scope-token required"},
      {"", {}, "ok"},
      {"", {"read"}, "the token has no scope (scope), and one is required"},
      {R"(,"scope":7)", {}, "the token's claims set has a \"scope\" that is not a text"},
  };
  for (const auto& [scope, required, result] : cases) {
    SCOPED_TRACE(scope + " " + testing::PrintToString(required));
    JwtChecks checks;
    // The span borrows the row's vector, which outlives the call below.
    checks.scopes = std::span<const std::string_view>(required);
    const auto verified = engine.verify_access_token_at(kNow, token(scope), checks);
    EXPECT_EQ(error_of(verified), result);
    // Restricts the code check to refusals about what the scope lacks; the row with the number 7
    // is left out, since there the claim itself is badly formed.
    if (!verified && (result.starts_with("the token's scope") || result.starts_with("the token has no"))) {
      EXPECT_EQ(verified.error().code(), JwtErrorCode::kInsufficientScope);
    }
  }
}

// nbf is the issue time plus the delay, 0 to the lifetime less a second; the
// token is refused before it, and so is its refresh token, which carries it.
TEST(JwtNotBeforeTest, IsWrittenFromTheDelayAndHeldByBothTokens) {
  const JwtEngine engine = engine_of({forging::hs256_key("hs-1", kHsSecret)});
  JwtIssueClaims claims = kUser;
  claims.ttl = 600;
  // With a lifetime of 600, a delay of 600 would put nbf on exp and leave no second in which the
  // token is valid.
  for (const std::int64_t delay : {-1, 600, 601}) {
    claims.not_before = delay;
    EXPECT_EQ(error_of(engine.issue_pair_at(kNow, claims)),
              "the not-before delay is outside 0 to the token lifetime less 1 second")
        << delay;
  }
  for (const std::int64_t delay : {0, 1, 599}) {
    SCOPED_TRACE(delay);
    claims.not_before = delay;
    const auto pair = engine.issue_pair_at(kNow, claims);
    ASSERT_TRUE(pair) << pair.error();
    // nbf is the last member here: the leading quote closes the jti, and the brace ends the claims
    // set.
    EXPECT_NE(claims_of(pair->access_token).find(R"(","nbf":)" + std::to_string(kNow + delay) + "}"),
              std::string::npos);
    const auto at = [&](std::int64_t now) { return error_of(engine.verify_access_token_at(now, pair->access_token)); };
    // nbf itself is already valid, and kNow + 599 is the last second before exp. With a delay of
    // 599 both lines test the same moment, the only one in which the token is valid.
    EXPECT_EQ(at(kNow + delay), "ok");
    EXPECT_EQ(at(kNow + 599), "ok");
    if (delay > 0) {
      EXPECT_EQ(at(kNow + delay - 1), kJwtNotYetValid);
      EXPECT_EQ(error_of(engine.verify_refresh_token_at(kNow + delay - 1, pair->refresh_token)), kJwtNotYetValid);
    }
    // A refresh does not write nbf again: its token has passed it.
    const auto presented = engine.verify_refresh_token_at(kNow + delay, pair->refresh_token);
    ASSERT_TRUE(presented) << presented.error();
    EXPECT_FALSE(carried_claims(*presented).not_before);
  }
}

// One audience is written as a text, several as an array; verifying needs
// one of those asked for among them.
TEST(JwtAudienceTest, OneIsATextSeveralAnArrayAndVerifyNeedsOneOfThoseAsked) {
  const JwtEngine engine = engine_of({forging::hs256_key("hs-1", kHsSecret)});
  const std::vector<std::string> two = {"api", "web\"1"};
  JwtIssueClaims claims = kUser;
  claims.aud = two;
  const auto pair = engine.issue_pair_at(kNow, claims);
  ASSERT_TRUE(pair) << pair.error();
  // The quote inside the second audience must be escaped in the array as it would be in a text.
  EXPECT_TRUE(claims_of(pair->access_token).ends_with(R"("aud":["api","web\"1"]})"));
  const std::vector<std::string> one = {"api"};
  // The form follows the number of audiences and not the type they are given in: a vector of one
  // is still written as a text.
  claims.aud = one;
  EXPECT_TRUE(claims_of(engine.issue_pair_at(kNow, claims)->access_token).ends_with(R"("aud":"api"})"));
  // One bad entry refuses the whole list: C3 opens a two-byte UTF-8 sequence that never ends.
  const std::vector<std::string> bad = {"api", "\xC3"};
  claims.aud = bad;
  EXPECT_EQ(error_of(engine.issue_pair_at(kNow, claims)), "claim `aud` is not valid UTF-8");

  struct Case {
    std::vector<std::string_view> asked;
    std::string result;
  };
  // One match is enough, so "other" beside "web\"1" passes. The refusal is worded by how many were
  // asked for: one, several, or none. With none, a token that has an audience is refused and not
  // let through.
  const std::vector<Case> cases = {
      {{"api"}, "ok"},
      {{"web\"1"}, "ok"},
      {{"other", "web\"1"}, "ok"},
      {{"other"}, "the token's audience (aud) does not include the one required"},
      {{"other", "more"}, "the token's audience (aud) includes none of those allowed"},
      {{}, "the token is meant for an audience (aud), and no audience was given to check it against"},
  };
  for (const auto& [asked, result] : cases) {
    SCOPED_TRACE(testing::PrintToString(asked));
    JwtChecks checks;
    checks.aud = std::span<const std::string_view>(asked);
    EXPECT_EQ(error_of(engine.verify_access_token_at(kNow, pair->access_token, checks)), result);
  }
  // A refresh carries every audience.
  const auto presented = engine.verify_refresh_token_at(kNow, pair->refresh_token);
  ASSERT_TRUE(presented) << presented.error();
  EXPECT_EQ(carried_claims(*presented).aud, JwtTextList(two));
}

}  // namespace
}  // namespace quorvane::auth
