// The endpoints a store turns on (/token, /revoke, families at /issue) and
// the revocation list at /auth, in process: over a store in memory, and
// over SQLite in a folder of the test's own.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jwt_forging.hpp"
#include "memory_store.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "serve/serve_app.hpp"

namespace quorvane::cli::serve {
namespace {

using auth::forging::eddsa_key;
using sessions::RevocationList;

// The first byte is 7 and the other 31 are zero, so each fixture derives the same signing key and
// a token's signature depends only on its claims.
constexpr std::array<std::uint8_t, 32> kSeed = {7};
constexpr uid_t kIssuer = 1000;
constexpr std::string_view kRevokedChallenge =
    R"(Bearer error="invalid_token", error_description="The access token was revoked")";
// Shared by the app, through test_clock, and the revocation list, through a lambda without
// captures, so one assignment moves both at once. The fixture's constructor sets it again for each
// test.
std::int64_t the_time = 0;

std::int64_t test_clock() noexcept { return the_time; }

// Hands out one fixed snapshot and ignores unknown key ids, so no key reload can interfere with
// what a test sees of the store.
struct FakeKeys final : KeySource {
  std::shared_ptr<const KeySnapshot> snapshot;
  [[nodiscard]] std::shared_ptr<const KeySnapshot> current() const noexcept override { return snapshot; }
  [[nodiscard]] bool healthy() const noexcept override { return true; }
  void unknown_kid() noexcept override {}
};

// A claim of a token, read without checking it.
std::optional<std::string> claim_of(std::string_view token, std::string_view name) {
  const auto decoded = auth::decode_token(token);
  if (!decoded) return std::nullopt;
  for (const auth::JsonMember& member : decoded->claims.members)
    if (member.name == name) return member.text;
  return std::nullopt;
}

// The store the tests run over: "memory" or "sqlite".
class ServeStoreTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  // Checks here are EXPECT, since a constructor cannot return early as ASSERT needs. A store that
  // failed to open therefore leaves `sqlite` null, and start() is where the test stops.
  ServeStoreTest() {
    // The store's clock is the system's for SQLite: tokens are issued at it.
    the_time = auth::unix_now();
    // The store in memory has a clock of its own, which does not follow the_time by itself: a test
    // that moves one and needs the other sets both.
    memory.now = the_time;
    auto snapshot = std::make_shared<KeySnapshot>();
    const std::vector<auth::Jwk> held{eddsa_key("ed", kSeed)};
    snapshot->engine = std::make_shared<const auth::JwtEngine>(std::move(*auth::JwtEngine::create(held)));
    snapshot->generation = 1;
    keys.snapshot = snapshot;
    settings.aud = {"api"};
    settings.issue_uids = {kIssuer};
    if (GetParam() == "sqlite") {
      // mkdtemp replaces the six X's in place, so the template has to be a writable array rather
      // than a pointer to a literal.
      char folder_name[] = "/tmp/quorvane-serve-store-XXXXXX";
      EXPECT_NE(::mkdtemp(folder_name), nullptr);
      folder = folder_name;
      const auto location = store::parse_store_location("sqlite:" + folder + "/store.sqlite");
      EXPECT_TRUE(location.has_value()) << location.error().message;
      auto opened = store::Store::open(*location, store::SchemaUse::kMigrate);
      EXPECT_TRUE(opened.has_value()) << opened.error().message;
      if (opened) sqlite = std::move(*opened);
    }
  }
  // Taken down from the user to the used: the app goes before the revocation list, and the
  // database is closed before its folder is deleted. An empty `folder` means the memory store ran,
  // and nothing is removed.
  ~ServeStoreTest() override {
    app.reset();
    revocations.reset();
    sqlite.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // The store itself, without `flaky` in front. Tests use it to look at what was stored, or to
  // change it while `flaky` plays an outage.
  store::Store& inner() { return sqlite ? *sqlite : memory; }

  // The app over the store of the test's parameter, through `flaky`.
  void start() {
    // Without this, a SQLite store that failed to open would make inner() fall back to memory, and
    // the "sqlite" run would pass without having touched SQLite.
    ASSERT_TRUE(GetParam() == "memory" || sqlite);
    flaky = std::make_unique<testing::FlakyStore>(inner());
    RevocationList::Options options;
    // The outage test counts on this number: a list 60 seconds old still serves, one 61 seconds
    // old does not.
    options.stale = std::chrono::seconds(60);
    options.unix_now = [] { return the_time; };
    auto loaded = RevocationList::load(*flaky, report, std::move(options));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    revocations = std::move(*loaded);
    // The link is made from the store and the list, and the app from the link, so the three are
    // built in this order. Settings a test wants changed are changed before start().
    link = std::make_unique<StoreLink>(StoreLink{*flaky, *revocations});
    app = std::make_unique<ServeApp>(settings, keys, metrics, link.get(), test_clock);
  }

  // Calls the app's handler directly, with no socket. `issue_listener` picks the peer: a Unix one
  // whose uid is in `issue_uids`, or a TCP one without a uid. The 11 is Beast's way to write
  // HTTP/1.1.
  Answer send(http::verb method, std::string_view target, std::string body, bool issue_listener = false,
              std::string_view content_type = "application/x-www-form-urlencoded") {
    Request request{method, target, 11};
    request.set(http::field::content_type, content_type);
    request.body() = std::move(body);
    return app->handle(request, issue_listener ? Peer{"unix", kIssuer, true} : Peer{"127.0.0.1:1", {}, false});
  }
  Answer auth(std::string_view token) {
    Request request{http::verb::get, "/auth", 11};
    request.set(http::field::authorization, std::string("Bearer ").append(token));
    return app->handle(request, Peer{"127.0.0.1:1", {}, false});
  }
  // The token goes into the form unescaped, which works because its alphabet (base64url and dots)
  // holds no character that a form treats specially.
  Answer refresh(std::string_view token) {
    return send(http::verb::post, "/token", "grant_type=refresh_token&refresh_token=" + std::string(token));
  }
  Answer revoke(std::string_view token, bool issue_listener = false) {
    return send(http::verb::post, "/revoke", "token=" + std::string(token), issue_listener);
  }

  // Reads the answer by position: members 0 and 3 are the tokens and member 2 the lifetime, so a
  // change in the order of the JSON members breaks it. An answer without exactly four members,
  // such as an error, gives an empty pair instead of reading out of bounds.
  static auth::TokenPair pair_of(const Answer& answer) {
    const auto json = auth::read_json_object(answer.response.body(), "answer");
    EXPECT_TRUE(json.has_value()) << answer.response.body();
    if (!json || json->members.size() != 4) return {};
    return {*json->members[0].text, *json->members[3].text, "Bearer", *json->members[2].number};
  }
  // Goes through /issue as the permitted uid, so the pair has a session in the store. A refusal is
  // recorded as a failure, but the test runs on with whatever pair_of could read.
  auth::TokenPair issue(std::string_view body = R"({"sub":"ada","aud":"api"})") {
    const Answer answer = send(http::verb::post, "/issue", std::string(body), true, "application/json");
    EXPECT_EQ(answer.response.result_int(), 200) << answer.response.body();
    return pair_of(answer);
  }
  // A pair without a family, as a stateless server issues it.
  auth::TokenPair stateless_pair() {
    // Signed by the very engine the app verifies with, so the signature holds; but the store is
    // never told, and the tokens name no session.
    auth::JwtIssueClaims claims;
    claims.sub = "ada";
    claims.aud = "api";
    return *keys.snapshot->engine->issue_pair_at(the_time, claims);
  }
  // Nothing in these tests syncs in the background: a revocation reaches /auth only after this
  // call, or after a new start().
  bool synced() { return revocations->sync_now(); }
  // Gives the value as text, or "absent". `line_start` has to end with the space before the value:
  // for "\nfoo 1\n" and "foo " the match is at 0, `from` is 0 + 1 + 4 = 5, and the result is "1".
  // The leading newline keeps a name from matching in the middle of a line.
  std::string metric(std::string_view line_start) {
    const std::string text = metrics.render();
    const std::size_t at = text.find(std::string("\n").append(line_start));
    if (at == std::string::npos) return "absent";
    const std::size_t from = at + 1 + line_start.size();
    return text.substr(from, text.find('\n', from) - from);
  }

  ServeSettings settings;
  FakeKeys keys;
  Metrics metrics;
  // Bound to `metrics`, which is declared above it and so is constructed first and destroyed
  // later.
  RevocationReport report{metrics};
  testing::MemoryStore memory;
  std::string folder;
  std::unique_ptr<store::Store> sqlite;
  std::unique_ptr<testing::FlakyStore> flaky;
  std::unique_ptr<RevocationList> revocations;
  std::unique_ptr<StoreLink> link;
  std::unique_ptr<ServeApp> app;
};

TEST_P(ServeStoreTest, IssueStartsAFamilyThatRefreshRotatesReplaysAndRevokesOnReuse) {
  start();
  const auth::TokenPair first = issue();
  const auto sid = claim_of(first.refresh_token, "sid");
  ASSERT_TRUE(sid && !sid->empty());
  EXPECT_EQ(claim_of(first.access_token, "sid"), sid) << "both tokens name the family";
  const auto sessions = inner().sessions("", "ada", std::nullopt, the_time);
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1U);
  // The `sid` claim is the id of the stored session, which is what lets a token be traced to its
  // family.
  EXPECT_EQ(sessions->front().id, *sid);

