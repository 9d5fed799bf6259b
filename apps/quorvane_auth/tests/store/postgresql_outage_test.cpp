// PostgreSQL going away under a store and coming back.

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_harness.hpp"

namespace quorvane::store::testing {
namespace {

TEST(PostgresqlOutageTest, CallsFailUnavailableThenRecover) {
  const Place place(Backend::kPostgresql);
  auto store = open_or_fail(place.location());
  ASSERT_NE(store, nullptr);
  const std::string id = new_family_id();
  ASSERT_TRUE(store->start_family(FamilyStart{id, "", "alice", "", 100, 1000, "r0"}).has_value());
  // Several connections in the pool, all of which the outage breaks.
  {
    constexpr int kThreads = 6;
    std::barrier start_line(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start_line.arrive_and_wait();
        EXPECT_TRUE(store->version().has_value());
      });
    }
  }

  auto& server = cluster();
  ASSERT_TRUE(server.stop().has_value());
  struct Restart {
    quorvane::testing::TempPostgres& server;
    ~Restart() {
      if (!server.running()) (void)server.start();
    }
  } restart{server};

  auto version = store->version();
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().kind, StoreError::Kind::kUnavailable);
  EXPECT_EQ(version.error().message.rfind("the store " + store->shown() + ": ", 0), 0U) << version.error().message;
  EXPECT_EQ(version.error().message.find("quorvane-test@"), std::string::npos);
  auto rotated = store->rotate(Rotation{TokenIds{"r0", id, "", "alice", "", 100}, "r1", 200});
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error().kind, StoreError::Kind::kUnavailable);
  EXPECT_FALSE(Store::open(place.location(), SchemaUse::kCurrent).has_value());

  ASSERT_TRUE(server.start().has_value());
  for (int i = 0; i < 10; ++i) {
    auto back = store->version();
    EXPECT_TRUE(back.has_value()) << back.error().message;
  }
  EXPECT_EQ(
      store->rotate(Rotation{TokenIds{"r0", id, "", "alice", "", 100}, "r1", 200}).value_or(RotationOutcome::kRefused),
      RotationOutcome::kRotated);
}

}  // namespace
}  // namespace quorvane::store::testing
