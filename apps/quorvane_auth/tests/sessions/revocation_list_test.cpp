// The revocation list against the store it follows: the same denials, on
// a table of cases, from SQLite and PostgreSQL.

#include "sessions/revocation_list.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store_harness.hpp"

namespace quorvane::sessions {
namespace {

using store::Denial;
using store::TokenIds;
using store::testing::Backend;

constexpr std::string_view kIssuer = "https://issuer.test";
constexpr std::string_view kOtherIssuer = "https://other.test";
constexpr std::int64_t kCreated = 100;
constexpr std::int64_t kExpires = 1000;
// Well after any mark the store's clock makes while the tests run.
constexpr std::int64_t kFarFuture = std::int64_t{1} << 40;

// An observer that keeps nothing: these tests read the list itself.
class Unheard final : public RevocationList::Observer {
 public:
  void revocations_known(std::size_t /*count*/) noexcept override {}
  void sync_failed() noexcept override {}
  void synced(std::chrono::steady_clock::time_point /*at*/) noexcept override {}
  void log(std::string_view /*line*/) noexcept override {}
};

class RevocationListTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    place_ = std::make_unique<store::testing::Place>(GetParam());
    store_ = store::testing::open_or_fail(place_->location());
    ASSERT_NE(store_, nullptr);
  }

  // A family of `sub` in `tenant` whose first refresh token is `jti`.
  std::string start(std::string_view sub, std::string_view tenant, std::string_view jti) {
    std::string id = store::new_family_id();
    const store::FamilyRecord family{id, kIssuer, sub, tenant, kCreated, kExpires, jti};
    EXPECT_TRUE(store_->start_family(family).has_value());
    return id;
  }

  std::unique_ptr<store::testing::Place> place_;
  std::unique_ptr<store::Store> store_;
};

std::string param_name(const ::testing::TestParamInfo<Backend>& info) {
  return store::testing::backend_name(info.param);
}

// Denials after a revoked jti, a revoked family, alice signed out of t1,
// carol out of every tenant, and gina, who has sessions under two issuers,
// out of every issuer.
enum class Family { kLive, kRevoked, kSignedOut, kOfOtherIssuer };

struct DenialCase {
  const char* name;
  const char* jti;
  Family family;
  std::string_view iss;
  const char* sub;
  const char* tenant;
  std::int64_t iat_after_mark;  ///< the token's iat less its subject's mark (alice's for the others)
  Denial expected;
};

const std::vector<DenialCase> kDenialCases = {
    {"revoked_jti", "j-revoked", Family::kLive, kIssuer, "dave", "t1", 0, Denial::kTokenRevoked},
    {"jti_before_family", "j-revoked", Family::kRevoked, kIssuer, "dave", "t1", 0, Denial::kTokenRevoked},
    {"revoked_family", "j", Family::kRevoked, kIssuer, "dave", "t1", 0, Denial::kSessionRevoked},
    // A family that a sign-out revoked: its tokens are the mark's too, and
    // the family counts first.
    {"signed_out_family", "j", Family::kSignedOut, kIssuer, "alice", "t1", 0, Denial::kSessionRevoked},
    {"signed_out_family_later_token", "j", Family::kSignedOut, kIssuer, "alice", "t1", 1, Denial::kSessionRevoked},
    {"mark_same_second", "j", Family::kLive, kIssuer, "alice", "t1", 0, Denial::kSignedOut},
    {"before_mark", "j", Family::kLive, kIssuer, "alice", "t1", -100, Denial::kSignedOut},
    {"after_mark", "j", Family::kLive, kIssuer, "alice", "t1", 1, Denial::kNone},
    {"other_tenant", "j", Family::kLive, kIssuer, "alice", "t2", 0, Denial::kNone},
    {"other_issuer", "j", Family::kLive, kOtherIssuer, "alice", "t1", 0, Denial::kNone},
    {"every_tenant", "j", Family::kLive, kIssuer, "carol", "t9", 0, Denial::kSignedOut},
    {"every_tenant_no_tenant", "j", Family::kLive, kIssuer, "carol", "", 0, Denial::kSignedOut},
    {"every_tenant_after_mark", "j", Family::kLive, kIssuer, "carol", "t9", 1, Denial::kNone},
    {"untouched", "j", Family::kLive, kIssuer, "erin", "t1", -100, Denial::kNone},
    {"no_ids", "", Family::kLive, kIssuer, "erin", "", 0, Denial::kNone},
    // A session a sign-out ended, whatever the issuing clock wrote as iat.
    {"signed_out_family_clock_ahead", "j", Family::kSignedOut, kIssuer, "alice", "t1", 600, Denial::kSessionRevoked},
    {"every_issuer_family", "j", Family::kOfOtherIssuer, kOtherIssuer, "gina", "t2", 600, Denial::kSessionRevoked},
    {"every_issuer_mark", "j", Family::kLive, kOtherIssuer, "gina", "t2", 0, Denial::kSignedOut},
    {"every_issuer_first", "j", Family::kLive, kIssuer, "gina", "t1", 0, Denial::kSignedOut},
    {"every_issuer_no_issuer", "j", Family::kLive, "", "gina", "t9", 0, Denial::kSignedOut},
    {"every_issuer_after_mark", "j", Family::kLive, kOtherIssuer, "gina", "t2", 1, Denial::kNone},
    // An issuer none of her sessions had: the store never saw her tokens of it.
    {"every_issuer_unseen_issuer", "j", Family::kLive, "https://unseen.test", "gina", "t1", 0, Denial::kNone},
};

