// Sessions started, refreshed and revoked with real tokens, the same table
// run against a store in memory, SQLite and PostgreSQL.

#include "sessions/sessions.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "jwt_forging.hpp"
#include "memory_store.hpp"
#include "quorvane_auth/clock.hpp"
#include "store_harness.hpp"

namespace quorvane::sessions {
namespace {

using store::Denial;
using store::testing::Backend;

// Thirty-two characters give the 256 bits that HS256 asks of a key. The engine gets this one key,
// so every pair in these tests, with a session or without, is signed by it.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIssuer = "https://issuer.test";

enum class Kind { kMemory, kSqlite, kPostgresql };

std::string name_of(Kind kind) {
  switch (kind) {
    case Kind::kMemory: return "memory";
    case Kind::kSqlite: return "sqlite";
    case Kind::kPostgresql: return "postgresql";
  }
  return "unknown";
}
// gtest makes this part of the test's name, so it must stay within letters, digits and underscores
// and differ for each kind.
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) { return name_of(info.param); }
// As gtest shows a parameter.
[[maybe_unused]] void PrintTo(Kind kind, std::ostream* out) { *out << name_of(kind); }

// What a refresh came to, as the table names it.
enum class Outcome { kRotated, kReplayed, kReused, kRefused, kEngine };

// Folds a refresh's result into one word the tables can compare. The success is read first, since
// error() may only be asked of a failure; then the engine's error, then the one refusal that has
// an outcome of its own.
Outcome outcome_of(const SessionResult<Refreshed>& refreshed) {
  if (refreshed) return refreshed->outcome == store::RotationOutcome::kRotated ? Outcome::kRotated : Outcome::kReplayed;
  if (std::holds_alternative<auth::JwtError>(refreshed.error())) return Outcome::kEngine;
  if (const auto* why = std::get_if<Refusal>(&refreshed.error()); why && *why == Refusal::kReused)
    return Outcome::kReused;
  // Any other refusal ends here, and so does a store's error. Both return kRefused, which a row
  // may well expect, so this check is what makes a failing store fail the test.
  EXPECT_TRUE(std::holds_alternative<Refusal>(refreshed.error())) << "the store failed";
  return Outcome::kRefused;
}

// Each test gets its own engine, store and Sessions. Time is passed in as now_ plus some seconds,
// so no test waits for a grace or an expiry to pass.
class SessionsTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    auto engine = auth::JwtEngine::create(std::vector{auth::forging::hs256_key("k1", kSecret)});
    ASSERT_TRUE(engine) << engine.error();
    engine_ = std::make_unique<auth::JwtEngine>(std::move(*engine));
    if (GetParam() == Kind::kMemory) {
      auto memory = std::make_unique<cli::serve::testing::MemoryStore>();
      // Set while the pointer still has the memory store's own type, as store_ offers only the
      // Store interface. This store thus works at the second of issue, while the databases are
      // about 100 s past it.
      memory->now = now_;
      store_ = std::move(memory);
    } else {
      place_ = std::make_unique<store::testing::Place>(GetParam() == Kind::kSqlite ? Backend::kSqlite
                                                                                   : Backend::kPostgresql);
      store_ = store::testing::open_or_fail(place_->location());
    }
    ASSERT_NE(store_, nullptr);
    sessions_ = std::make_unique<Sessions>(*store_, *engine_);
  }

  [[nodiscard]] auth::JwtIssueClaims claims() const {
    auth::JwtIssueClaims claims{"alice", "a@example.com", "admin", "t1", 300, kIssuer, {}, {}, {}};
    return claims;
  }

  // Verifies at now_ and not at the present clock. A token that fails is recorded as a failure and
  // empty claims come back, so the calling test runs on and may fail again on those.
  [[nodiscard]] auth::JwtClaims verified_access(const auth::TokenPair& pair) const {
    auto claims = engine_->verify_access_token_at(now_, pair.access_token);
    EXPECT_TRUE(claims) << claims.error();
    return claims.value_or(auth::JwtClaims{});
  }

  // Issued a little in the past, so that sign-out marks at the stores'
  // clocks come after it.
  std::int64_t now_ = auth::unix_now() - 100;
  // Members are destroyed from the last to the first: sessions_ before the store and the engine it
  // was made from, and store_ before the place its database is in. place_ stays null for the
  // memory kind.
  std::unique_ptr<auth::JwtEngine> engine_;
  std::unique_ptr<store::testing::Place> place_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Sessions> sessions_;
};

