// The store's behaviour, the same table run against SQLite and PostgreSQL.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_harness.hpp"

namespace quorvane::store::testing {
namespace {

constexpr std::string_view kIssuer = "https://issuer.test";
// The same subject name under a second issuer is another user: ListsTheLiveFamiliesOldestFirst
// asks for alice here and must find no sessions.
constexpr std::string_view kOtherIssuer = "https://other.test";
constexpr std::int64_t kCreated = 100;
constexpr std::int64_t kExpires = 1000;
// Well after any mark the store's clock makes while the tests run.
constexpr std::int64_t kFarFuture = std::int64_t{1} << 40;

// Each test gets its own Place and a store opened in it, so a test may check absolute numbers,
// such as a version of 0 before the first revocation. Tests that loop over many cases share that
// one store and must keep their cases apart themselves.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies use store_ without
  // checking it for null.
  void SetUp() override {
    place_ = std::make_unique<Place>(GetParam());
    store_ = open_or_fail(place_->location());
    ASSERT_NE(store_, nullptr);
  }

  // A family of `sub` in `tenant` whose first refresh token is `jti`.
  std::string start(std::string_view sub, std::string_view tenant, std::string_view jti,
                    std::int64_t created = kCreated, std::int64_t expires = kExpires) {
    std::string id = new_family_id();
    const FamilyRecord family{id, kIssuer, sub, tenant, created, expires, jti};
    // A failure is recorded, but the id is returned all the same. The test then goes on with a
    // family the store does not hold, so later failures may only follow from this one.
    EXPECT_TRUE(store_->start_family(family).has_value());
    return id;
  }

  // The arguments run from the session to the token, while TokenIds takes the jti first. All of
  // them but iat are texts of one type, so the compiler will not notice two that are swapped.
  static TokenIds token(std::string_view sid, std::string_view sub, std::string_view tenant, std::string_view jti,
                        std::int64_t iat = kCreated) {
    return TokenIds{jti, sid, kIssuer, sub, tenant, iat};
  }

  // Turns a store error into a recorded failure plus kRefused. A step that expects kRefused
  // therefore still fails the test when the call itself broke.
  RotationOutcome rotate(const TokenIds& presented, std::string_view next, std::int64_t now) {
    auto outcome = store_->rotate(Rotation{presented, next, now});
    // The streamed part is evaluated only when the check fails, which is what allows error() to be
    // called here: on a result that holds a value it would be undefined.
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    return outcome.value_or(RotationOutcome::kRefused);
  }

