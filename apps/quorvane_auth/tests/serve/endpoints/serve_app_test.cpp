/*
 * Sends hand-built requests straight to ServeApp::handle and checks status, outcome, headers and
 * body, with no socket involved. The fixture owns what the app depends on: settings, a fake key
 * source, metrics and a clock that tests move by hand. Tokens are signed by the engine in the
 * current key snapshot, so a test issues them first and then swaps the keys or advances the time
 * to see how the same token fares. The app is created by the first request and keeps its state,
 * such as the token cache, for the rest of the test.
 */
#include "serve/serve_app.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "jwt_forging.hpp"
#include "quorvane_auth/codec.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/token_decoding.hpp"

namespace quorvane::cli::serve {
namespace {

using auth::forging::eddsa_key;

// Only the first byte is given and the rest are zero. Two fixed seeds make two keys that can share
// the kid "ed", so a token signed by one fails on its signature under the other, not on the key
// lookup.
constexpr std::array<std::uint8_t, 32> kSeed = {7};
constexpr std::array<std::uint8_t, 32> kOtherSeed = {8};
constexpr std::int64_t kStart = 1'800'000'000;
// test_clock is a plain function with no state of its own, so the time it returns lives here. The
// fixture's constructor resets it, or one test's time would leak into the next.
std::int64_t the_time = kStart;

std::int64_t test_clock() noexcept { return the_time; }

// The result of create is dereferenced unchecked, so the key must be one the engine accepts.
std::shared_ptr<const auth::JwtEngine> engine_of(const auth::Jwk& key) {
  const std::vector<auth::Jwk> keys{key};
  return std::make_shared<const auth::JwtEngine>(std::move(*auth::JwtEngine::create(keys)));
}

// A key source under the test's control. Tests replace the snapshot pointer rather than edit what
// it points to, set the health flag directly, and read back how often the app reported an unknown
// kid.
struct FakeKeys final : KeySource {
  std::shared_ptr<const KeySnapshot> snapshot;
  bool fit = true;
  int unknown_kids = 0;
  [[nodiscard]] std::shared_ptr<const KeySnapshot> current() const noexcept override { return snapshot; }
  [[nodiscard]] bool healthy() const noexcept override { return fit; }
  void unknown_kid() noexcept override { ++unknown_kids; }
};

// Gives each test a fresh app, cache and metrics, with the clock back at kStart and one signing
// key at generation 1.
class ServeAppTest : public ::testing::Test {
 protected:
  ServeAppTest() {
    the_time = kStart;
    settings.aud = {"api", "orders"};
    use_keys(eddsa_key("ed", kSeed), 1);
  }

  // Publishes a complete snapshot in one assignment. The generation is the caller's choice:
  // repeating it leaves cached tokens usable even though the key changed, while a new number makes
  // them stale. The key set text and entity tag are fixed and do not follow the key.
  void use_keys(const auth::Jwk& key, std::uint64_t generation) {
    auto snapshot = std::make_shared<KeySnapshot>();
    snapshot->engine = engine_of(key);
    snapshot->jwks_json = R"({"keys":[]})";
    snapshot->etag = "\"k1\"";
    snapshot->generation = generation;
    keys.snapshot = snapshot;
  }

  // Signs with the keys and time in force at the call, so it must run before a test swaps either.
  // Empty sub and aud are filled in, which means a token without an audience cannot be made here.
  auth::TokenPair pair(auth::JwtIssueClaims claims = {}) {
    if (claims.sub.empty()) claims.sub = "ada";
    if (claims.aud.empty()) claims.aud = "api";
    return *keys.snapshot->engine->issue_pair_at(the_time, claims);
  }