TEST_P(SessionsTest, IssueStartsTheSessionItsTokensName) {
  const auto started = sessions_->issue(now_, claims());
  ASSERT_TRUE(started.has_value());
  const auto refresh = engine_->verify_refresh_token_at(now_, started->issued.pair.refresh_token);
  ASSERT_TRUE(refresh) << refresh.error();
  EXPECT_EQ(refresh->sid, started->family);
  EXPECT_EQ(verified_access(started->issued.pair).sid, started->family);
  EXPECT_EQ(refresh->jti, std::string(started->issued.ids.refresh_jti()));

  const auto listed = sessions_->list(kIssuer, "alice", std::nullopt, now_);
  ASSERT_TRUE(listed.has_value());
  // Stops the test on an empty list, on which front() below would be undefined.
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().id, started->family);
  EXPECT_EQ(listed->front().tenant_id, "t1");
  EXPECT_EQ(listed->front().created, now_);
  // A session lasts as long as its refresh token, not its shorter-lived access token.
  EXPECT_EQ(listed->front().expires, refresh->exp);
  // The result equals kNone only if it holds a value, so a store that failed to answer fails here
  // too.
  EXPECT_EQ(sessions_->denial(verified_access(started->issued.pair)), Denial::kNone);
}

// One session's refreshes in order: which pair each presents (0 is the
// issued one, then each pair a refresh gave, in turn), how many seconds
// after the issue, and what comes of it.
struct Presented {
  std::size_t pair = 0;
  std::int64_t after = 0;
  Outcome outcome = Outcome::kRotated;
};

struct RefreshCase {
  const char* name = "";
  std::vector<Presented> steps;
};

// In the second case the token replaced at 1 s is back after 4 s and still gets a pair, number 2,
// which then rotates. In the third it is back after 19 s: that is reuse, and it costs the session,
// so even the newest pair, 1, is refused. The last case comes at 3 s, early enough for a replay,
// but its token is two rotations old and counts as reused.
TEST_P(SessionsTest, RefreshRotatesReplaysWithinGraceAndRevokesOnReuse) {
  const std::vector<RefreshCase> cases = {
      {"each refresh presents the newest pair", {{0, 1, Outcome::kRotated}, {1, 2, Outcome::kRotated}}},
      {"the replaced token again within the grace",
       {{0, 1, Outcome::kRotated}, {0, 5, Outcome::kReplayed}, {2, 6, Outcome::kRotated}}},
      {"the replaced token again after the grace",
       {{0, 1, Outcome::kRotated}, {0, 20, Outcome::kReused}, {1, 21, Outcome::kRefused}}},
      {"a token two rotations old", {{0, 1, Outcome::kRotated}, {1, 2, Outcome::kRotated}, {0, 3, Outcome::kReused}}},
  };
  for (const RefreshCase& refresh_case : cases) {
    SCOPED_TRACE(refresh_case.name);
    // A session for each case, as a reuse in one case revokes its session for good.
    const auto started = sessions_->issue(now_, claims());
    ASSERT_TRUE(started.has_value());
    std::vector<auth::TokenPair> pairs{started->issued.pair};
    for (const Presented& step : refresh_case.steps) {
      SCOPED_TRACE("pair " + std::to_string(step.pair) + " after " + std::to_string(step.after) + " s");
      // A refresh that failed against the table leaves fewer pairs than later steps count on; this
      // stops before reading past the end.
      ASSERT_LT(step.pair, pairs.size());
      const auto refreshed = sessions_->refresh(now_ + step.after, pairs[step.pair].refresh_token);
      EXPECT_EQ(outcome_of(refreshed), step.outcome);
      // A refused refresh adds no pair, so the numbers in the table count only the refreshes that
      // succeeded.
      if (!refreshed) continue;
      // The pair carries the session on, and the store knows it by the ids
      // issuing gave.
      const auto next = engine_->verify_refresh_token_at(now_ + step.after, refreshed->issued.pair.refresh_token);
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(next->sid, started->family);
      EXPECT_EQ(next->jti, std::string(refreshed->issued.ids.refresh_jti()));
      pairs.push_back(refreshed->issued.pair);
    }
  }
}

// A refresh prepared and given up (its client gone) rotates nothing: the
// token presented is still the current one, and a later refresh of it
// rotates rather than replays; a prepared one committed is the store's.
TEST_P(SessionsTest, APreparedRefreshRotatesOnlyWhenCommitted) {
  const auto started = sessions_->issue(now_, claims());
  ASSERT_TRUE(started.has_value());
  const auto presented = engine_->verify_refresh_token_at(now_, started->issued.pair.refresh_token);
  ASSERT_TRUE(presented) << presented.error();
  const auto given_up = sessions_->prepare_refresh(now_ + 1, *presented);
  ASSERT_TRUE(given_up.has_value());

  // Prepared 19 s after the first one. Had that rotated the token, this would be past the grace
  // and come out as reuse, as in the table above, so kRotated below shows that it left no trace.
  auto pending = sessions_->prepare_refresh(now_ + 20, *presented);
  ASSERT_TRUE(pending.has_value());
  // Copied out before the move below, after which pending is not to be read.
  const std::string next_jti(pending->issued.ids.refresh_jti());
  const auto committed = sessions_->commit(std::move(*pending));
  EXPECT_EQ(outcome_of(committed), Outcome::kRotated);
  ASSERT_TRUE(committed.has_value());
  const auto next = engine_->verify_refresh_token_at(now_ + 20, committed->issued.pair.refresh_token);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->jti, next_jti);
}