  // Declared before store_ so that it is destroyed after it: the store closes first, and only then
  // is the folder with its database file removed.
  std::unique_ptr<Place> place_;
  std::unique_ptr<Store> store_;
};

// GoogleTest appends this to the test's name, so it must be unique among the parameters and made
// of letters, digits and underscores.
std::string param_name(const ::testing::TestParamInfo<Backend>& info) { return backend_name(info.param); }

// A family of alice in t1, made at 100, expiring at 1000, first refresh
// token r0; then the steps, each with the outcome it must have.
struct Step {
  enum class Op {
    kRotate,         ///< jti -> next at now
    kRotateUnknown,  ///< the same, naming a family that does not exist
    kRotateOther,    ///< the same, as a token of another subject
    kRevokeToken,    ///< jti
    kRevokeSession,
    kSignOut,  ///< alice in every tenant
  };
  // The defaults let a step name only what its op reads: {Op::kRevokeSession} leaves the rest
  // alone. The field expected is compared for the three rotating ops only; the revoking ops have
  // checks of their own in the switch.
  Op op = Op::kRotate;
  const char* jti = "";
  const char* next = "";
  std::int64_t now = 0;
  RotationOutcome expected = RotationOutcome::kRotated;
};

struct RotationCase {
  const char* name;
  std::vector<Step> steps;
  // Counts entries, not calls. Signing out a subject with one family makes 2, one for the family
  // and one for the subject's mark; a reuse makes 1, for the family. The version must rise by the
  // same number.
  std::uint64_t revocations;  ///< entries made by the end
};

using Op = Step::Op;
// The presented jti was the family's current one, and the next jti has taken its place.
constexpr RotationOutcome kRotated = RotationOutcome::kRotated;
// The presented jti was the one before the current, still within the grace. The next jti becomes
// current here too, which is why r2 can rotate after such a replay.
constexpr RotationOutcome kReplayed = RotationOutcome::kReplayed;
// The presented jti is neither current nor within the grace. The family is revoked by this very
// call, so its newest token is refused from then on.
constexpr RotationOutcome kReused = RotationOutcome::kReused;
// Nothing was rotated and no entry was made: the family is unknown, over or revoked, the token
// itself is revoked, or its subject is not the family's.
constexpr RotationOutcome kRefused = RotationOutcome::kRefused;

// The literal times fit a grace of exactly 10 seconds: r0 rotated at 200 is reuse at 211, and r1
// rotated at 300 is still a replay at 310. A change of kRotationGraceSeconds needs new times here.
// In replay_retires_the_earlier_successor, r0 gives r1 at 200 and then r2 at 201; r1 is now
// neither current nor previous, so showing it at 202 is reuse although it is two seconds old. The
// case that revokes r0 has to stay last, as the other cases present a jti of that name too.
const std::vector<RotationCase> kRotationCases = {
    {"current_rotates", {{Op::kRotate, "r0", "r1", 200, kRotated}, {Op::kRotate, "r1", "r2", 201, kRotated}}, 0},
    {"replay_in_grace_makes_a_new_current",
     {{Op::kRotate, "r0", "r1", 200, kRotated},
      {Op::kRotate, "r0", "r2", 200 + kRotationGraceSeconds, kReplayed},
      {Op::kRotate, "r2", "r3", 211, kRotated}},
     0},
    {"replay_after_grace_is_reuse",
     {{Op::kRotate, "r0", "r1", 200, kRotated},
      {Op::kRotate, "r0", "r2", 200 + kRotationGraceSeconds + 1, kReused},
      {Op::kRotate, "r1", "r3", 212, kRefused}},
     1},
    {"replay_does_not_move_the_window",
     {{Op::kRotate, "r0", "r1", 200, kRotated},
      {Op::kRotate, "r0", "r2", 205, kReplayed},
      {Op::kRotate, "r0", "r3", 211, kReused}},
     1},
    {"replay_retires_the_earlier_successor",
     {{Op::kRotate, "r0", "r1", 200, kRotated},
      {Op::kRotate, "r0", "r2", 201, kReplayed},
      {Op::kRotate, "r1", "r3", 202, kReused},
      {Op::kRotate, "r2", "r4", 203, kRefused}},
     1},
    {"two_generations_old_revokes_the_family",
     {{Op::kRotate, "r0", "r1", 200, kRotated},
      {Op::kRotate, "r1", "r2", 300, kRotated},
      {Op::kRotate, "r0", "r3", 301, kReused},
      {Op::kRotate, "r2", "r4", 302, kRefused}},
     1},
    {"grace_follows_the_last_rotation",
     {{Op::kRotate, "r0", "r1", 200, kRotated},
      {Op::kRotate, "r1", "r2", 300, kRotated},
      {Op::kRotate, "r1", "r3", 310, kReplayed}},
     0},
    {"a_jti_never_seen_is_reuse", {{Op::kRotate, "r9", "r1", 200, kReused}}, 1},
    {"expired_at_expires",
     {{Op::kRotate, "r0", "r1", kExpires - 1, kRotated}, {Op::kRotate, "r1", "r2", kExpires, kRefused}},
     0},
    {"unknown_family", {{Op::kRotateUnknown, "r0", "r1", 200, kRefused}}, 0},
    {"another_subject_is_refused_and_harms_nothing",
     {{Op::kRotateOther, "r0", "r1", 200, kRefused}, {Op::kRotate, "r0", "r1", 201, kRotated}},
     0},
    {"revoked_session", {{Op::kRevokeSession}, {Op::kRotate, "r0", "r1", 200, kRefused}}, 1},
    {"signed_out", {{Op::kSignOut}, {Op::kRotate, "r0", "r1", 200, kRefused}}, 2},
    {"revoked_token_is_refused_not_reuse", {{Op::kRevokeToken, "r0"}, {Op::kRotate, "r0", "r1", 200, kRefused}}, 1},
};

// Adds nothing to the fixture; it gives these tests a suite name of their own, which the
// instantiation for the backends refers to.
class RotationTest : public StoreTest {};

// All cases run in one store, one after another, so nothing here may depend on an empty store:
// each case has its own family and subject, and entries are counted from the version at its start.
TEST_P(RotationTest, FollowsTheTable) {
  for (const RotationCase& rotation_case : kRotationCases) {
    SCOPED_TRACE(rotation_case.name);
    const std::uint64_t before = store_->version().value_or(0);
    // A sign-out takes every family of the subject. With one shared name, signed_out would also
    // find the live families that earlier cases left behind and make more than its 2 entries.
    const std::string sub = std::string("alice-") + rotation_case.name;
    const std::string id = start(sub, "t1", "r0");
    int index = 0;
    for (const Step& step : rotation_case.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      switch (step.op) {
        case Op::kRotate: EXPECT_EQ(rotate(token(id, sub, "t1", step.jti), step.next, step.now), step.expected); break;
        case Op::kRotateUnknown:
          // A fresh id that no family was started with. The temporary string lives until the whole
          // expression is done, so the views taken of it hold during the call.
          EXPECT_EQ(rotate(token(new_family_id(), sub, "t1", step.jti), step.next, step.now), step.expected);
          break;
        case Op::kRotateOther:
          EXPECT_EQ(rotate(token(id, "mallory", "t1", step.jti), step.next, step.now), step.expected);
          break;
        // The revocation names a jti and no family, so it reaches r0 in the whole store and, with
        // this expiry, for the rest of the run.
        case Op::kRevokeToken: EXPECT_TRUE(store_->revoke_token(step.jti, kFarFuture).has_value()); break;
        // The call answers true for a family the store holds and false for one it does not know;
        // an error becomes false and fails the check as well.
        case Op::kRevokeSession: EXPECT_EQ(store_->revoke_session(id).value_or(false), true); break;
        case Op::kSignOut: EXPECT_TRUE(store_->revoke_subject(kIssuer, sub, std::nullopt).has_value()); break;
      }
    }
    EXPECT_EQ(store_->version().value_or(0), before + rotation_case.revocations);
    // With a time of 0 no entry counts as expired, so the list holds all that was made after the
    // earlier version. Its size and the rise of the version must agree: one change for each entry.
    auto made = store_->revocations_since(before, 0);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->entries.size(), rotation_case.revocations);
  }
}