  const Answer rotated = refresh(first.refresh_token);
  ASSERT_EQ(rotated.response.result_int(), 200) << rotated.response.body();
  const auth::TokenPair second = pair_of(rotated);
  EXPECT_EQ(claim_of(second.refresh_token, "sid"), sid);

  // Two tabs: the replaced token again, within the grace, gets a pair.
  the_time += store::kRotationGraceSeconds;
  // The grace includes its last second: exactly kRotationGraceSeconds after the rotation is still
  // a replay, and one second more is reuse.
  const Answer replayed = refresh(first.refresh_token);
  ASSERT_EQ(replayed.response.result_int(), 200) << replayed.response.body();
  EXPECT_EQ(replayed.outcome, "replayed");
  const auth::TokenPair third = pair_of(replayed);

  // Past it, the same token is reuse: the family goes, its newest token too.
  the_time += 1;
  const Answer reused = refresh(first.refresh_token);
  EXPECT_EQ(reused.response.result_int(), 400);
  EXPECT_EQ(reused.outcome, "refresh_reused");
  EXPECT_EQ(reused.response.body(),
            R"({"error":"invalid_grant","error_description":"the refresh token is invalid, expired or spent"})");
  // The newest token was never spent. It is refused because its family is gone, and so is counted
  // as "refused", not "reused".
  EXPECT_EQ(refresh(third.refresh_token).outcome, "refresh_refused");
  // /auth looks at the list held by this process, not at the store, so the access token lives on
  // until a sync brings the revocation in.
  EXPECT_EQ(auth(third.access_token).response.result_int(), 200) << "until the list syncs";
  ASSERT_TRUE(synced());
  EXPECT_EQ(auth(third.access_token).response[http::field::www_authenticate], kRevokedChallenge);

