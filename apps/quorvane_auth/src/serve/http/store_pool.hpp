#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::cli::serve {

/// Threads of their own for the answers that wait on the store, so that a
/// slow or locked store never holds the threads that answer /auth. Work
/// waits in a queue of bounded length; what does not fit is refused at
/// once, and the caller answers 503 instead of queueing without end.
class StorePool {
 public:
  /// Starts `threads` threads (at least one), or fails with the reason.
  [[nodiscard]] static std::expected<std::unique_ptr<StorePool>, std::string> start(std::size_t threads,
                                                                                    std::size_t queue_limit);

  /// Runs what is queued, then stops the threads and waits for them.
  ~StorePool();
  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  /// Queues `work` for a thread of the pool; false (and `work` dropped)
  /// when `queue_limit` pieces already wait beside one under way on each
  /// thread. Counted as queued and under way together, so that whether a
  /// thread has yet woken to take its piece decides nothing.
  [[nodiscard]] bool try_post(std::function<void()> work);

  /// The pieces of work queued or under way now.
  [[nodiscard]] std::size_t pending() const;

 private:
  StorePool(std::size_t threads, std::size_t queue_limit) noexcept : capacity_(threads + queue_limit) {}
  void run() noexcept;
  void stop() noexcept;

  std::size_t capacity_;  ///< the pieces queued and under way at most: a thread's each, and the queue
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvane::cli::serve