TEST_P(SessionsTest, RefreshRefusesWhatIsNoSessionsRefreshToken) {
  const auto started = sessions_->issue(now_, claims());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(outcome_of(sessions_->refresh(now_, started->issued.pair.access_token)), Outcome::kEngine);

  // Made by the engine directly, past sessions_: the signature holds and the token verifies, but
  // no family was ever started for it.
  const auto stateless = engine_->issue_pair_at(now_, claims());
  ASSERT_TRUE(stateless) << stateless.error();
  const auto presented = engine_->verify_refresh_token_at(now_, stateless->refresh_token);
  ASSERT_TRUE(presented) << presented.error();
  const auto refreshed = sessions_->refresh(now_, *presented);
  ASSERT_FALSE(refreshed.has_value());
  // Read from the variant itself, since outcome_of would show this refusal as kRefused like the
  // others. If another error is held, std::get throws and gtest reports the failure.
  EXPECT_EQ(std::get<Refusal>(refreshed.error()), Refusal::kWithoutSession);
}

// Each way of revoking, and the denial it leaves on the session's access
// token; a refresh afterwards is refused whenever the session is revoked.
struct RevokeCase {
  const char* name = "";
  enum class Op { kAccessToken, kRefreshToken, kSession, kSubject } op = Op::kAccessToken;
  Denial denial = Denial::kNone;  ///< kNone: any denial but none
  // False for the access token alone: revoking its jti leaves the session live, so its refresh
  // token still rotates.
  bool refresh_refused = true;
};

TEST_P(SessionsTest, RevokeDeniesTheTokenTheSessionOrTheSubject) {
  using enum RevokeCase::Op;
  // The subject's row has to stay last. Its mark is at or after now_ and covers alice's tokens
  // issued up to then, which would include those of any row that followed. It names no single
  // denial, because both the revoked session and the mark apply to its token.
  const std::vector<RevokeCase> cases = {
      {"an access token, by its jti", kAccessToken, Denial::kTokenRevoked, false},
      {"a refresh token, by its session", kRefreshToken, Denial::kSessionRevoked},
      {"a session, by its id", kSession, Denial::kSessionRevoked},
      {"a subject, everywhere", kSubject, Denial::kNone},
  };
  for (const RevokeCase& revoke_case : cases) {
    SCOPED_TRACE(revoke_case.name);
    const auto started = sessions_->issue(now_, claims());
    ASSERT_TRUE(started.has_value());
    const auth::TokenPair& pair = started->issued.pair;
    switch (revoke_case.op) {
      case kAccessToken: {
        const auto revoked = sessions_->revoke_token(now_, pair.access_token);
        ASSERT_TRUE(revoked.has_value());
        EXPECT_FALSE(revoked->refresh);
        EXPECT_EQ(revoked->session, std::nullopt);
        // The caller learns the revoked token's own expiry, here the access token's.
        EXPECT_EQ(revoked->exp, started->issued.ids.access_exp);
        break;
      }
      case kRefreshToken: {
        const auto revoked = sessions_->revoke_token(now_, pair.refresh_token);
        ASSERT_TRUE(revoked.has_value());
        EXPECT_TRUE(revoked->refresh);
        EXPECT_EQ(revoked->session, started->family);
        break;
      }
      case kSession: EXPECT_TRUE(sessions_->revoke_session(started->family).has_value()); break;
      case kSubject: {
        const auto signed_out = sessions_->revoke_subject(kIssuer, "alice", std::nullopt);
        ASSERT_TRUE(signed_out.has_value());
        // Not exactly one: the rows share alice, and the first leaves its session live, so this
        // sign-out can end that one as well.
        EXPECT_GE(signed_out->sessions, 1U);
        // Equal is allowed, because the memory store works at now_ itself; a token issued in the
        // mark's own second is signed out too.
        EXPECT_GE(signed_out->mark, now_);
        break;
      }
    }
    const auto denial = sessions_->denial(verified_access(pair));
    ASSERT_TRUE(denial.has_value());
    if (revoke_case.denial == Denial::kNone) {
      EXPECT_NE(*denial, Denial::kNone);
    } else {
      EXPECT_EQ(*denial, revoke_case.denial);
    }
    // Presents the issued refresh token for the first time, one second on, so neither grace nor
    // reuse can account for a refusal.
    EXPECT_EQ(outcome_of(sessions_->refresh(now_ + 1, pair.refresh_token)),
              revoke_case.refresh_refused ? Outcome::kRefused : Outcome::kRotated);
  }

  // An unknown id comes back as a refusal of its own, not as a success that changed nothing and
  // not as a store's error.
  const auto unknown = sessions_->revoke_session("no-such-session");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(std::get<Refusal>(unknown.error()), Refusal::kNoSuchSession);
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionsTest, ::testing::Values(Kind::kMemory, Kind::kSqlite, Kind::kPostgresql),
                         kind_name);

}  // namespace
}  // namespace quorvane::sessions
