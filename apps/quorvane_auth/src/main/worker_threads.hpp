#pragma once

#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace quorvane::cli {

/// The program's worker threads, one per logical processor it may run on,
/// started before the main task and stopped after it. The main task itself
/// runs on the calling thread; parallel work is posted to `executor()`, as
/// `benchmark` does with its runs of cycles when given more than one thread,
/// and `serve` with its connections.
class Runtime {
 public:
  /// Starts the workers. A pool that cannot start all of them is a fatal
  /// stop, made at once (after stopping the workers that did start).
  Runtime();
  /// Stops the workers and waits for them.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `task` to completion on the calling thread and returns its result.
  template <typename Task>
  decltype(auto) block_on(Task&& task) const {
    return std::forward<Task>(task)();
  }

  [[nodiscard]] boost::asio::thread_pool::executor_type executor() noexcept { return pool_.get_executor(); }
  [[nodiscard]] std::size_t worker_count() const noexcept { return worker_count_; }

 private:
  void stop_workers() noexcept;

  std::size_t worker_count_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> workers_;
};

}  // namespace quorvane::cli