  Answer send(http::verb method, std::string_view target, std::vector<std::pair<http::field, std::string>> fields = {},
              std::string body = {}, Peer peer = {}) {
    Request request{method, target, 11};
    // insert keeps an earlier field of the same name where set would replace it; the test with two
    // Authorization headers relies on that.
    for (auto& [name, value] : fields) request.insert(name, value);
    request.body() = std::move(body);
    // Created late so that a test can change the settings, such as cache_entries, before the app
    // is constructed. The null argument leaves it without a store.
    if (!app) app = std::make_unique<ServeApp>(settings, keys, metrics, nullptr, test_clock);
    return app->handle(request, peer);
  }
  Answer auth(std::string_view token, std::string_view target = "/auth") {
    return send(http::verb::get, target, {{http::field::authorization, std::string("Bearer ").append(token)}});
  }

  // An absent field reads as an empty string, the same as a present but empty one; tests that must
  // tell them apart use count.
  static std::string header(const Answer& answer, std::string_view name) { return std::string(answer.response[name]); }

  ServeSettings settings;
  FakeKeys keys;
  Metrics metrics;
  // Declared last, so it is destroyed before the settings, keys and metrics it was given.
  std::unique_ptr<ServeApp> app;
};

TEST_F(ServeAppTest, AValidTokenGivesAllFiveHeaders) {
  auth::JwtIssueClaims claims;
  claims.email = "ada@example.com";
  claims.role = "admin";
  claims.scope = "read write";
  const Answer answer = auth(pair(claims).access_token);
  EXPECT_EQ(answer.response.result_int(), 200);
  EXPECT_EQ(answer.endpoint, Endpoint::kAuth);
  EXPECT_EQ(answer.outcome, "ok");
  EXPECT_EQ(header(answer, "X-Auth-Subject"), "ada");
  EXPECT_EQ(header(answer, "X-Auth-Email"), "ada@example.com");
  EXPECT_EQ(header(answer, "X-Auth-Role"), "admin");
  EXPECT_EQ(header(answer, "X-Auth-Scope"), "read write");
  // Absent claims are empty headers, never left out for a client's own to pass.
  EXPECT_EQ(answer.response.count("X-Auth-Tenant"), 1U);
  EXPECT_EQ(header(answer, "X-Auth-Tenant"), "");
  // The claims header has to be switched on in the settings.
  EXPECT_EQ(answer.response.count("X-Auth-Claims"), 0U);
}

TEST_F(ServeAppTest, ClaimsHeaderIsTheClaimsJsonInBase64url) {
  settings.claims_header = true;
  const Answer answer = auth(pair().access_token);
  std::string json;
  ASSERT_TRUE(auth::decode_base64url(header(answer, "X-Auth-Claims"), json));
  const auto object = auth::read_json_object(json, "claims");
  ASSERT_TRUE(object.has_value()) << json;
  EXPECT_EQ(object->members.front().name, "sub");
  EXPECT_EQ(object->members.front().text, "ada");
}

// A line break, a non-ASCII letter, a tab, a space at either end and DEL each empty the header of
// that claim. The token itself is valid, so the answer stays 200.
TEST_F(ServeAppTest, ClaimsUnfitForAHeaderAreEmpty) {
  for (const std::string_view role : {"ad\r\nX-Injected: 1", "r\xC3\xB4le", "tab\there", " admin", "admin ", "\x7F"}) {
    auth::JwtIssueClaims claims;
    claims.role = role;
    const Answer answer = auth(pair(claims).access_token);
    EXPECT_EQ(answer.response.result_int(), 200);
    EXPECT_EQ(header(answer, "X-Auth-Role"), "") << role;
    EXPECT_EQ(answer.response.count("X-Injected"), 0U);
  }
}

TEST_F(ServeAppTest, RefusalsChallengeWithFixedTexts) {
  const std::string valid = pair().access_token;
  std::string forged = valid;
  // An Ed25519 signature is 64 bytes, or 86 characters: 85 carry 510 bits and the last carries
  // only 2, with 4 spare bits that must be zero. Changing the last could make the text malformed;
  // the one before it carries signature bits only, so the token still decodes and fails on its
  // signature.
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  auth::JwtIssueClaims other_audience;
  other_audience.aud = "billing";
  struct Case {
    std::vector<std::pair<http::field, std::string>> fields;
    std::string_view challenge;
    std::string_view outcome;
  };
  // Another scheme counts as no token at all, whereas "Bearer" with nothing after it, or with two
  // spaces, is a malformed one. The scheme's case does not matter, as "bEaReR" gets as far as the
  // signature check.
  const std::vector<Case> cases{
      {{}, "Bearer", "missing_token"},
      {{{http::field::authorization, "Basic YWRhOnNlY3JldA=="}}, "Bearer", "missing_token"},
      {{{http::field::authorization, "Bearer"}}, R"(error_description="The access token is malformed")", "malformed"},
      {{{http::field::authorization, "Bearer  " + valid}}, "The access token is malformed", "malformed"},
      {{{http::field::authorization, "Bearer " + valid + "\""}}, "The access token is malformed", "malformed"},
      {{{http::field::authorization, "Bearer not.a.token"}}, "The access token is malformed", "malformed"},
      {{{http::field::authorization, "bEaReR " + forged}}, "signature does not verify", "bad_signature"},
      {{{http::field::authorization, "Bearer " + pair().refresh_token}}, "not an access token", "wrong_token_type"},
      {{{http::field::authorization, "Bearer " + pair(other_audience).access_token}},
       "not for this audience",
       "wrong_audience"},
  };
  for (const Case& test : cases) {
    const Answer answer = send(http::verb::get, "/auth", test.fields);
    EXPECT_EQ(answer.response.result_int(), 401) << test.outcome;
    EXPECT_EQ(answer.outcome, test.outcome);
    const std::string challenge = header(answer, "WWW-Authenticate");
    EXPECT_NE(challenge.find(test.challenge), std::string::npos) << challenge;
    // Each challenge contains "Bearer", so the search above proves nothing for these rows; the
    // whole header must be the bare word, without an error.
    if (test.challenge == "Bearer") {
      EXPECT_EQ(challenge, "Bearer");
    }
    EXPECT_EQ(answer.response.count("X-Auth-Subject"), 0U);
  }
  // The first second at which the token is no longer good: its lifetime ends at this time, not
  // after it. No request above was accepted with it, so the verdict comes from verification and
  // not from the cache.
  the_time = kStart + auth::kJwtDefaultLifetimeSeconds;
  const Answer expired = auth(valid);
  EXPECT_EQ(header(expired, "WWW-Authenticate"),
            R"(Bearer error="invalid_token", error_description="The access token expired")");
}

// One matching aud among several is enough, but every scope named must be held, whether joined by
// "+" or spread over parameters. Names and values are percent-decoded, so "%61ud=%6Frders" reads
// as aud=orders, and an empty query demands nothing.
TEST_F(ServeAppTest, TheQueryOnlyNarrows) {
  auth::JwtIssueClaims claims;
  claims.aud = "orders";
  claims.scope = "read write";
  const std::string token = pair(claims).access_token;
  for (const std::string_view target :
       {"/auth?", "/auth?aud=orders", "/auth?aud=x&aud=orders", "/auth?scope=read", "/auth?scope=read+write&aud=orders",
        "/auth?scope=write&scope=read", "/auth?%61ud=%6Frders"})
    EXPECT_EQ(auth(token, target).response.result_int(), 200) << target;

  // The settings accept "api", but this token is for "orders": the route's demand is checked
  // against the token, not against the settings.
  const Answer wrong = auth(token, "/auth?aud=api");
  EXPECT_EQ(wrong.response.result_int(), 401);
  EXPECT_EQ(wrong.outcome, "wrong_audience");

  // The token has read and write but not admin. That is 403 and not 401, and the challenge lists
  // the scopes demanded across both parameters in the order they were given.
  const Answer lacking = auth(token, "/auth?scope=read&scope=admin+write");
  EXPECT_EQ(lacking.response.result_int(), 403);
  EXPECT_EQ(lacking.outcome, "insufficient_scope");
  const std::string challenge = header(lacking, "WWW-Authenticate");
  EXPECT_TRUE(challenge.starts_with(R"(Bearer error="insufficient_scope", )")) << challenge;
  EXPECT_TRUE(challenge.ends_with(R"(, scope="read admin write")")) << challenge;

  // An encoded "+", "&" or "=" is that byte, not a space or a separator.
  EXPECT_EQ(auth(token, "/auth?scope=read%2Bwrite").outcome, "insufficient_scope");
  EXPECT_EQ(auth(token, "/auth?aud=orders%26aud%3Dx").outcome, "wrong_audience");

  // Unknown names, empty names or values, stray separators, broken escapes and ill-formed scopes
  // are refused outright. If they were ignored, a misspelt demand such as "audience=orders" would
  // count as no demand and let the request through.
  for (const std::string_view target :
       {"/auth?audience=orders", "/auth?aud=", "/auth?aud", "/auth?aud=orders&", "/auth?&aud=orders", "/auth?=orders",
        "/auth?aud=%zz", "/auth?aud=orders%2", "/auth?scope=a%20%20b", "/auth?scope=%22",
        "/auth?aud=orders&scope=", "/auth?aud%3D=orders"}) {
    const Answer answer = auth(token, target);
    EXPECT_EQ(answer.response.result_int(), 400) << target;
    EXPECT_EQ(answer.outcome, "bad_query");
  }
}

// Without --aud, a route's ?aud= is what a token with an audience meets;
// in the order given, so that the cache holds the token after the first.
TEST_F(ServeAppTest, WithoutAudiencesOfItsOwnTheRoutesDemandApplies) {
  settings.aud = {};
  auth::JwtIssueClaims claims;
  claims.aud = "orders";
  const std::string orders = pair(claims).access_token;
  // pair() gives a token an audience unless told one.
  auth::JwtIssueClaims no_audience;
  no_audience.sub = "bo";
  // Asks the engine directly, because pair() would fill in "api".
  const auto unbound = *keys.snapshot->engine->issue_pair_at(the_time, no_audience);
  // A token for "orders" is refused wherever the route names no audience, even if it names a
  // scope. A token without an audience is the reverse: it passes until the route names one.
  const struct {
    const std::string& token;
    std::string_view target;
    unsigned status;
  } cases[] = {
      {orders, "/auth?aud=orders", 200},
      {orders, "/auth?aud=x&aud=orders", 200},
      {orders, "/auth", 401},
      {orders, "/auth?aud=api", 401},
      {orders, "/auth?scope=read", 401},
      {unbound.access_token, "/auth", 200},
      {unbound.access_token, "/auth?aud=orders", 401},
  };
  for (const auto& test : cases) {
    const Answer answer = auth(test.token, test.target);
    EXPECT_EQ(answer.response.result_int(), test.status) << test.target;
    if (test.status == 401) {
      EXPECT_EQ(answer.outcome, "wrong_audience") << test.target;
    }
  }
}

// Envoy's ext_authz asks /auth followed by the client's path and query.
TEST_F(ServeAppTest, BelowAuthTheClientsPathAndQueryDemandNothing) {
  const std::string token = pair().access_token;
  for (const std::string_view target : {"/auth/app/page?x=1", "/auth/?aud=nobody", "/auth/orders"})
    EXPECT_EQ(auth(token, target).response.result_int(), 200) << target;
  // The token itself is still required on these paths.
  EXPECT_EQ(send(http::verb::get, "/auth/app/page?x=1").response.result_int(), 401);
}

// Refused even though both headers carry the same valid token.
TEST_F(ServeAppTest, TwoAuthorizationHeadersAreABadRequest) {
  const std::string token = pair().access_token;
  const Answer answer =
      send(http::verb::get, "/auth",
           {{http::field::authorization, "Bearer " + token}, {http::field::authorization, "Bearer " + token}});
  EXPECT_EQ(answer.response.result_int(), 400);
}

TEST_F(ServeAppTest, AnUnknownKidAsksForTheKeysAndIsRefusedAtOnce) {
  // The signature is right for kSeed and the expiry lies beyond kStart, which leaves the kid "new"
  // as the only reason to refuse.
  const std::string token = auth::forging::eddsa_token(kSeed, R"({"alg":"EdDSA","typ":"JWT","kid":"new"})",
                                                       R"({"sub":"ada","aud":"api","exp":1900000000})");
  const Answer answer = auth(token);
  EXPECT_EQ(answer.response.result_int(), 401);
  EXPECT_EQ(answer.outcome, "unknown_key");
  EXPECT_EQ(keys.unknown_kids, 1);
}

// The token is issued first because the replacement snapshot has no engine to sign with. A missing
// engine is a plain 401 with its own outcome, and the health answer turns from 200 to 503.
TEST_F(ServeAppTest, WithoutKeysNothingVerifiesAndHealthSays503) {
  const std::string token = pair().access_token;
  EXPECT_EQ(send(http::verb::get, "/healthz").response.result_int(), 200);
  keys.fit = false;
  auto dropped = std::make_shared<KeySnapshot>();
  dropped->generation = 2;
  keys.snapshot = dropped;
  const Answer answer = auth(token);
  EXPECT_EQ(answer.response.result_int(), 401);
  EXPECT_EQ(answer.outcome, "no_keys");
  EXPECT_EQ(send(http::verb::get, "/healthz").response.result_int(), 503);
}

// Swapping the key under an unchanged generation shows whether an answer came from the cache or
// from a fresh verification: the new key could only refuse the token.
TEST_F(ServeAppTest, ACachedTokenIsCheckedForExpiryKeysAndDemands) {
  const std::string token = pair().access_token;
  ASSERT_EQ(auth(token).response.result_int(), 200);
  // Keys of the same generation that could not verify it: only a hit answers 200.
  use_keys(eddsa_key("ed", kOtherSeed), 1);
  EXPECT_EQ(auth(token).response.result_int(), 200);
  // The first request was a miss and the second the only hit so far, hence exactly 1.
  EXPECT_NE(metrics.render().find("quorvane_auth_cache_hits_total 1\n"), std::string::npos);
  EXPECT_EQ(auth(token, "/auth?aud=orders").outcome, "wrong_audience") << "demands are checked on a hit";
  EXPECT_EQ(auth(token, "/auth?scope=read").response.result_int(), 403);
  // A new generation: verified again, under keys that refuse it.
  use_keys(eddsa_key("ed", kOtherSeed), 2);
  EXPECT_EQ(auth(token).outcome, "bad_signature");

  // Returns to the original key under a third generation, so that a newly issued token is accepted
  // and cached before the clock moves.
  use_keys(eddsa_key("ed", kSeed), 3);
  const std::string again = pair().access_token;
  ASSERT_EQ(auth(again).response.result_int(), 200);
  the_time = kStart + auth::kJwtDefaultLifetimeSeconds;
  // The cached entry must not outlive the token, even with the keys unchanged.
  EXPECT_EQ(auth(again).outcome, "expired");
}

TEST_F(ServeAppTest, TheCacheOffVerifiesEveryTime) {
  // Set before the first request, which constructs the app.
  settings.cache_entries = 0;
  const std::string token = pair().access_token;
  ASSERT_EQ(auth(token).response.result_int(), 200);
  use_keys(eddsa_key("ed", kOtherSeed), 1);
  // The same swap that yields 200 from the cache in the test above is refused here, so the token
  // was verified again.
  EXPECT_EQ(auth(token).outcome, "bad_signature");
}

TEST_F(ServeAppTest, TheKeySetWithItsEntityTag) {
  const Answer answer = send(http::verb::get, "/.well-known/jwks.json");
  EXPECT_EQ(answer.response.result_int(), 200);
  EXPECT_EQ(answer.response.body(), R"({"keys":[]})");
  EXPECT_EQ(header(answer, "Content-Type"), "application/json");
  EXPECT_EQ(header(answer, "Cache-Control"), "max-age=300");
  EXPECT_EQ(header(answer, "ETag"), "\"k1\"");
  // The comparison is weak, so a "W/" prefix makes no difference; the tag may stand anywhere in a
  // comma-separated list, and "*" matches whatever the tag is.
  for (const std::string_view listed : {"\"k1\"", "W/\"k1\"", "\"k0\", \"k1\"", "\"k0\",W/\"k1\" ", "*"}) {
    const Answer same =
        send(http::verb::get, "/.well-known/jwks.json", {{http::field::if_none_match, std::string(listed)}});
    EXPECT_EQ(same.response.result_int(), 304) << listed;
    EXPECT_EQ(same.response.body(), "");
    EXPECT_EQ(header(same, "ETag"), "\"k1\"");
  }
  // A value that is not a well-formed list gets the full answer, even where it contains the right
  // tag: unquoted, unclosed, without a comma between tags or with one trailing.
  for (const std::string_view other : {"\"k0\"", "k1", "\"k1", "\"k1\" \"k0\"", "\"k1\",", ""})
    EXPECT_EQ(send(http::verb::get, "/.well-known/jwks.json", {{http::field::if_none_match, std::string(other)}})
                  .response.result_int(),
              200)
        << other;
  const Answer post = send(http::verb::post, "/.well-known/jwks.json");
  EXPECT_EQ(post.response.result_int(), 405);
  EXPECT_EQ(header(post, "Allow"), "GET");
  // Copies the snapshot and removes only the published key set, so the engine can still verify
  // while there is nothing to show: 404.
  auto secret_only = std::make_shared<KeySnapshot>(*keys.snapshot);
  secret_only->jwks_json.reset();
  keys.snapshot = secret_only;
  EXPECT_EQ(send(http::verb::get, "/.well-known/jwks.json").response.result_int(), 404);
}

TEST_F(ServeAppTest, WithoutAStoreTokenAndRevokeAreNotThere) {
  const std::string refresh = pair().refresh_token;
  // Both kinds of peer are tried, an ordinary one and one on the issue listener with a listed uid,
  // so that the 404 cannot be put down to the listener.
  for (const Peer& peer : {Peer{}, Peer{"unix", 1000, true}}) {
    settings.issue_uids = {1000};
    for (const std::string_view target : {"/token", "/revoke"}) {
      // One body carries the parameters of both endpoints, so neither request lacks its token.
      const Answer answer =
          send(http::verb::post, target, {{http::field::content_type, "application/x-www-form-urlencoded"}},
               "grant_type=refresh_token&refresh_token=" + refresh + "&token=" + refresh, peer);
      EXPECT_EQ(answer.response.result_int(), 404) << target;
    }
  }
  // Issued without a family: no sid to refresh by.
  EXPECT_FALSE(auth::decode_token(refresh)->claims.json.contains("\"sid\""));
}

TEST_F(ServeAppTest, IssueIsServedOnlyOnItsListenerToItsUids) {
  settings.issue_uids = {1000};
  const std::string body =
      R"({"sub":"ada","email":"ada@example.com","ttl":600,"aud":["api","x"],"scope":"read","claims":{"plan":"pro"}})";
  // In these tests the last member tells the issue listener from the ordinary one, and the uid is
  // what is matched against issue_uids.
  const Peer listed{"unix", 1000, true};
  // A wrong listener, an unlisted uid and an unreadable uid all look like a path that does not
  // exist.
  EXPECT_EQ(send(http::verb::post, "/issue", {}, body).response.result_int(), 404) << "not on the /auth listener";
  EXPECT_EQ(send(http::verb::post, "/issue", {}, body, Peer{"unix", 1001, true}).response.result_int(), 404);
  EXPECT_EQ(send(http::verb::post, "/issue", {}, body, Peer{"unix", std::nullopt, true}).response.result_int(), 404);
  EXPECT_EQ(send(http::verb::get, "/healthz", {}, {}, listed).response.result_int(), 404) << "nothing else there";

  // Changed after the app was created; the header expected below shows that the running app reads
  // the setting as it now stands.
  settings.claims_header = true;
  const Answer answer = send(http::verb::post, "/issue", {}, body, listed);
  ASSERT_EQ(answer.response.result_int(), 200) << answer.response.body();
  EXPECT_EQ(answer.endpoint, Endpoint::kIssue);
  EXPECT_EQ(header(answer, "Cache-Control"), "no-store");
  const auto json = auth::read_json_object(answer.response.body(), "answer");
  ASSERT_TRUE(json.has_value());
  // The third member echoes the requested ttl; the first is the access token used next.
  EXPECT_EQ(json->members[2].number, 600);
  // The token is for "api" and "x": "api" satisfies the settings and "x" the route, so one
  // audience need not meet both demands.
  const Answer verified = auth(*json->members[0].text, "/auth?aud=x&scope=read");
  EXPECT_EQ(verified.response.result_int(), 200);
  EXPECT_EQ(header(verified, "X-Auth-Email"), "ada@example.com");
  std::string claims;
  ASSERT_TRUE(auth::decode_base64url(header(verified, "X-Auth-Claims"), claims));
  // Members of the request's own claims object come after the standard ones in the token.
  EXPECT_TRUE(claims.ends_with(R"("plan":"pro"})")) << claims;

  // Covers unknown, repeated, mistyped, empty and missing members, a nested claim that would
  // override "exp", and bodies that are not a complete object. Each gets the same error code,
  // without a token.
  for (const std::string_view bad :
       {R"({"sub":"ada","admin":true})", R"({"sub":"ada","sub":"eve"})", R"({"sub":"ada","ttl":0})",
        R"({"sub":"ada","ttl":"60"})", R"({"sub":"ada","aud":[]})", R"({"sub":"ada","aud":["api",1]})",
        R"({"sub":"ada","aud":""})", R"({"email":"ada@example.com"})", R"({"sub":""})",
        R"({"sub":"ada","scope":"a  b"})", R"({"sub":"ada","claims":{"exp":1}})", R"({"sub":"ada","claims":[]})",
        R"({"sub":1})", "[]", "", "{\"sub\":\"ada\""}) {
    const Answer refused = send(http::verb::post, "/issue", {}, std::string(bad), listed);
    EXPECT_EQ(refused.response.result_int(), 400) << bad;
    EXPECT_TRUE(refused.response.body().starts_with(R"({"error":"invalid_request")")) << bad;
  }

  // Public keys alone issue nothing: there is no /issue.
  use_keys(eddsa_key("ed", kSeed, false), 2);
  EXPECT_EQ(send(http::verb::post, "/issue", {}, body, listed).response.result_int(), 404);
}

// Each refusal of a body says what the body got wrong, in the words of the
// member it is about; the first member refused decides.
TEST_F(ServeAppTest, IssueSaysWhichMemberItRefuses) {
  settings.issue_uids = {1000};
  const Peer listed{"unix", 1000, true};
  const struct {
    std::string_view body;
    std::string_view description;
  } cases[] = {
      {R"({"sub":"ada","admin":true})", "a member is none of sub, email, role, tenant_id, ttl, aud, scope, claims"},
      {R"({"sub":"ada","sub":"eve"})", "a member is given twice"},
      {R"({"role":1,"admin":true})", "sub, email, role and tenant_id are texts"},
      {R"({"sub":"ada","ttl":31536001})", "ttl is a whole number of seconds, 1 to 31536000"},
      {R"({"sub":"ada","aud":["api",""]})", "aud is a text or an array of texts, none empty"},
      {R"({"sub":"ada","scope":"a  b"})", "scope is scope-tokens one space apart"},
      {R"({"sub":"ada","claims":"x"})", "claims is an object"},
      {R"({"email":"ada@example.com","tenant_id":"t"})", "sub is required"},
      {R"({"sub":""})", "sub is required"},
  };
  for (const auto& test : cases) {
    const Answer refused = send(http::verb::post, "/issue", {}, std::string(test.body), listed);
    EXPECT_EQ(refused.response.result_int(), 400) << test.body;
    // Compares the whole body, so the member order and the absence of further members are checked
    // too.
    EXPECT_EQ(refused.response.body(),
              R"({"error":"invalid_request","error_description":")" + std::string(test.description) + "\"}")
        << test.body;
  }
}

// What /issue writes is what it is given, as `issue` with a JWK key: no
// e-mail address, role or tenant of its own.
TEST_F(ServeAppTest, IssueWritesOnlyTheClaimsGiven) {
  settings.issue_uids = {1000};
  const Answer answer = send(http::verb::post, "/issue", {}, R"({"sub":"ada"})", Peer{"unix", 1000, true});
  ASSERT_EQ(answer.response.result_int(), 200) << answer.response.body();
  const auto json = auth::read_json_object(answer.response.body(), "answer");
  ASSERT_TRUE(json.has_value());
  const std::string claims = auth::decode_token(*json->members[0].text)->claims.json;
  // Email, role and tenant that were not given are written as empty texts rather than left out.
  // The comparison stops at "iat", so what follows is not checked here.
  EXPECT_TRUE(claims.starts_with(R"({"sub":"ada","email":"","role":"","tenant_id":"","iat":)")) << claims;
}

// A refused peer is told to the log by its uid, once in a minute of the
// app's clock: the second line for uid 1001 comes only after 60 seconds.
TEST_F(ServeAppTest, ARefusedIssuePeerIsLoggedOnceAMinutePerUid) {
  settings.issue_uids = {1000};
  const struct {
    std::optional<uid_t> uid;
    std::int64_t after;  ///< seconds since the start
    bool logged;
  } cases[] = {
      {1001, 0, true},   {1001, 1, false}, {1002, 1, true},          {1000, 2, false},
      {1001, 59, false}, {1001, 60, true}, {std::nullopt, 60, true}, {std::nullopt, 61, false},
  };
  for (const auto& test : cases) {
    the_time = kStart + test.after;
    ::testing::internal::CaptureStderr();
    (void)send(http::verb::post, "/issue", {}, R"({"sub":"ada"})", Peer{"unix", test.uid, true});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    const std::string uid = test.uid ? std::to_string(*test.uid) : "none";
    if (!test.logged) {
      // An exact comparison with nothing, so any other output to stderr during the request fails
      // the row as well.
      EXPECT_EQ(logged, "") << uid << " at " << test.after;
    } else if (test.uid) {
      EXPECT_EQ(logged, "the issue listener refused a peer of uid " + uid +
                            ": not one of --issue-uid (logged at most once a minute per uid)\n");
    } else {
      EXPECT_EQ(logged, "the issue listener refused a peer whose uid could not be read\n");
    }
  }
}

// Paths are compared as sent, without percent-decoding, unlike the query: "/%61uth" is not /auth.
// Longer names, deeper paths under /healthz, absolute URLs and "*" are likewise not found, and
// share one endpoint label.
TEST_F(ServeAppTest, MetricsAndEverythingElse) {
  const Answer answer = send(http::verb::get, "/metrics");
  EXPECT_EQ(answer.response.result_int(), 200);
  EXPECT_EQ(header(answer, "Content-Type"), "text/plain; version=0.0.4");
  EXPECT_NE(answer.response.body().find("quorvane_auth_cache_hits_total"), std::string::npos);
  for (const std::string_view target : {"/", "/%61uth", "/authx", "/healthz/x", "http://localhost/auth", "*"}) {
    const Answer other = send(http::verb::get, target);
    EXPECT_EQ(other.response.result_int(), 404) << target;
    EXPECT_EQ(other.endpoint, Endpoint::kOther);
    EXPECT_EQ(other.outcome, "not_found");
  }
}

}  // namespace
}  // namespace quorvane::cli::serve