TEST_P(RotationTest, ReuseRevokesTheFamilyAndItsAccessTokens) {
  const std::string id = start("alice", "t1", "r0");
  ASSERT_EQ(rotate(token(id, "alice", "t1", "r0"), "r1", 200), kRotated);
  ASSERT_EQ(rotate(token(id, "alice", "t1", "r1"), "r2", 300), kRotated);
  // By now r2 is current and r1 is the previous token, so r0 is two generations old. It is reuse
  // at 301, although the last rotation was only one second before.
  ASSERT_EQ(rotate(token(id, "alice", "t1", "r0"), "r3", 301), kReused);
  EXPECT_EQ(rotate(token(id, "alice", "t1", "r2"), "r4", 302), kRefused);
  // The store has never been given this jti. The denial can only come from the session id in the
  // token, which is how one reuse also ends the access tokens of the family.
  EXPECT_EQ(store_->denial(token(id, "alice", "t1", "access-jti")).value_or(Denial::kNone), Denial::kSessionRevoked);
  auto entries = store_->revocations_since(0, 0);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->entries.size(), 1U);
  EXPECT_EQ(entries->entries[0].kind, Revocation::Kind::kSession);
  EXPECT_EQ(entries->entries[0].id, id);
  // The family's own end decides, not the time of the reuse at 301: the entry lasts until 1000
  // plus the leeway.
  EXPECT_EQ(entries->entries[0].expires, kExpires + kRevocationLeewaySeconds);
  // Asked at time 0, when the family has not expired, so the empty list is due to the revocation.
  EXPECT_TRUE(store_->sessions(kIssuer, "alice", std::nullopt, 0)->empty());
}

// Many refreshes of one token at once, round after round, through two
// stores on the same data as two instances would have: one of them rotates,
// the others replay within the grace; never a reuse, never two current
// tokens.
TEST_P(RotationTest, ConcurrentRefreshesOfOneTokenNeverFork) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  const std::string id = start("alice", "t1", "r0", kCreated, kFarFuture);
  // The first store has already made the schema, so the second instance opens it as it stands.
  const std::unique_ptr<Store> other = open_or_fail(place_->location(), SchemaUse::kCurrent);
  ASSERT_NE(other, nullptr);
  std::string current = "r0";  // then ROUND * 100 + THREAD
  std::vector<RotationOutcome> outcomes(kThreads);
  std::vector<std::string> nexts(kThreads);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Holds the threads until all eight have arrived, so that the rotations overlap rather than
    // run in the order the threads were started.
    std::barrier start_line(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Round 3 and thread 5 give "305". With fewer than 100 threads no two calls in the test
      // share a jti, so the one found current names the call that won.
      nexts[static_cast<std::size_t>(t)] = std::to_string(round * 100 + t);
      threads.emplace_back([&, t] {
        const auto slot = static_cast<std::size_t>(t);
        start_line.arrive_and_wait();
        // Even threads use the first store and odd ones the second, four on each, so calls meet
        // both within an instance and across two.
        Store& instance = t % 2 == 0 ? *store_ : *other;
        // All calls of a round carry the same time, so a replay is 0 seconds after the rotation
        // and within the grace however slowly the threads run.
        auto outcome = instance.rotate(Rotation{token(id, "alice", "t1", current), nexts[slot], kCreated + round});
        // Each thread writes its own slot and only reads current, so no lock is needed. An error
        // counts as kRefused, which makes the count of replays below fall short.
        outcomes[slot] = outcome.value_or(kRefused);
      });
    }
    // Destroying a jthread joins it. The outcomes may be read, and current changed for the next
    // round, only after this.
    threads.clear();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kRotated), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kReplayed), kThreads - 1);
    // Each replay also replaces the current token, so the last call to commit decides which of the
    // eight it is. The outcomes do not tell, so the table is asked.
    const std::optional<std::string> now_current =
        place_->sql("SELECT current_jti FROM quorvane_families WHERE id = $1", id);
    ASSERT_TRUE(now_current.has_value());
    ASSERT_NE(std::find(nexts.begin(), nexts.end(), *now_current), nexts.end()) << *now_current;
    current = *now_current;
  }
  // The fallback is a value the check does not accept, so a failed call cannot pass for a version
  // of 0.
  EXPECT_EQ(store_->version().value_or(1), 0U);
  EXPECT_EQ(store_->sessions(kIssuer, "alice", std::nullopt, 0)->size(), 1U);
  // The family is still usable after 40 rounds: the token found current last is rotated as
  // current, at time 140.
  EXPECT_EQ(rotate(token(id, "alice", "t1", current), "last", kCreated + kRounds), kRotated);
}

