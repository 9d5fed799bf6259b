/*
 * Runs queued work on a fixed set of threads. try_post adds a piece and wakes a thread waiting in
 * run(), which takes pieces from the front and runs them without the lock. mutex_ guards queue_,
 * running_ and stopping_; once stop() has set stopping_, new work is refused and each thread
 * leaves when it finds the queue empty.
 */
#include "http/store_pool.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "serve/server_log.hpp"

namespace quorvane::cli::serve {

std::expected<std::unique_ptr<StorePool>, std::string> StorePool::start(std::size_t threads, std::size_t queue_limit) {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  std::unique_ptr<StorePool> pool(new StorePool(count, queue_limit));
  try {
    pool->threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) pool->threads_.emplace_back([raw = pool.get()] { raw->run(); });
  } catch (const std::exception& error) {
    // The threads that did start are stopped by the destructor.
    return std::unexpected(std::string("Cannot start the store's threads: ") + error.what());
  }
  return pool;
}

StorePool::~StorePool() { stop(); }

void StorePool::stop() noexcept {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

bool StorePool::try_post(std::function<void()> work) {
  {
    const std::scoped_lock lock(mutex_);
    // With 2 threads and a queue_limit of 3, capacity_ is 5: a sixth piece is refused until one of
    // the five has finished.
    if (stopping_ || queue_.size() + running_ >= capacity_) return false;
    queue_.push_back(std::move(work));
  }
  changed_.notify_one();
  return true;
}

std::size_t StorePool::pending() const {
  const std::scoped_lock lock(mutex_);
  return queue_.size() + running_;
}

void StorePool::run() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // What was queued before the stop is still run: each piece holds a
    // connection that waits for its answer.
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      work();
    } catch (const std::exception& error) {
      log_line(std::string("Error: a store call failed: ") + error.what());
    } catch (...) {
      log_line("Error: a store call failed");
    }
    // Destroys what the piece captured while the lock is free: a destructor that called try_post
    // or pending under it would deadlock, as the mutex is not recursive.
    work = nullptr;
    lock.lock();
    --running_;
  }
}

}  // namespace quorvane::cli::serve