  // Four refreshes were sent and each ended differently, so each outcome counts one. The single
  // known revocation is the family, not one entry per token.
  EXPECT_EQ(metric("quorvane_auth_refreshes_total{outcome=\"rotated\"} "), "1");
  EXPECT_EQ(metric("quorvane_auth_refreshes_total{outcome=\"replayed\"} "), "1");
  EXPECT_EQ(metric("quorvane_auth_refreshes_total{outcome=\"reused\"} "), "1");
  EXPECT_EQ(metric("quorvane_auth_refreshes_total{outcome=\"refused\"} "), "1");
  EXPECT_EQ(metric("quorvane_auth_revocations_known "), "1");
}

TEST_P(ServeStoreTest, TokenRefusesWhatTheStoreCannotTellAndAnswers503WhenItFails) {
  start();
  // The signature is good, so this gets past verification and is turned down for having no
  // session, under an outcome of its own.
  const Answer no_session = refresh(stateless_pair().refresh_token);
  EXPECT_EQ(no_session.response.result_int(), 400);
  EXPECT_EQ(no_session.outcome, "no_session");

  // One token serves nearly all the cases below. None of them may spend it, which the last refresh
  // of the test proves by succeeding.
  const std::string fresh = issue().refresh_token;
  struct Case {
    std::string body;
    std::string_view error;
  };
  // In the "%" case the token itself spoils the escape: a JWT starts with "ey", and "%ey" is not a
  // percent sign with two hex digits. The access token case shows that a valid signature is not
  // enough: the token has to be of the refresh kind.
  const std::vector<Case> cases{
      {"grant_type=refresh_token&grant_type=refresh_token&refresh_token=" + fresh, "invalid_request"},
      {"refresh_token=" + fresh, "invalid_request"},
      {"grant_type=refresh_token", "invalid_request"},
      {"grant_type=refresh_token&refresh_token=%" + fresh, "invalid_request"},
      {"grant_type=refresh_token&scope=read&refresh_token=" + fresh, "invalid_request"},
      {"grant_type=password&refresh_token=" + fresh, "unsupported_grant_type"},
      {"grant_type=refresh_token&refresh_token=" + issue().access_token, "invalid_grant"},
      {"grant_type=refresh_token&refresh_token=junk", "invalid_grant"},
      // A form's "+" is a space, an encoded "&" or "=" stays in its value,
      // an empty pair is no form, and any other byte stands for itself.
      {"grant_type=refresh+token&refresh_token=" + fresh, "unsupported_grant_type"},
      {"grant_type=refresh_token%26refresh_token%3D" + fresh, "unsupported_grant_type"},
      {"grant_type=refresh_token&&refresh_token=" + fresh, "invalid_request"},
      {"grant_type=refresh token&refresh_token=" + fresh, "unsupported_grant_type"},
      {"grant_type=\"refresh_token\"&refresh_token=" + fresh, "unsupported_grant_type"},
  };
  for (const Case& test : cases) {
    const Answer refused = send(http::verb::post, "/token", test.body);
    EXPECT_EQ(refused.response.result_int(), 400) << test.body;
    // The quote after the code makes the match exact, so a longer code with the same beginning
    // would fail. The description is left open.
    EXPECT_TRUE(refused.response.body().starts_with(R"({"error":")" + std::string(test.error) + "\""))
        << test.body << " " << refused.response.body();
  }