// Runs each test of the suite once for each backend, so an expectation in them has to hold for
// both.
INSTANTIATE_TEST_SUITE_P(Backends, RotationTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql), param_name);

class DenialTest : public StoreTest {};

// The list a verifier keeps: in the order made, from any change on, the
// expired entries left out.
TEST_P(DenialTest, RevocationsArriveInOrder) {
  const std::string family = start("dave", "t1", "r0", kCreated, 5000);
  ASSERT_TRUE(store_->revoke_token("j1", 3000).has_value());
  ASSERT_TRUE(store_->revoke_session(family).value_or(false));
  // An unknown id is answered with false and makes no entry. The fallback of true makes an error
  // fail the check too.
  EXPECT_FALSE(store_->revoke_session("no-such-family").value_or(true));
  // The mark is the store's own time for the sign-out. It is not known beforehand, so it is kept
  // to compare with the entry.
  const std::int64_t mark = store_->revoke_subject(kIssuer, "alice", "t1").value_or(SignOut{}).mark;
  ASSERT_TRUE(store_->revoke_subject(kIssuer, "carol", std::nullopt).has_value());
  ASSERT_TRUE(store_->revoke_session(family).value_or(false));  // again: nothing new

  auto all = store_->revocations_since(0, 0);
  ASSERT_TRUE(all.has_value());
  // The changes are j1 as 1, the family as 2, alice as 3 and carol as 4. The unknown session and
  // the second revocation of the family take no number.
  EXPECT_EQ(all->version, 4U);
  EXPECT_EQ(store_->version().value_or(0), 4U);
  ASSERT_EQ(all->entries.size(), 4U);
  EXPECT_EQ(all->entries[0].kind, Revocation::Kind::kToken);
  EXPECT_EQ(all->entries[0].id, "j1");
  EXPECT_EQ(all->entries[0].expires, 3000 + kRevocationLeewaySeconds);
  EXPECT_EQ(all->entries[1].kind, Revocation::Kind::kSession);
  EXPECT_EQ(all->entries[1].id, family);
  EXPECT_EQ(all->entries[1].expires, 5000 + kRevocationLeewaySeconds);
  EXPECT_EQ(all->entries[2].kind, Revocation::Kind::kSubject);
  EXPECT_EQ(all->entries[2].iss, kIssuer);
  EXPECT_EQ(all->entries[2].sub, "alice");
  EXPECT_EQ(all->entries[2].tenant_id, std::optional<std::string>("t1"));
  EXPECT_EQ(all->entries[2].at, mark);
  // A sign-out has no token whose expiry it could follow, so its entry lasts a fixed time from the
  // mark.
  EXPECT_EQ(all->entries[2].expires, mark + kSubjectMarkLifetimeSeconds);
  // No tenant in the entry means the sign-out holds in all of them.
  EXPECT_EQ(all->entries[3].tenant_id, std::nullopt);

  // Starts after the given version: changes 1 and 2 are left out, 3 and 4 are listed.
  auto later = store_->revocations_since(2, 0);
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->entries.size(), 2U);
  EXPECT_EQ(later->entries[0].sub, "alice");
  EXPECT_EQ(later->version, 4U);
  EXPECT_TRUE(store_->revocations_since(4, 0)->entries.empty());
  // The version is reported even when no entry is listed, so a verifier can take it over as its
  // next starting point after each poll.
  EXPECT_EQ(store_->revocations_since(4, 0)->version, 4U);

  // Exactly the time at which the entry of j1 expires. An entry is left out from that second on,
  // so three remain and the family's comes first.
  auto unexpired = store_->revocations_since(0, 3000 + kRevocationLeewaySeconds);
  ASSERT_TRUE(unexpired.has_value());
  ASSERT_EQ(unexpired->entries.size(), 3U);
  EXPECT_EQ(unexpired->entries[0].kind, Revocation::Kind::kSession);
}

