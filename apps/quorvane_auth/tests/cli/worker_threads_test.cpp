#include "worker_threads.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace quorvane::cli::testing {
namespace {

// A server pinned to one processor (taskset, a cpuset, CPUAffinity=) gets
// one worker, not one per processor of the machine taking turns on it.
TEST(RuntimeTest, StartsOneWorkerPerProcessorItMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  {
    const Runtime runtime;
    EXPECT_EQ(runtime.worker_count(), 1U);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  const Runtime runtime;
  EXPECT_EQ(runtime.worker_count(), static_cast<std::size_t>(CPU_COUNT(&before)));
}

}  // namespace
}  // namespace quorvane::cli::testing