  flaky->down = true;
  const Answer down = refresh(fresh);
  EXPECT_EQ(down.response.result_int(), 503);
  EXPECT_EQ(down.response.body(), R"({"error":"temporarily_unavailable"})");
  EXPECT_EQ(send(http::verb::post, "/issue", R"({"sub":"ada"})", true, "application/json").response.result_int(), 503);
  flaky->down = false;
  EXPECT_EQ(refresh(fresh).response.result_int(), 200) << "a failed try spends nothing";
  // One for the refresh and one for the issue while the store was down. The refusals above were
  // the client's errors and do not count.
  EXPECT_EQ(metric("quorvane_auth_store_errors_total "), "2");
}

TEST_P(ServeStoreTest, RevokeAnswersAlikeAndTakesAccessTokensOnTheIssueListenerOnly) {
  start();
  std::string forged = issue().refresh_token;
  // Swaps one character for another that is sure to differ: "A" becomes "B", anything else becomes
  // "A". The token keeps its shape and only its signature check fails.
  forged[forged.size() / 2 + 20] = forged[forged.size() / 2 + 20] == 'A' ? 'B' : 'A';
  const auth::TokenPair tcp = issue();
  const auth::TokenPair local = issue();
  std::string forged_access = issue().access_token;
  // The last character but one is changed, not the last: 64 bytes of signature take 86 base64url
  // characters, of which 85 carry 510 bits, so the last holds just 2 bits that count. A change
  // there might decode to the same bytes.
  forged_access[forged_access.size() - 2] = forged_access[forged_access.size() - 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string_view what;
    std::string token;
    bool issue_listener;
    unsigned status;
    std::string_view outcome;
  };
  // The order matters: the refresh token is revoked first and then again, to show that a repeat is
  // no error. The access token of the same family is refused by its type, so its later 401 can
  // only come from the family's revocation.
  const std::vector<Case> cases{
      {"a refresh token, over TCP", tcp.refresh_token, false, 200, "ok"},
      {"the same again", tcp.refresh_token, false, 200, "ok"},
      {"an access token, over TCP", tcp.access_token, false, 400, "unsupported_token_type"},
      {"a forged access token, over TCP: answered as a genuine one", forged_access, false, 400,
       "unsupported_token_type"},
      {"a forged token", forged, false, 200, "not_verified"},
      {"no token at all", "junk", false, 200, "not_verified"},
      {"a refresh token of no family the store has", stateless_pair().refresh_token, false, 200, "ok"},
      {"an access token, on the issue listener", local.access_token, true, 200, "ok"},
  };
  for (const Case& test : cases) {
    const Answer answer = revoke(test.token, test.issue_listener);
    EXPECT_EQ(answer.response.result_int(), test.status) << test.what;
    EXPECT_EQ(answer.outcome, test.outcome) << test.what;
    EXPECT_EQ(answer.endpoint, Endpoint::kRevoke);
  }
  EXPECT_EQ(revoke(tcp.access_token).response.body(),
            R"({"error":"unsupported_token_type","error_description":"only refresh tokens are revoked here"})");
  ASSERT_TRUE(synced());
  EXPECT_EQ(auth(tcp.access_token).response.result_int(), 401) << "its family went with its refresh token";
  EXPECT_EQ(auth(local.access_token).response.result_int(), 401);
  // Revoking by access token covers that one token. The session stays, and its refresh token still
  // gets a new pair.
  EXPECT_EQ(refresh(local.refresh_token).response.result_int(), 200) << "an access token's revocation is its own";

  EXPECT_EQ(send(http::verb::post, "/revoke", "token_type_hint=refresh_token").response.result_int(), 400);
  EXPECT_EQ(send(http::verb::post, "/revoke", "token=a&token=b").response.result_int(), 400);
  EXPECT_EQ(send(http::verb::get, "/revoke", "").response.result_int(), 405);
  // Issued before the outage, because /issue needs the store as well and would answer 503.
  const std::string later = issue().refresh_token;
  flaky->down = true;
  EXPECT_EQ(revoke(later).response.result_int(), 503);
  EXPECT_EQ(revoke(forged).response.result_int(), 200) << "the signature is checked before the store is asked";
}