// A verifier that polls while others revoke at once misses none and sees
// none twice: an entry's change is taken in its own transaction, in the
// order they commit.
TEST_P(DenialTest, APollerMissesNoRevocation) {
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::atomic<int> writing = kWriters;
  std::vector<std::string> seen;
  std::uint64_t version = 0;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          // Writer 2 makes the ids 2000 to 2049. The ranges do not overlap, so an id seen twice
          // can only be an entry delivered twice.
          EXPECT_TRUE(store_->revoke_token(std::to_string(w * 1000 + i), kFarFuture).has_value());
        }
        // Comes after the writer's last call has returned, so a count of 0 means that all the
        // revocations are in the store.
        --writing;
      });
    }
    bool last_poll = false;
    while (!last_poll) {
      // Must be read before the poll. Once it is 0 the poll that follows sees everything; read
      // afterwards, entries made between the poll and the check would never be fetched.
      last_poll = writing == 0;
      auto changes = store_->revocations_since(version, 0);
      ASSERT_TRUE(changes.has_value()) << changes.error().message;
      for (const Revocation& entry : changes->entries) seen.push_back(entry.id);
      EXPECT_GE(changes->version, version);
      // The next poll starts from the version that came with these entries. An entry committed
      // later with a number at or below it would be skipped for good, which is what the totals
      // below would show.
      version = changes->version;
    }
  }
  EXPECT_EQ(version, std::uint64_t{kWriters * kEach});
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kEach});
  // std::unique finds equal neighbours only, hence the sort. Together with the count, 200 entries
  // without a duplicate mean each id arrived exactly once.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

INSTANTIATE_TEST_SUITE_P(Backends, DenialTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql), param_name);

class SessionTest : public StoreTest {};

// An entry for each family, and the mark.
TEST_P(SessionTest, SignOutRevokesTheTenantsFamiliesWithAnEntryEach) {
  const std::string a1 = start("alice", "t1", "a1", 100);
  const std::string a2 = start("alice", "t2", "a2", 101);
  const std::string b1 = start("bob", "t1", "b1", 102);
  ASSERT_TRUE(store_->revoke_subject(kIssuer, "alice", "t1").has_value());
  // One entry for a1 and one for the mark. The family in t2 is not touched and adds none.
  EXPECT_EQ(store_->version().value_or(0), 2U);
  auto left = store_->sessions(kIssuer, "alice", std::nullopt, 0);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1U);
  EXPECT_EQ((*left)[0].id, a2);
  // The token claims to be issued later than any mark, so the mark cannot be what refuses it: the
  // family itself must have been revoked.
  EXPECT_EQ(rotate(token(a1, "alice", "t1", "a1", kFarFuture), "a1-next", 200), kRefused);
  EXPECT_EQ(store_->sessions(kIssuer, "bob", std::nullopt, 0)->size(), 1U);

  ASSERT_TRUE(store_->revoke_subject(kIssuer, "alice", std::nullopt).has_value());
  // Adds 2 to the earlier 2: the entry of a2 and a second mark. The family a1 was already revoked
  // and is not entered again.
  EXPECT_EQ(store_->version().value_or(0), 4U);
  EXPECT_TRUE(store_->sessions(kIssuer, "alice", std::nullopt, 0)->empty());
  EXPECT_EQ(rotate(token(b1, "bob", "t1", "b1"), "b1-next", 200), kRotated);
}

