#include "worker_threads.hpp"

#include <sched.h>

#include <exception>
#include <string>

#include "fatal.hpp"

namespace quorvane::cli {

namespace {

// The logical processors this process may run on: those of its affinity
// mask, as taskset, cpusets and systemd's CPUAffinity= leave it, since
// workers beyond them only take turns on the same processors.
std::size_t logical_processors() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;  // 0 means the count is unknown
}

}  // namespace

// The pool is built without threads of its own and each worker joins it
// here. Had the pool started them, a thread that fails to start after
// others have (RLIMIT_NPROC, a cgroup's pid limit, no address space for a
// stack) would make its constructor wait for those others, which nothing
// tells to stop: the run would hang instead of ending.
Runtime::Runtime() : worker_count_(logical_processors()), pool_(0) {
  try {
    workers_.reserve(worker_count_);
    for (std::size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { pool_.attach(); });
  } catch (const std::exception& error) {
    stop_workers();
    quorvane::auth::fatal(std::string("Failed building the Runtime: ") + error.what());
  }
}

Runtime::~Runtime() { stop_workers(); }

void Runtime::stop_workers() noexcept {
  pool_.stop();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

}  // namespace quorvane::cli
