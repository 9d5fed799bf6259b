// The commands with a store, run as a program against a real one (SQLite in a
// private folder; PostgreSQL in a throw-away cluster): sessions started by
// issue and rotated by refresh, a reused refresh token, revocations as verify
// sees them, the session list, and the store setting refused or left out.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/refresh_command.hpp"
#include "commands/revoke_command.hpp"
#include "commands/verify_command.hpp"
#include "end_to_end.hpp"
#include "program_cluster.hpp"
#include "program_runner.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "store.hpp"

namespace quorvane::cli::testing {
namespace {

/// A token pair from one line of JSON output.
struct Pair {
  std::string access;
  std::string refresh;
};

Pair pair_of(const std::string& json) { return {member(json, "access_token"), member(json, "refresh_token")}; }

// Searches the decoded claims as text and returns the first match, or an empty string when the
// token names no session. Tests use that empty result to tell a token issued without a store.
std::string sid_of(const std::string& token) {
  const std::regex sid("\"sid\":\"([A-Za-z0-9_-]+)\"");
  std::smatch found;
  const std::string claims = jwt_claims(token);
  return std::regex_search(claims, found, sid) ? found[1].str() : std::string();
}

/// Whether any part of `pair` shows in `text`: no token text in messages.
bool shows_token(const std::string& text, const Pair& pair) {
  // A whole token contains its own signature, so looking for the signature finds the full text as
  // well as a tail of it. Without a dot, rfind gives npos, npos + 1 wraps to 0 and the whole
  // string is taken. An empty token counts as shown, because find("") succeeds, so a pair that was
  // never read fails the caller's EXPECT_FALSE instead of passing it.
  const auto signature = [](const std::string& token) { return token.substr(token.rfind('.') + 1); };
  return text.find(signature(pair.access)) != std::string::npos ||
         text.find(signature(pair.refresh)) != std::string::npos;
}

/// Sleeps until the clock's second has moved past `second`: a token issued
/// then is of a later second than one issued in `second`.
void wait_past(std::int64_t second) {
  while (auth::unix_now() <= second) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

/// A store of one kind, made afresh (and migrated) for each test.
class StoreHome {
 public:
  // The fixture deletes its home through a pointer to this base. Without a virtual destructor that
  // would be undefined behaviour, and the SQLite folder would not be cleaned up.
  virtual ~StoreHome() = default;
  /// The store setting that names it.
  [[nodiscard]] virtual std::string setting() const = 0;
  /// Runs one statement of SQL in it with the backend's own client.
  [[nodiscard]] virtual Outcome sql(const std::string& statement) const = 0;
};

/// A SQLite file in a folder of mode 0700, removed with it.
class SqliteHome final : public StoreHome {
 public:
  SqliteHome() {
    std::string pattern = ::testing::TempDir() + "quorvane_store_XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so `pattern` must be a mutable string
    // and is read only afterwards. EXPECT rather than ASSERT, since ASSERT returns from the
    // function and does not compile in a constructor.
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  ~SqliteHome() override {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing; an
    // exception leaving a destructor would end the whole test program.
    std::filesystem::remove_all(folder_, ignored);
  }
  // Two copies would name the same folder, and the first one destroyed would delete the store
  // under the other.
  SqliteHome(const SqliteHome&) = delete;
  SqliteHome& operator=(const SqliteHome&) = delete;

  [[nodiscard]] std::string setting() const override { return "sqlite:" + folder_ + "/store.db"; }
  [[nodiscard]] Outcome sql(const std::string& statement) const override {
    return run_program({.args = {folder_ + "/store.db", statement}, .program = "/usr/bin/sqlite3"});
  }

 private:
  std::string folder_;
};

/// A database of its own in the program's throw-away PostgreSQL cluster.
class PostgresqlHome final : public StoreHome {
 public:
  // A cluster or database that cannot be had is recorded as a test failure and leaves uri_ empty;
  // nothing is thrown, so construction still completes.
  PostgresqlHome() {
    const auto cluster = quorvane::testing::program_cluster();
    if (!cluster) {
      ADD_FAILURE() << cluster.error();
      return;
    }
    // The cluster is shared by the tests of this process, so the counter keeps their databases
    // apart: cli_1, cli_2 and so on.
    static int databases = 0;
    auto made = (*cluster)->make_database("cli_" + std::to_string(++databases));
    if (!made) ADD_FAILURE() << made.error();
    // After a failure there is no value to read; value_or gives an empty setting in place of an
    // invalid access.
    uri_ = made.value_or("");
  }

  [[nodiscard]] std::string setting() const override { return uri_; }
  [[nodiscard]] Outcome sql(const std::string& statement) const override {
    // -X skips the user's psqlrc, which could change the output or the behaviour, and
    // ON_ERROR_STOP makes a failed statement show in the exit status that callers check.
    return run_program(
        {.args = {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", uri_, "-c", statement}, .program = "/usr/bin/psql"});
  }

 private:
  std::string uri_;
};

enum class Backend { kSqlite, kPostgresql };

// The instantiation below uses these texts as test name suffixes, so they must stay distinct and
// hold only characters GoogleTest accepts in a name.
std::string PrintToString(Backend backend) { return backend == Backend::kSqlite ? "Sqlite" : "Postgresql"; }

// Runs each test once per backend. The signing key is made once for the suite, while every test
// gets a store of its own. Each helper starts the program anew, so what one command knows of an
// earlier one comes from the store or from the token it is handed.
class StoreEndToEndTest : public ::testing::TestWithParam<Backend> {
 protected:
  // GoogleTest builds a new fixture object for each test, so the key is static: set here once
  // before the first test, then read by all of them.
  static void SetUpTestSuite() { key_ = run_program({.args = {"keys", "generate"}}).out; }

  void SetUp() override {
    if (GetParam() == Backend::kSqlite) {
      home_ = std::make_unique<SqliteHome>();
    } else {
      home_ = std::make_unique<PostgresqlHome>();
    }
    const Outcome migrated = run({"store", "migrate"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // store without its tables.
    ASSERT_EQ(migrated.exit_status, 0) << migrated.err;
  }

  [[nodiscard]] std::string store() const { return home_->setting(); }

  /// The program with the test key and the store.
  [[nodiscard]] Outcome run(const std::vector<std::string>& args, const std::optional<std::string>& input = {},
                            bool with_store = true) const {
    // With `with_store` false the variable is absent, not empty. That is how tests get tokens
    // without a session under the same key, and how they show a session's token to a program that
    // has no store.
    std::vector<std::string> environment{"QUORVANE_SIGNING_KEY=" + key_};
    if (with_store) environment.push_back("QUORVANE_STORE=" + store());
    return run_program({.args = args, .environment = environment, .input = input});
  }

  [[nodiscard]] Pair issue(std::vector<std::string> options = {}) const {
    std::vector<std::string> args{"issue", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome issued = run(args);
    // ASSERT cannot be used in a function that returns a value, so a failed issue is recorded here
    // and the caller goes on with whatever pair_of makes of the output.
    EXPECT_EQ(issued.exit_status, 0) << issued.err;
    return pair_of(issued.out);
  }

  // A successful call rotates the session in the store, so the order of refresh calls within a
  // test decides which token is current, just replaced or older.
  [[nodiscard]] Outcome refresh(const std::string& token) const { return run({"refresh", "--json"}, token + "\n"); }

  [[nodiscard]] Outcome verify(const std::string& token) const { return run({"verify", "--json"}, token + "\n"); }

  static inline std::string key_;
  // Destroyed with the fixture object after each test, which removes the SQLite folder.
  std::unique_ptr<StoreHome> home_;
};

TEST_P(StoreEndToEndTest, IssueStartsASessionThatEachRefreshMovesOnAndAReusedTokenRevokes) {
  const Pair first = issue({"-u", "alice"});
  const std::string sid = sid_of(first.access);
  // Fatal, because sid_of returns an empty string for a missing claim, and the comparisons below
  // would then hold between two empty strings.
  ASSERT_EQ(sid.size(), 22U) << jwt_claims(first.access);
  EXPECT_EQ(sid_of(first.refresh), sid);

  std::vector<Pair> generations{first};
  // Step 0 trades the first refresh token for generation 1 and step 1 trades that for generation
  // 2. Three pairs result, all with one sid, and `first` is then two generations old.
  for (int step = 0; step < 2; ++step) {
    const Outcome refreshed = refresh(generations.back().refresh);
    ASSERT_EQ(refreshed.exit_status, 0) << refreshed.err;
    generations.push_back(pair_of(refreshed.out));
    EXPECT_EQ(sid_of(generations.back().access), sid);
    EXPECT_EQ(sid_of(generations.back().refresh), sid);
  }
  // The control for what follows: the newest access token is good before the reuse, so its later
  // refusal comes from the reuse.
  EXPECT_EQ(verify(generations.back().access).exit_status, 0);

  // Two generations old: neither the current token nor the one just
  // replaced, so a copy of it is in other hands.
  const Outcome reused = refresh(first.refresh);
  EXPECT_EQ(reused.exit_status, 1);
  EXPECT_EQ(reused.out, failure_line("invalid_grant", std::string(kRefreshReused)));
  EXPECT_EQ(reused.err, "Error: " + std::string(kRefreshReused) + "\n");
  // Neither stream may quote a token from any of the three generations, not just the one that was
  // sent.
  for (const Pair& pair : generations) EXPECT_FALSE(shows_token(reused.out + reused.err, pair));

  // The whole session is gone: its newest refresh token and every access token.
  const Outcome newest = refresh(generations.back().refresh);
  EXPECT_EQ(newest.exit_status, 1);
  // The newest token was never used before, so it is refused with the general message and not with
  // the one for reuse.
  EXPECT_EQ(newest.out, failure_line("invalid_grant", std::string(kRefreshRefused)));
  for (const Pair& pair : generations) {
    const Outcome verified = verify(pair.access);
    EXPECT_EQ(verified.out, failure_line("revoked", std::string(kSessionRevoked)));
    EXPECT_EQ(verified.exit_status, 1);
  }
}

// The counterpart of the reuse test: here the repeated token is one generation old, not two. The
// replay has to come soon after the rotation, so nothing slow belongs between the two refresh
// calls.
TEST_P(StoreEndToEndTest, TheTokenJustReplacedGetsANewPairWithinTheGraceAndTheSessionGoesOn) {
  const Pair first = issue({"-u", "ada"});
  const Outcome rotated = refresh(first.refresh);
  ASSERT_EQ(rotated.exit_status, 0) << rotated.err;
  // A second tab, or a client that lost the answer: the same token again.
  const Outcome replayed = refresh(first.refresh);
  ASSERT_EQ(replayed.exit_status, 0) << replayed.err;
  const Pair again = pair_of(replayed.out);
  // The replay is answered with a fresh refresh token, not with a repeat of the lost answer, yet
  // it stays in the same session.
  EXPECT_NE(again.refresh, pair_of(rotated.out).refresh);
  EXPECT_EQ(sid_of(again.refresh), sid_of(first.refresh));
  // The replay's pair is the current one now.
  const Outcome next = refresh(again.refresh);
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(verify(pair_of(next.out).access).exit_status, 0);
}

TEST_P(StoreEndToEndTest, EachKindOfRevocationRefusesWhatItNamesAndNothingElse) {
  // The trace prints the position: 0 for the access token, 1 for the refresh token, 2 for the
  // session.
  enum class Target { kAccessToken, kRefreshToken, kSession };
  for (const Target target : {Target::kAccessToken, Target::kRefreshToken, Target::kSession}) {
    SCOPED_TRACE(static_cast<int>(target));
    const Pair pair = issue({"-u", "carol"});
    // The same user as `pair` but another session, so a revocation that reached too far, to
    // everything the user holds, would show here.
    const Pair bystander = issue({"-u", "carol"});
    // The three targets also cover three ways of naming them: a token on standard input, a token
    // as an argument after `--`, and a session id as an option.
    const Outcome revoked = target == Target::kAccessToken    ? run({"revoke"}, pair.access + "\n")
                            : target == Target::kRefreshToken ? run({"revoke", "--", pair.refresh})
                                                              : run({"revoke", "--session", sid_of(pair.access)});
    ASSERT_EQ(revoked.exit_status, 0) << revoked.err;
    EXPECT_EQ(revoked.err, "");
    EXPECT_FALSE(shows_token(revoked.out, pair));

    const Outcome verified = verify(pair.access);
    EXPECT_EQ(verified.exit_status, 1);
    // Revoking the refresh token ends its session, so the access token is then refused for the
    // session's sake, as with --session. Only when the access token itself was named does the
    // message speak of the token.
    EXPECT_EQ(verified.out,
              failure_line("revoked", std::string(target == Target::kAccessToken ? kTokenRevoked : kSessionRevoked)));
    // An access token revoked leaves its session; a session revoked ends it.
    EXPECT_EQ(refresh(pair.refresh).exit_status, target == Target::kAccessToken ? 0 : 1);
    EXPECT_EQ(verify(bystander.access).exit_status, 0);
    EXPECT_EQ(refresh(bystander.refresh).exit_status, 0);
  }
  // A token whose signature fails, or a legacy one, revokes nothing.
  const Pair pair = issue({"-u", "carol"});
  std::string forged = pair.refresh;
  // Changes a character inside the signature. The last one would not do: in base64url its low bits
  // can be unused, so another letter might decode to the same bytes. Choosing between A and B
  // guarantees a real change.
  forged[forged.size() - 5] = forged[forged.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(run({"revoke"}, forged + "\n").exit_status, 1);
  EXPECT_EQ(run({"revoke"}, signed_token("{}") + "\n").err, "Error: " + std::string(kRevokeGotLegacyToken) + "\n");
  // The forged text carried this pair's session in its claims; that the session still refreshes
  // shows the claims were not acted on.
  EXPECT_EQ(refresh(pair.refresh).exit_status, 0);
  // A session the store does not keep is not revoked, and says so.
  const Outcome unknown = run({"revoke", "--session", "AAAAAAAAAAAAAAAAAAAAAA"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_EQ(unknown.err, "Error: " + std::string(kNoSuchSession) + "\n");
}

// What verify read is said: whether the store was asked about a token of
// a session, and that it was not when no store is set.
TEST_P(StoreEndToEndTest, VerifySaysWhetherRevocationWasChecked) {
  const Pair pair = issue({"-u", "carol"});
  // Issued without a store, so it carries no sid and there is no session whose revocation could be
  // checked.
  const Pair stateless = pair_of(run({"issue", "--json", "-u", "carol"}, std::nullopt, false).out);
  const std::string unchecked = "Revocation      : not checked (set QUORVANE_STORE to check it)\n";
  struct Case {
    std::string what;
    // A reference into `pair` or `stateless`, which both outlive the list of cases.
    const std::string& token;
    bool json;
    bool with_store;
    std::string shown;  ///< in the output; empty for nothing about revocation
  };
  // The JSON texts start at the comma and end with the closing brace, so the member must come last
  // in its object. The quote before `checked` keeps it from matching `unchecked`.
  const std::vector<Case> cases{
      {"json with the store", pair.access, true, true, R"(,"revocation":"checked"})"},
      {"json without a store", pair.access, true, false, R"(,"revocation":"unchecked"})"},
      {"human without a store", pair.access, false, false, unchecked},
      {"human with the store", pair.access, false, true, ""},
      {"json of a token of no session, without a store", stateless.access, true, false, ""},
      {"human of a token of no session, without a store", stateless.access, false, false, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const Outcome verified =
        run(test.json ? std::vector<std::string>{"verify", "--json"} : std::vector<std::string>{"verify"},
            test.token + "\n", test.with_store);
    ASSERT_EQ(verified.exit_status, 0) << verified.err;
    // When nothing should be shown, the search is for the word without its first letter, which
    // catches both the human `Revocation` and the JSON `revocation`. The next check then wants it
    // absent exactly when `shown` is empty.
    const std::size_t at = verified.out.find(test.shown.empty() ? "evocation" : test.shown);
    EXPECT_EQ(at == std::string::npos, test.shown.empty()) << verified.out;
  }
}

TEST_P(StoreEndToEndTest, SigningAUserOutRefusesEveryEarlierTokenAndNoneOfALaterSecond) {
  const Pair web = issue({"-u", "dave", "--tenant-id", "acme"});
  const Pair phone = issue({"-u", "dave", "--tenant-id", "other"});
  // Without --iss, the sign-out covers the user under every issuer.
  const Pair with_issuer = issue({"-u", "dave", "--tenant-id", "acme", "--iss", "https://issuer.test"});
  const Pair someone_else = issue({"-u", "erin", "--tenant-id", "acme"});
  const Outcome refreshed = refresh(phone.refresh);
  ASSERT_EQ(refreshed.exit_status, 0);
  // phone and phone_now are two generations of one session, which matters for the count below.
  const Pair phone_now = pair_of(refreshed.out);

  // Names neither tenant nor issuer, so it covers web, phone and with_issuer: three sessions,
  // though four access tokens are tried below, as the phone's session was refreshed once.
  const Outcome signed_out = run({"revoke", "--sub", "dave"});
  ASSERT_EQ(signed_out.exit_status, 0) << signed_out.err;
  EXPECT_TRUE(signed_out.out.starts_with(
      "Signed out everywhere: dave of every tenant, every issuer: 3 sessions revoked, every token issued up to "))
      << signed_out.out;
  // Read after the command has ended, so it is no earlier than the second up to which the program
  // refused tokens. If it is 100, the wait below lasts until the clock shows 101, and a token
  // issued then lies past the mark.
  const std::int64_t mark = auth::unix_now();

  for (const std::string& token : {web.access, phone.access, phone_now.access, with_issuer.access}) {
    const Outcome verified = verify(token);
    EXPECT_EQ(verified.exit_status, 1);
    // The code alone is compared here, leaving the wording of the message open.
    EXPECT_NE(verified.out.find("\"code\":\"revoked\""), std::string::npos) << verified.out;
  }
  for (const std::string& token : {web.refresh, phone_now.refresh, with_issuer.refresh})
    EXPECT_EQ(refresh(token).exit_status, 1);
  EXPECT_EQ(verify(someone_else.access).exit_status, 0);
  // A signed-out session leaves the list at once, even though its tokens have not expired.
  EXPECT_EQ(run({"sessions", "--sub", "dave", "--json"}).out, "{\"sessions\":[]}\n");

  // Signing in again, in a later second, is not undone by the mark.
  wait_past(mark);
  const Pair again = issue({"-u", "dave", "--tenant-id", "acme"});
  EXPECT_EQ(verify(again.access).exit_status, 0);
  EXPECT_EQ(refresh(again.refresh).exit_status, 0);

  // Of one tenant, the user's tokens of another stay.
  const Pair other = issue({"-u", "dave", "--tenant-id", "other"});
  // One session is counted, that of `again`: refreshing it above moved it on without starting
  // another, and web's session in the same tenant was already revoked by the first sign-out.
  const Outcome one_tenant = run({"revoke", "--sub", "dave", "--tenant-id", "acme"});
  ASSERT_EQ(one_tenant.exit_status, 0);
  EXPECT_TRUE(
      one_tenant.out.starts_with("Signed out everywhere: dave of tenant acme, every issuer: 1 session revoked, "))
      << one_tenant.out;
  EXPECT_EQ(verify(again.access).exit_status, 1);
  EXPECT_EQ(verify(other.access).exit_status, 0);

  // --iss narrows it to that issuer's tokens.
  wait_past(auth::unix_now());
  // Both tokens come from a second after the previous sign-out, so what happens to them is due to
  // the narrowed sign-out alone. It counts one session because with_issuer's had already ended.
  const Pair of_issuer = issue({"-u", "dave", "--iss", "https://issuer.test"});
  const Pair of_none = issue({"-u", "dave"});
  const Outcome narrowed = run({"revoke", "--sub", "dave", "--iss", "https://issuer.test"});
  ASSERT_EQ(narrowed.exit_status, 0);
  EXPECT_TRUE(narrowed.out.starts_with(
      "Signed out everywhere: dave of every tenant, issuer https://issuer.test: 1 session revoked, "))
      << narrowed.out;
  EXPECT_EQ(verify(of_issuer.access).exit_status, 1);
  EXPECT_EQ(verify(of_none.access).exit_status, 0);
}

// A revoked session is kept until its end: with a store no access token
// outlives it, and issue says so instead of shortening it.
TEST_P(StoreEndToEndTest, IssueRefusesAnAccessTokenThatWouldOutliveItsSession) {
  struct Case {
    const char* ttl;
    int status;
  };
  // 30d is 30 * 86400 = 2592000 seconds, the limit itself, and is accepted; 2592001 is one second
  // over and is refused, as 365d is. Status 2 marks a refused option, where a command that fails
  // in its work ends with 1.
  for (const Case& ttl_case : {Case{"30d", 0}, Case{"2592001", 2}, Case{"365d", 2}}) {
    SCOPED_TRACE(ttl_case.ttl);
    const Outcome issued = run({"issue", "--json", "-u", "frank", "--ttl", ttl_case.ttl});
    EXPECT_EQ(issued.exit_status, ttl_case.status) << issued.err;
    if (ttl_case.status != 0) {
      EXPECT_EQ(issued.out, "");
      EXPECT_NE(issued.err.find("--ttl is longer than the session the pair starts: with a store, an access token "
                                "lives at most 2592000 seconds (30 days)"),
                std::string::npos)
          << issued.err;
    }
  }
  // Without a store no session is started, so there is nothing for the token to outlive and the
  // same lifetime is accepted.
  EXPECT_EQ(run({"issue", "--json", "-u", "frank", "--ttl", "365d"}, {}, false).exit_status, 0) << "without a store";
  // Two listed sessions would be joined by `},{`. Its absence shows that the refused calls left no
  // session behind, nor did the call without a store.
  EXPECT_EQ(run({"sessions", "--sub", "frank", "--json"}).out.find("},{"), std::string::npos) << "one session";
}

TEST_P(StoreEndToEndTest, SessionsListsTheLiveSessionsOfAUser) {
  const Pair acme = issue({"-u", "frank", "--tenant-id", "acme"});
  const Pair other = issue({"-u", "frank", "--tenant-id", "other"});
  // Another user's session, which must not turn up in the list. The cast is needed because issue
  // is nodiscard.
  static_cast<void>(issue({"-u", "grace"}));
  const Pair revoked = issue({"-u", "frank", "--tenant-id", "acme"});
  ASSERT_EQ(run({"revoke", "--session", sid_of(revoked.access)}).exit_status, 0);

  const Outcome all = run({"sessions", "--sub", "frank", "--json"});
  ASSERT_EQ(all.exit_status, 0) << all.err;
  ASSERT_TRUE(all.out.starts_with("{\"sessions\":[{") && all.out.ends_with("}]}\n")) << all.out;
  // Oldest first; the two were made in the same second, in either order.
  const std::regex session(
      R"re(\{"id":"([^"]+)","tenant_id":"([^"]+)","created":([0-9]+),"last_refreshed":\3,"expires":([0-9]+)\})re");
  // Keyed by session id, so the order of the listing does not matter. The pattern's \3 repeats the
  // creation time, so last_refreshed must equal created for a session that was never refreshed.
  std::map<std::string, std::string> tenants;
  // The iterator passes over text that does not match, so an entry of another shape is missing
  // from the map and fails the comparison after the loop.
  for (std::sregex_iterator it(all.out.begin(), all.out.end(), session), end; it != end; ++it) {
    tenants[(*it)[1]] = (*it)[2];
    EXPECT_EQ(std::stoll((*it)[4]) - std::stoll((*it)[3]), auth::kJwtRefreshLifetimeSeconds)
        << "the first refresh token's exp";
  }
  // Equality, not containment: the revoked session and the other user's would each add an entry.
  EXPECT_EQ(tenants,
            (std::map<std::string, std::string>{{sid_of(acme.access), "acme"}, {sid_of(other.access), "other"}}))
      << all.out;

  const Outcome one = run({"sessions", "--sub", "frank", "--tenant-id", "other"});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  // The session id goes into the pattern unescaped; its letters, digits, `_` and `-` have no
  // special meaning outside brackets.
  const std::regex shown("Live sessions of frank of tenant other: 1\n\nSession        : " + sid_of(other.access) +
                         "\nTenant         : other\nCreated        : [0-9]+ \\([-0-9T:]+Z\\)\n"
                         "Last Refreshed : [0-9]+ \\([-0-9T:]+Z\\)\nExpires        : [0-9]+ \\([-0-9T:]+Z\\)\n");
  EXPECT_TRUE(std::regex_match(one.out, shown)) << one.out;
  EXPECT_EQ(run({"sessions", "--sub", "nobody"}).out, "Live sessions of nobody of every tenant: 0\n");
}

TEST_P(StoreEndToEndTest, ASessionsRefreshTokenNeedsTheStoreAndTheStoreNeedsASession) {
  const Pair kept = issue({"-u", "ada"});
  const Outcome without = run({"refresh"}, kept.refresh + "\n", false);
  EXPECT_EQ(without.exit_status, 1);
  EXPECT_NE(without.err.find("set QUORVANE_STORE"), std::string::npos) << without.err;
  // The human output labels a new pair with these words, so their absence shows that none was
  // printed.
  EXPECT_EQ(without.out.find("Access Token"), std::string::npos) << without.out;

  const Outcome plain = run({"issue", "--json", "-u", "ada"}, std::nullopt, false);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  // No sid, although the key is the same: the session comes from the store, not from the key.
  EXPECT_EQ(sid_of(member(plain.out, "access_token")), "");
  const Outcome refused = refresh(member(plain.out, "refresh_token"));
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, failure_line("invalid_grant", std::string(kRefreshWithoutSession)));
  // Verifying needs no session: a token without one verifies as before.
  EXPECT_EQ(verify(member(plain.out, "access_token")).exit_status, 0);
}

TEST_P(StoreEndToEndTest, AStoreOfAnotherSchemaIsRefusedNamingWhichAndNoPairGoesOut) {
  const Pair pair = issue({"-u", "ada"});
  // Taken from the program's own code, so the test keeps working when the schema moves on.
  const int current = store::current_schema_version();
  for (const auto& [version, which] : {std::pair{current - 1, "older"}, std::pair{current + 1, "newer"}}) {
    SCOPED_TRACE(version);
    // Sets the recorded version outright, so the second round needs no undoing of the first. The
    // tables themselves stay as they were; the number alone must cause the refusal.
    const Outcome changed = home_->sql("UPDATE quorvane_schema SET version = " + std::to_string(version));
    ASSERT_EQ(changed.exit_status, 0) << changed.err;
    const std::string named = "has schema version " + std::to_string(version) + ", " + which + " than this program's";
    // All three runs finish before the first is checked. `pair` was issued while the version still
    // matched, so its tokens are good and the store is what stops them.
    for (const Outcome& outcome : {run({"issue", "--json", "-u", "ada"}), verify(pair.access), refresh(pair.refresh)}) {
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_NE(outcome.err.find(named), std::string::npos) << outcome.err;
      // Both JSON names of a pair, access_token and refresh_token, contain this text.
      EXPECT_EQ(outcome.out.find("_token"), std::string::npos) << outcome.out;
    }
    EXPECT_NE(verify(pair.access).out.find("\"code\":\"store\""), std::string::npos);
  }
}

TEST_P(StoreEndToEndTest, MigrateAndPruneSayWhatTheyDidToTheStoreTheOptionNames) {
  const std::string shown = GetParam() == Backend::kSqlite ? store() : store().substr(store().find('@') + 1);
  // Run again, the migration finds nothing to do; --store in place of QUORVANE_STORE.
  const Outcome again =
      run_program({.args = {"store", "migrate", "--store", store()}, .environment = {"QUORVANE_STORE=sqlite:"}});
  // The variable holds a setting that is refused when used, so success here also shows that
  // --store wins over it. No key is set either: migrating does not need one.
  EXPECT_EQ(again.out, "The store " + (GetParam() == Backend::kSqlite ? shown : "postgresql://" + shown) +
                           " is at schema version " + std::to_string(store::current_schema_version()) + ".\n");
  EXPECT_EQ(again.exit_status, 0) << again.err;
  const Outcome pruned = run({"store", "prune"});
  EXPECT_TRUE(pruned.out.starts_with("Removed from the store ")) << pruned.out;
  // The store was made for this test, so nothing in it can have expired. The store's name, between
  // the two parts checked, is left open.
  EXPECT_TRUE(pruned.out.ends_with(": 0 expired sessions, 0 expired revocations.\n")) << pruned.out;
  EXPECT_EQ(pruned.exit_status, 0) << pruned.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreEndToEndTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql),
                         [](const auto& backend) { return PrintToString(backend.param); });

// Takes the environment by value, so the caller's list stays as it is and can be extended again
// for the next run.
std::vector<std::string> with(std::vector<std::string> environment, const std::string& more) {
  environment.push_back(more);
  return environment;
}

TEST(StoreSettingEndToEndTest, TheCommandsOfTheStoreNeedOneAndSayHowToSetIt) {
  const std::vector<std::vector<std::string>> cases = {
      {"revoke"},
      {"revoke", "--sub", "u"},
      {"revoke", "--session", "s"},
      {"sessions", "--sub", "u"},
      {"store", "migrate"},
      {"store", "prune"},
      // --user-id names the user as issue's -u does.
      {"revoke", "--user-id", "u"},
      {"sessions", "--user-id", "u"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    // Neither a key nor a store is set, so the missing store has to be reported ahead of any
    // complaint about the key or the input.
    const Outcome outcome = run_program({.args = args, .input = "not read\n"});
    EXPECT_EQ(outcome.exit_status, 1);
    // The message names the command as typed: two words for `store migrate`, but only `revoke` for
    // `revoke --sub u`.
    EXPECT_TRUE(outcome.err.starts_with("Error: " + args[0] + (args[0] == "store" ? " " + args[1] : "") +
                                        " needs a store: set QUORVANE_STORE"))
        << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(StoreSettingEndToEndTest, ARefusedSettingEndsWithStatusTwoAndNeverShowsItsPassword) {
  const std::string key = run_program({.args = {"keys", "generate"}}).out;
  const std::vector<std::string> environment{"QUORVANE_SIGNING_KEY=" + key};
  // Issued without a store, to give verify, refresh and revoke a well-formed token. Their refusal
  // is then about the setting and not about their input.
  const Outcome issued = run_program({.args = {"issue", "--json", "-u", "ada"}, .environment = environment});
  ASSERT_EQ(issued.exit_status, 0) << issued.err;
  const Pair pair = pair_of(issued.out);

  const std::string password = "hunter2secret";
  const std::vector<std::string> settings = {
      "postgresql://quorvane:" + password + "@localhost/auth",
      "postgres://:" + password + "@127.0.0.1/auth",
      "postgresql://db.example.com/auth",
      "mysql://localhost/auth",
      "sqlite:",
      "",
  };
  struct Command {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const std::vector<Command> commands = {
      {{"issue", "--json", "-u", "ada"}, std::nullopt},
      {{"verify"}, pair.access + "\n"},
      {{"refresh"}, pair.refresh + "\n"},
      {{"revoke"}, pair.access + "\n"},
      {{"revoke", "--sub", "u"}, std::nullopt},
      {{"sessions", "--sub", "u"}, std::nullopt},
      {{"store", "migrate"}, std::nullopt},
      {{"store", "prune"}, std::nullopt},
  };
  // Six settings, eight commands and two ways to pass the setting make 96 runs of the program.
  for (const std::string& setting : settings) {
    for (const Command& command : commands) {
      std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> runs{
          {command.args, with(environment, "QUORVANE_STORE=" + setting)}};
      std::vector<std::string> with_option = command.args;
      // Appended at the end, after the command's own options, so the same argument lists serve
      // both ways.
      with_option.insert(with_option.end(), {"--store", setting});
      // The option wins over the variable.
      runs.emplace_back(with_option, with(environment, "QUORVANE_STORE=sqlite:/nonexistent/store.db"));
      for (const auto& [args, run_environment] : runs) {
        SCOPED_TRACE(setting + " " + args[0] + " " + std::to_string(args.size()));
        const Outcome outcome = run_program({.args = args, .environment = run_environment, .input = command.input});
        // Status 2 sets a refused setting apart from a store that was tried and failed, which ends
        // with 1.
        EXPECT_EQ(outcome.exit_status, 2) << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("Error: the store setting (")) << outcome.err;
        EXPECT_EQ((outcome.out + outcome.err).find(password), std::string::npos) << outcome.err;
        // A JWT starts with `ey`, the base64url form of `{"`, so this catches a token in any
        // output format.
        EXPECT_EQ(outcome.out.find("ey"), std::string::npos) << outcome.out;
      }
    }
  }
}

TEST(StoreSettingEndToEndTest, ALegacyKeyNeverReadsTheStoreSetting) {
  // The store setting is one the program refuses when it reads it, so each success below shows
  // that it was not read.
  const std::vector<std::string> environment{kTestKeySetting, "QUORVANE_STORE=postgresql://u:pw@localhost/auth"};
  const Outcome issued = run_program({.args = {"issue"}, .environment = environment});
  EXPECT_EQ(issued.exit_status, 0) << issued.err;
  EXPECT_EQ(run_program({.args = {}, .environment = environment}).exit_status, 0);
  EXPECT_EQ(run_program({.args = {"benchmark", "-i", "10"}, .environment = environment}).exit_status, 0);
  std::smatch token;
  // Fatal, because the match is used next. It points into issued.out, which therefore has to stay
  // alive and unchanged until token.str() is taken.
  ASSERT_TRUE(std::regex_search(issued.out, token, kAccessTokenPattern)) << issued.out;
  const Outcome verified = run_program({.args = {"verify"}, .environment = environment, .input = token.str() + "\n"});
  EXPECT_EQ(verified.exit_status, 0) << verified.err;
  // Nor does the one-off key of a run without a key setting.
  EXPECT_EQ(run_program({.args = {"issue"}, .environment = {environment[1]}}).exit_status, 0);
}

}  // namespace
}  // namespace quorvane::cli::testing