// A call that fails changes nothing.
TEST_P(SessionTest, AFamilyIdIsKeptOnce) {
  const std::string id = new_family_id();
  ASSERT_TRUE(store_->start_family(FamilyRecord{id, kIssuer, "alice", "t1", 100, 1000, "r0"}).has_value());
  auto again = store_->start_family(FamilyRecord{id, kIssuer, "bob", "t2", 200, 2000, "x0"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, StoreError::Kind::kUnavailable);
  // The session id must not appear in the error's text, whatever the database itself says about
  // the duplicate.
  EXPECT_EQ(again.error().message.find(id), std::string::npos) << again.error().message;
  EXPECT_TRUE(store_->sessions(kIssuer, "bob", std::nullopt, 0)->empty());
  // Succeeds only if the first record kept its subject, tenant and current token.
  EXPECT_EQ(rotate(token(id, "alice", "t1", "r0"), "r1", 200), kRotated);
}

// PostgreSQL would keep such a text cut at its NUL byte, so that "alice\0x"
// named alice: her family rotated or revoked by another id, her sessions
// listed and signed out for another user. Each call is refused instead, and
// alice's family is as it was.
TEST_P(SessionTest, ATextHoldingANulByteIsRefusedAndTouchesNothing) {
  using namespace std::string_view_literals;
  const std::string live = start("alice", "t1", "r0");
  // The sv literal carries its length, so the NUL and the x after it are both kept and the text
  // has seven bytes. Made from a plain char pointer, it would end before the NUL and the test
  // would use alice herself.
  const std::string alice_x = "alice" + std::string("\0x"sv);
  const std::string live_x = live + std::string("\0x"sv);
  const std::string id = new_family_id();
  // Takes results of any value type. A call that wrongly succeeds is turned into a kSchema error,
  // so the check for kRefused fails instead of error() being called on a value.
  const auto failure_of = [](const auto& result) {
    return result ? StoreError{StoreError::Kind::kSchema, "the call succeeded"} : result.error();
  };
  struct Call {
    const char* what;
    std::function<StoreError()> call;
    // The name the message must give to the text that was refused; it ties each refusal to the
    // right argument.
    const char* named;
  };
  // Each call has a NUL byte in one argument and is otherwise well formed, so nothing else
  // explains a refusal. The rows cover the calls that take texts, reading ones such as denial and
  // sessions included, as a cut text would mislead those as well. A new call that takes a text
  // needs a row here.
  const std::vector<Call> calls = {
      {"a family's sub", [&] { return failure_of(store_->start_family({id, kIssuer, alice_x, "t1", 1, 9, "x"})); },
       "sub"},
      {"a family's tenant", [&] { return failure_of(store_->start_family({id, kIssuer, "bob", "t1\0"sv, 1, 9, "x"})); },
       "tenant_id"},
      {"a family's issuer", [&] { return failure_of(store_->start_family({id, "i\0"sv, "bob", "t1", 1, 9, "x"})); },
       "iss"},
      {"a family's id", [&] { return failure_of(store_->start_family({live_x, kIssuer, "bob", "t1", 1, 9, "x"})); },
       "session id"},
      {"a rotation's family",
       [&] { return failure_of(store_->rotate({token(live_x, "alice", "t1", "r0"), "n", 200})); }, "session id"},
      {"a rotation's sub", [&] { return failure_of(store_->rotate({token(live, alice_x, "t1", "r0"), "n", 200})); },
       "sub"},
      {"a rotation's next jti",
       [&] { return failure_of(store_->rotate({token(live, "alice", "t1", "r0"), "n\0"sv, 200})); }, "new jti"},
      {"a denial's sub", [&] { return failure_of(store_->denial(token(live, alice_x, "t1", "r0"))); }, "sub"},
      {"a token revoked", [&] { return failure_of(store_->revoke_token("r0\0x"sv, 1000)); }, "jti"},
      {"a session revoked", [&] { return failure_of(store_->revoke_session(live_x)); }, "session id"},
      {"a sign-out", [&] { return failure_of(store_->revoke_subject(kIssuer, alice_x, std::nullopt)); }, "sub"},
      {"a sign-out's tenant", [&] { return failure_of(store_->revoke_subject(kIssuer, "alice", "t1\0x"sv)); },
       "tenant_id"},
      {"a session list", [&] { return failure_of(store_->sessions(kIssuer, alice_x, std::nullopt, 0)); }, "sub"},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    const StoreError refused = call.call();
    EXPECT_EQ(refused.kind, StoreError::Kind::kRefused);
    // The message is compared whole: it names the store and the argument but does not repeat the
    // text given.
    EXPECT_EQ(refused.message,
              "the store " + store_->shown() + " cannot keep the " + call.named + " given: it holds a NUL byte");
  }
  EXPECT_EQ(store_->version().value_or(1), 0U);
  EXPECT_EQ(store_->sessions(kIssuer, "alice", std::nullopt, 0)->size(), 1U);
  // Only alice's own family is in the table, so none of the refused starts left a row under a
  // shortened name.
  EXPECT_EQ(place_->sql("SELECT count(*) FROM quorvane_families"), "1");
  EXPECT_EQ(rotate(token(live, "alice", "t1", "r0"), "r1", 200), kRotated);
}

// The families are started in the order 300, 200, 100, 150 of their created times, so a list in
// order of insertion would not pass for one sorted by age.
TEST_P(SessionTest, ListsTheLiveFamiliesOldestFirst) {
  const std::string later = start("alice", "t2", "l0", 300, 2000);
  const std::string older = start("alice", "t1", "o0", 200, 2000);
  const std::string expiring = start("alice", "t1", "e0", 100, 900);
  const std::string revoked = start("alice", "t1", "v0", 150, 2000);
  ASSERT_TRUE(store_->revoke_session(revoked).value_or(false));
  ASSERT_EQ(rotate(token(older, "alice", "t1", "o0"), "o1", 500), kRotated);

  // At 800 the family ending at 900 is still live, and only the revoked one is missing.
  auto all = store_->sessions(kIssuer, "alice", std::nullopt, 800);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3U);
  EXPECT_EQ((*all)[0].id, expiring);
  // A family that was never rotated reports its creation as the last refresh; the older one,
  // rotated at 500, reports 500.
  EXPECT_EQ((*all)[0].last_refreshed, 100);
  EXPECT_EQ((*all)[1].id, older);
  EXPECT_EQ((*all)[1].created, 200);
  EXPECT_EQ((*all)[1].last_refreshed, 500);
  EXPECT_EQ((*all)[1].expires, 2000);
  EXPECT_EQ((*all)[1].tenant_id, "t1");
  EXPECT_EQ((*all)[2].id, later);
  // A family is no longer listed from the second it expires: the one ending at 900 is missing at
  // 900.
  EXPECT_EQ(store_->sessions(kIssuer, "alice", std::nullopt, 900)->size(), 2U);
  auto t2 = store_->sessions(kIssuer, "alice", "t2", 800);
  ASSERT_EQ(t2->size(), 1U);
  EXPECT_EQ((*t2)[0].id, later);
  EXPECT_TRUE(store_->sessions(kOtherIssuer, "alice", std::nullopt, 0)->empty());
}