// The store's rule, and the list a server keeps of the same store: one
// rule, the same verdict on every case.
TEST_P(RevocationListTest, FollowsTheTableInTheStoreAndInTheList) {
  const std::string revoked_family = start("dave", "t1", "r0");
  const std::string live_family = start("dave", "t1", "q0");
  const std::string signed_out_family = start("alice", "t1", "a0");
  (void)start("gina", "t1", "g0");
  std::string other_issuer_family = store::new_family_id();
  ASSERT_TRUE(store_->start_family({other_issuer_family, kOtherIssuer, "gina", "t2", kCreated, kExpires, "g1"}));
  ASSERT_TRUE(store_->revoke_token("j-revoked", kFarFuture).has_value());
  ASSERT_TRUE(store_->revoke_session(revoked_family).value_or(false));
  const auto alice = store_->revoke_subject(kIssuer, "alice", "t1");
  const auto carol = store_->revoke_subject(kIssuer, "carol", std::nullopt);
  const auto gina = store_->revoke_subject(std::nullopt, "gina", std::nullopt);
  ASSERT_TRUE(alice && carol && gina);
  EXPECT_EQ(alice->sessions, 1U);
  EXPECT_EQ(carol->sessions, 0U);
  EXPECT_EQ(gina->sessions, 2U);
  ASSERT_GT(alice->mark, 0);

  Unheard observer;
  RevocationList::Options options;
  options.unix_now = [] { return std::int64_t{0}; };
  auto list = RevocationList::load(*store_, observer, std::move(options));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  const auto snapshot = (*list)->current();
  ASSERT_NE(snapshot, nullptr);

  for (const DenialCase& denial_case : kDenialCases) {
    SCOPED_TRACE(denial_case.name);
    const std::string_view sub = denial_case.sub;
    const std::int64_t mark = sub == "carol" ? carol->mark : sub == "gina" ? gina->mark : alice->mark;
    const std::string& sid = denial_case.family == Family::kLive        ? live_family
                             : denial_case.family == Family::kRevoked   ? revoked_family
                             : denial_case.family == Family::kSignedOut ? signed_out_family
                                                                        : other_issuer_family;
    const std::int64_t iat = mark + denial_case.iat_after_mark;
    const TokenIds ids{denial_case.jti, sid, denial_case.iss, sub, denial_case.tenant, iat};
    auto denied = store_->denial(ids);
    ASSERT_TRUE(denied.has_value()) << denied.error().message;
    EXPECT_EQ(*denied, denial_case.expected);
    const RevocationIds held{denial_case.jti,    sid, std::string(denial_case.iss), std::string(sub),
                             denial_case.tenant, iat};
    EXPECT_EQ(snapshot->revokes(held), denial_case.expected != Denial::kNone) << "the list disagrees";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RevocationListTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql),
                         param_name);

}  // namespace
}  // namespace quorvane::sessions