TEST_P(ServeStoreTest, AuthDeniesARevokedTokenFamilyOrSubjectCachedOrNot) {
  // The second a subject was signed out, as the store itself recorded it. The value of the last
  // round is used after the loop.
  std::int64_t mark = 0;
  for (const bool cached : {true, false}) {
    // Set before start(), which builds a new app for each round: first with 100 cache entries,
    // then with none.
    settings.cache_entries = cached ? 100 : 0;
    start();
    const auth::TokenPair by_jti = issue();
    const auth::TokenPair by_family = issue();
    // A subject of each round's own: the first round's mark covers the second's tokens.
    const std::string subject = cached ? "eve" : "mallory";
    const auth::TokenPair signed_out = issue(R"({"sub":")" + subject + R"(","tenant_id":"t1","aud":"api"})");
    const auth::TokenPair other_tenant = issue(R"({"sub":")" + subject + R"(","tenant_id":"t2","aud":"api"})");
    // These first requests also give the app a chance to cache each token as good. In the cached
    // round, the 401 below then shows that a cached token is still checked against the list.
    for (const auth::TokenPair* pair : {&by_jti, &by_family, &signed_out, &other_tenant})
      ASSERT_EQ(auth(pair->access_token).response.result_int(), 200) << "cached: " << cached;

    // One revocation of each kind, by token id, by session and by subject within a tenant, written
    // to the store directly so that only the sync can tell the app.
    ASSERT_TRUE(flaky->revoke_token(*claim_of(by_jti.access_token, "jti"), the_time + 3600).has_value());
    ASSERT_TRUE(flaky->revoke_session(*claim_of(by_family.access_token, "sid")).has_value());
    // revoke_subject is given no time, so the mark comes from the store's clock: this field for
    // memory, the system's for SQLite.
    memory.now = the_time;
    const auto marked = flaky->revoke_subject("", subject, std::string_view("t1"));
    ASSERT_TRUE(marked.has_value());
    mark = marked->mark;
    ASSERT_TRUE(synced());
    for (const auth::TokenPair* pair : {&by_jti, &by_family, &signed_out}) {
      const Answer denied = auth(pair->access_token);
      EXPECT_EQ(denied.response.result_int(), 401) << "cached: " << cached;
      EXPECT_EQ(denied.response[http::field::www_authenticate], kRevokedChallenge);
      EXPECT_EQ(denied.outcome, "revoked");
    }
    EXPECT_EQ(auth(other_tenant.access_token).response.result_int(), 200) << "the mark names one tenant";
  }
  // A sign-in after the mark's second is not signed out.
  the_time = mark + 1;
  EXPECT_EQ(auth(issue(R"({"sub":"mallory","tenant_id":"t1","aud":"api"})").access_token).response.result_int(), 200);
}