TEST_P(SessionTest, PruneDropsWhatExpired) {
  const std::string gone = start("alice", "t1", "g0", 100, 500);
  const std::string kept = start("alice", "t1", "k0", 100, 1500);
  ASSERT_TRUE(store_->revoke_session(gone).value_or(false));  // an entry until 500
  ASSERT_TRUE(store_->revoke_token("j-old", 600).has_value());
  ASSERT_TRUE(store_->revoke_token("j-new", 2000).has_value());
  ASSERT_TRUE(store_->revoke_subject(kIssuer, "bob", std::nullopt).has_value());  // kept a year

  // The leeway is added because rows are kept that long past their expiry. What ended at 500 or
  // 600 is then due, while what ends at 1500 or 2000 is not.
  constexpr std::int64_t kPruned = 1000 + kRevocationLeewaySeconds;
  auto pruned = store_->prune(kPruned);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message;
  EXPECT_EQ(pruned->families, 1U);
  // The entry of the revoked session and that of j-old. The entries of j-new and of bob's sign-out
  // stay.
  EXPECT_EQ(pruned->revocations, 2U);
  // The row is gone, so the id is now as unknown as one that never existed.
  EXPECT_FALSE(store_->revoke_session(gone).value_or(true));
  EXPECT_EQ(store_->revocations_since(0, 0)->entries.size(), 2U);
  EXPECT_EQ(store_->version().value_or(0), 4U);  // the counter never goes back
  auto again = store_->prune(kPruned);
  // The first prune left nothing that is due at this time, so running it again removes nothing.
  EXPECT_EQ(again->families + again->revocations, 0U);
  EXPECT_EQ(rotate(token(kept, "alice", "t1", "k0"), "k1", 1000), kRotated);
}

// A verifier with the largest leeway accepts a token until its exp plus
// that leeway: whatever revokes the token is kept, and listed, as long, and
// the family as long as a sign-out must find it.
TEST_P(SessionTest, RevocationsOutliveTheirTokensByTheLargestLeeway) {
  constexpr std::int64_t kTokenExp = 3000;
  constexpr std::int64_t kFamilyEnd = 5000;
  const std::string revoked = start("alice", "t1", "r0", kCreated, kFamilyEnd);
  const std::string live = start("alice", "t1", "l0", kCreated, kFamilyEnd);
  ASSERT_TRUE(store_->revoke_token("j", kTokenExp).has_value());
  ASSERT_TRUE(store_->revoke_session(revoked).value_or(false));
  struct Case {
    std::int64_t now;
    std::size_t listed;  ///< entries revocations_since lists at `now`
  };
  // Entries are listed while the time is below their expiry. The token's goes at 3000 plus the
  // leeway and the session's at 5000 plus the leeway, each on that exact second.
  for (const Case& at :
       {Case{kTokenExp, 2}, Case{kTokenExp + kRevocationLeewaySeconds - 1, 2},
        Case{kTokenExp + kRevocationLeewaySeconds, 1}, Case{kFamilyEnd + kRevocationLeewaySeconds, 0}}) {
    SCOPED_TRACE(at.now);
    EXPECT_EQ(store_->revocations_since(0, at.now)->entries.size(), at.listed);
  }
  struct PruneCase {
    std::int64_t now;
    PruneCounts removed;
  };
  // The counts are families first, then revocations. Pruning waits one second longer than listing:
  // a row stays at its exact expiry and goes the second after. Each prune works on what the ones
  // before it left, so the times must ascend. The last removes both families, revoked or not, and
  // the session's entry.
  for (const PruneCase& prune :
       {PruneCase{kTokenExp + 1, {0, 0}}, PruneCase{kTokenExp + kRevocationLeewaySeconds, {0, 0}},
        PruneCase{kTokenExp + kRevocationLeewaySeconds + 1, {0, 1}},
        PruneCase{kFamilyEnd + kRevocationLeewaySeconds, {0, 0}},
        PruneCase{kFamilyEnd + kRevocationLeewaySeconds + 1, {2, 1}}}) {
    SCOPED_TRACE(prune.now);
    auto pruned = store_->prune(prune.now);
    ASSERT_TRUE(pruned.has_value()) << pruned.error().message;
    EXPECT_EQ(pruned->families, prune.removed.families);
    EXPECT_EQ(pruned->revocations, prune.removed.revocations);
  }
  // This family was never revoked, so false can only mean that its row has been pruned.
  EXPECT_FALSE(store_->revoke_session(live).value_or(true));
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql), param_name);

