/*
 * Checks that 16-byte draws from fill_random differ between calls, between threads and between a
 * process and its forked child, the places where copied or shared generator state would show up as
 * a repeat.
 */
#include "core/token_random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>

namespace quorvane::auth::detail {
namespace {

using Id = std::array<std::uint8_t, 16>;

Id draw() {
  Id id{};
  EXPECT_TRUE(fill_random(id));
  return id;
}

TEST(TokenRandomTest, DrawsDoNotRepeatAcrossRefillsAndThreads) {
  std::set<Id> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(draw()).second);
  Id other{};
  // The join comes before other is read, so the two threads never touch it at once.
  std::thread([&] { other = draw(); }).join();
  EXPECT_TRUE(seen.insert(other).second);
}

TEST(TokenRandomTest, AForkedChildDoesNotRepeatItsParent) {
  (void)draw();  // the parent's generator is keyed before the fork
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Id id = draw();
    const bool written = write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    // _exit ends the child at once, so it neither returns into the test runner nor runs exit
    // handlers inherited from the parent.
    _exit(written ? 0 : 1);
  }
  Id from_child{};
  ASSERT_EQ(read(pipe_ends[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_NE(draw(), from_child);
}

}  // namespace
}  // namespace quorvane::auth::detail