TEST_P(ServeStoreTest, AStaleListIsKeptForItsTimeThenAuthAnswers503UntilAReloadOfTheWholeList) {
  start();
  const auth::TokenPair kept = issue();
  const auth::TokenPair revoked_while_away = issue();
  ASSERT_TRUE(synced());

  flaky->down = true;
  // A failed sync leaves the old list in place and does not renew its age, which still counts from
  // the successful sync above.
  EXPECT_FALSE(synced());
  the_time += 60;
  EXPECT_EQ(auth(kept.access_token).response.result_int(), 200) << "the last list, for --store-stale";
  EXPECT_EQ(revoke(kept.refresh_token).response.result_int(), 503) << "store-backed endpoints fail at once";
  // The list is now 61 seconds old, one past the limit of 60. An unrevoked token is refused too,
  // since the app can no longer tell which are revoked, and the answer is 503 rather than 401
  // because the token is not at fault.
  the_time += 1;
  const Answer stale = auth(kept.access_token);
  EXPECT_EQ(stale.response.result_int(), 503);
  EXPECT_EQ(stale.outcome, "store_stale");
  EXPECT_EQ(metric("quorvane_auth_store_sync_failures_total "), "1");

  // Revoked elsewhere while this server could not see it.
  ASSERT_TRUE(inner().revoke_session(*claim_of(revoked_while_away.access_token, "sid")).has_value());
  flaky->down = false;
  ASSERT_TRUE(synced());
  EXPECT_EQ(flaky->last_since, 0U) << "the whole list, after a failure";
  EXPECT_EQ(auth(kept.access_token).response.result_int(), 200);
  EXPECT_EQ(auth(revoked_while_away.access_token).response.result_int(), 401);
}

// A revoked family is kept until its end: no access token may outlive it.
TEST_P(ServeStoreTest, IssueRefusesAnAccessTokenThatWouldOutliveItsSession) {
  start();
  struct Case {
    std::int64_t ttl;
    unsigned status;
  };
  // Tries both sides of the limit: 2592000 seconds is accepted and 2592001 refused. The third case
  // is the longest lifetime a token may have at all, which a store does not allow either.
  for (const Case& ttl_case :
       {Case{auth::kJwtRefreshLifetimeSeconds, 200}, Case{auth::kJwtRefreshLifetimeSeconds + 1, 400},
        Case{auth::kJwtMaxLifetimeSeconds, 400}}) {
    SCOPED_TRACE(ttl_case.ttl);
    const Answer answer =
        send(http::verb::post, "/issue", R"({"sub":"ada","aud":"api","ttl":)" + std::to_string(ttl_case.ttl) + "}",
             true, "application/json");
    EXPECT_EQ(answer.response.result_int(), ttl_case.status) << answer.response.body();
    if (ttl_case.status == 400) {
      EXPECT_EQ(answer.response.body(),
                R"({"error":"invalid_request","error_description":"ttl is at most 2592000 seconds with a store: )"
                R"(an access token ends no later than its session"})");
    }
  }
  // Three requests for "ada" leave one session, that of the accepted pair, so the check on ttl
  // comes before anything is stored.
  EXPECT_EQ(inner().sessions("", "ada", std::nullopt, the_time)->size(), 1U) << "a refused pair starts no session";
}

TEST_P(ServeStoreTest, APruneDropsWhatExpiredFromTheStoreAndTheList) {
  start();
  ASSERT_TRUE(flaky->revoke_token("short-lived", the_time + 60).has_value());
  ASSERT_TRUE(flaky->revoke_token("long-lived", the_time + 3600).has_value());
  ASSERT_TRUE(synced());
  EXPECT_EQ(metric("quorvane_auth_revocations_known "), "2");
  // Each is kept for the largest leeway past its token's exp.
  the_time += 61 + store::kRevocationLeewaySeconds;
  revocations->prune_now();
  EXPECT_EQ(metric("quorvane_auth_revocations_known "), "1");
  // The second argument works back to the time the test started, when both tokens were still
  // valid. The short-lived entry is therefore missing because it was deleted, not because of the
  // time asked for.
  const auto left = inner().revocations_since(0, the_time - 61 - store::kRevocationLeewaySeconds);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->entries.size(), 1U) << "the store pruned the other";
  EXPECT_EQ(left->entries.front().id, "long-lived");
}

// The fixture compares its parameter with these strings. A name other than these two opens no
// store, and start() then fails the test.
INSTANTIATE_TEST_SUITE_P(Stores, ServeStoreTest, ::testing::Values("memory", "sqlite"),
                         [](const ::testing::TestParamInfo<std::string_view>& store) {
                           return std::string(store.param);
                         });

}  // namespace
}  // namespace quorvane::cli::serve