// Not built on StoreTest, whose SetUp would already have made the schema: these tests decide
// themselves when and how a store is opened.
class SchemaTest : public ::testing::TestWithParam<Backend> {};

TEST_P(SchemaTest, MigrateTwiceKeepsTheData) {
  const Place place(GetParam());
  auto store = open_or_fail(place.location());
  ASSERT_NE(store, nullptr);
  const std::string id = new_family_id();
  ASSERT_TRUE(store->start_family(FamilyRecord{id, kIssuer, "alice", "t1", 100, 1000, "r0"}).has_value());
  // Opened with the first store still open, as when a second server starts beside a running one.
  auto again = open_or_fail(place.location());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->schema_version().value_or(0), current_schema_version());
  EXPECT_EQ(again->sessions(kIssuer, "alice", std::nullopt, 0)->size(), 1U);
  EXPECT_NE(open_or_fail(place.location(), SchemaUse::kCurrent), nullptr);
}

// Servers started at once on a new store: each opens it, one makes the
// schema. SQLite answered "database is locked" at once to some of them,
// before the busy timeout, while another put the new file in WAL mode.
TEST_P(SchemaTest, MigratorsAtOnceMakeOneSchema) {
  constexpr int kRounds = 8;
  constexpr int kMigrators = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new place for each round, because the schema is made only once in each.
    const Place place(GetParam());
    std::vector<std::string> failures(kMigrators);
    {
      // Declared before the threads, so they are joined at the end of the block before the barrier
      // goes and before the failures are read.
      std::barrier start_line(kMigrators);
      std::vector<std::jthread> threads;
      for (int i = 0; i < kMigrators; ++i) {
        threads.emplace_back([&, i] {
          start_line.arrive_and_wait();
          // Keeps the message for the check after the join, where a failure is reported with its
          // round.
          auto opened = Store::open(place.location(), SchemaUse::kMigrate);
          if (!opened) failures[static_cast<std::size_t>(i)] = opened.error().message;
        });
      }
    }
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_EQ(place.sql("SELECT count(*) FROM quorvane_schema"), "1");
    EXPECT_EQ(place.sql("SELECT count(*) FROM quorvane_state"), "1");
  }
}

TEST_P(SchemaTest, RefusesAnOlderOrNewerSchema) {
  const Place place(GetParam());
  ASSERT_NE(open_or_fail(place.location()), nullptr);
  const std::string current = std::to_string(current_schema_version());
  // The statements below write 0 and 2, so the expected texts match while the program's own
  // version is 1. When that rises, the literals have to move with it.
  const std::string older = std::to_string(current_schema_version() - 1);
  const std::string newer = std::to_string(current_schema_version() + 1);

  (void)place.sql("UPDATE quorvane_schema SET version = 0");
  auto refused = Store::open(place.location(), SchemaUse::kCurrent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreError::Kind::kSchema);
  EXPECT_EQ(refused.error().message, "the store " + place.location().shown + " has schema version " + older +
                                         ", older than this program's " + current +
                                         ": run `quorvane-auth store migrate`");

  (void)place.sql("UPDATE quorvane_schema SET version = 2");
  // A newer schema is refused for both uses: migrating must not touch a store that a later program
  // has made.
  for (const SchemaUse use : {SchemaUse::kCurrent, SchemaUse::kMigrate}) {
    auto newer_refused = Store::open(place.location(), use);
    ASSERT_FALSE(newer_refused.has_value());
    EXPECT_EQ(newer_refused.error().kind, StoreError::Kind::kSchema);
    EXPECT_NE(newer_refused.error().message.find("schema version " + newer + ", newer than this program's " + current),
              std::string::npos)
        << newer_refused.error().message;
    EXPECT_NE(newer_refused.error().message.find("this program is older"), std::string::npos);
  }
}

TEST_P(SchemaTest, RefusesAStoreWithoutSchema) {
  const Place place(GetParam());
  auto refused = Store::open(place.location(), SchemaUse::kCurrent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreError::Kind::kSchema);
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(refused.error().message,
              "no store at " + place.location().shown + ": make it with `quorvane-auth store migrate`");
    // Being refused must not leave a file behind, or the next open would find a store without a
    // schema instead of no store.
    EXPECT_FALSE(std::filesystem::exists(place.location().target));
  } else {
    EXPECT_NE(refused.error().message.find("quorvane-auth store migrate"), std::string::npos);
    // Here the database itself exists, as Place made it, so the check is that opening created no
    // tables in it.
    EXPECT_EQ(place.sql("SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename LIKE 'quorvane%'"), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql), param_name);

}  // namespace
}  // namespace quorvane::store::testing
