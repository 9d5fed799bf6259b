// PostgreSQL going away under a store and coming back, stuck behind a lock
// or frozen whole, and the test cluster's own cleaning up.

#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_harness.hpp"

namespace quorvane::store::testing {
namespace {

// A call that would wait on a lock someone else holds fails within the
// store's own limit, rather than keep the thread that made it (a request
// thread of serve) for as long as the holder likes.
TEST(PostgresqlOutageTest, ACallStuckBehindALockFailsUnavailable) {
  const Place place(Backend::kPostgresql);
  auto store = open_or_fail(place.location());
  ASSERT_NE(store, nullptr);
  const std::string id = new_family_id();
  ASSERT_TRUE(store->start_family(FamilyRecord{id, "", "alice", "", 100, 1000, "r0"}).has_value());

  struct Holder {
    PGconn* connection;
    ~Holder() { PQfinish(connection); }
  } holder{PQconnectdb(place.location().target.c_str())};
  ASSERT_EQ(PQstatus(holder.connection), CONNECTION_OK) << PQerrorMessage(holder.connection);
  const char* values[] = {id.c_str()};
  for (const char* statement : {"BEGIN", "SELECT id FROM quorvane_families WHERE id = $1 FOR UPDATE"}) {
    PGresult* result =
        PQexecParams(holder.connection, statement, statement[0] == 'S' ? 1 : 0, nullptr, values, nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQerrorMessage(holder.connection);
  }

  const auto stuck = store->rotate(Rotation{TokenIds{"r0", id, "", "alice", "", 100}, "r1", 200});
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().kind, StoreError::Kind::kUnavailable);

  PQclear(PQexec(holder.connection, "ROLLBACK"));
  EXPECT_EQ(
      store->rotate(Rotation{TokenIds{"r0", id, "", "alice", "", 100}, "r1", 200}).value_or(RotationOutcome::kRefused),
      RotationOutcome::kRotated);
}

// A server that answers nothing (stopped, a disk that hangs, a network cut
// off) enforces none of its own limits: the store's deadline on this side
// ends each call, whether it waits on a kept connection or on making one,
// and what the server gets once it runs again is a new connection.
TEST(PostgresqlOutageTest, ACallToAFrozenServerFailsUnavailableAtItsDeadline) {
  const Place place(Backend::kPostgresql);
  const StoreOptions quick{.call_deadline = std::chrono::seconds(1)};
  auto opened = Store::open(place.location(), SchemaUse::kMigrate, quick);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const std::unique_ptr<Store> store = std::move(*opened);
  ASSERT_TRUE(store->version().has_value());  // a connection kept idle

  auto& server = cluster();
  struct Thaw {
    quorvane::testing::TempPostgres& server;
    ~Thaw() { server.thaw(); }
  } thaw{server};
  const auto frozen = server.freeze();
  ASSERT_TRUE(frozen.has_value()) << frozen.error();
  // Without a deadline a call waits as long as the server stays frozen: this
  // resumes it in the end, and the call that then succeeds fails the test.
  std::mutex mutex;
  std::condition_variable_any woken;
  bool resumed_by_fallback = false;
  std::jthread fallback([&](const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    if (stop.stop_requested()) return;
    for (const pid_t pid : *frozen) ::kill(pid, SIGCONT);
    resumed_by_fallback = true;
  });

  const auto failure_of = [](const auto& result) {
    return result ? StoreError{StoreError::Kind::kSchema, "the call succeeded"} : result.error();
  };
  const std::string id = new_family_id();
  const std::vector<std::pair<const char*, std::function<StoreError()>>> calls = {
      {"a read on the connection kept", [&] { return failure_of(store->version()); }},
      {"a write, on a new connection",
       [&] { return failure_of(store->start_family(FamilyRecord{id, "", "alice", "", 100, 1000, "r0"})); }},
      {"opening the store", [&] { return failure_of(Store::open(place.location(), SchemaUse::kCurrent, quick)); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    const StoreError failed = call();
    EXPECT_EQ(failed.kind, StoreError::Kind::kUnavailable);
    EXPECT_EQ(failed.message, "the store " + store->shown() + ": no answer from the server within 1 s");
  }
  fallback.request_stop();
  fallback.join();
  EXPECT_FALSE(resumed_by_fallback) << "the calls waited until the server ran again";

  server.thaw();
  EXPECT_TRUE(store->version().has_value());
  ASSERT_TRUE(store->start_family(FamilyRecord{id, "", "alice", "", 100, 1000, "r0"}).has_value());
  EXPECT_EQ(
      store->rotate(Rotation{TokenIds{"r0", id, "", "alice", "", 100}, "r1", 200}).value_or(RotationOutcome::kRefused),
      RotationOutcome::kRotated);
}

TEST(PostgresqlOutageTest, CallsFailUnavailableThenRecover) {
  const Place place(Backend::kPostgresql);
  auto store = open_or_fail(place.location());
  ASSERT_NE(store, nullptr);
  const std::string id = new_family_id();
  ASSERT_TRUE(store->start_family(FamilyRecord{id, "", "alice", "", 100, 1000, "r0"}).has_value());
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

// A test killed outright (a timeout's SIGKILL) leaves no server running.
TEST(TempPostgresTest, TheWatchdogStopsTheClusterOfAKilledProcess) {
  // Frozen, the cluster would ignore pg_ctl's stop until its wait ran out.
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "running");
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(::pipe(pipe_ends.data()), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      auto made = quorvane::testing::TempPostgres::make();
      const std::string folder = made && (!frozen || (*made)->freeze()) ? (*made)->socket_folder() : std::string();
      [[maybe_unused]] const auto written = ::write(pipe_ends[1], folder.data(), folder.size());
      ::close(pipe_ends[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::array<char, 256> buffer{};
    const ssize_t got = ::read(pipe_ends[0], buffer.data(), buffer.size());
    ::close(pipe_ends[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_GT(got, 0);
    const std::string folder(buffer.data(), static_cast<std::size_t>(got));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the watchdog left " << folder;
  }
}

}  // namespace
}  // namespace quorvane::store::testing
