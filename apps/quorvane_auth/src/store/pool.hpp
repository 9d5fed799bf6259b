#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::store::sql {

/// At most `limit` connections, made when needed and kept when idle; a
/// thread that finds none idle and no room waits for one.
template <typename Connection>
class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pool(std::size_t limit) : limit_(limit) {}

  /// An idle connection, or none: then the caller makes one, in the room it
  /// holds now. Nothing at all (and no room held) when neither came by `deadline`.
  std::optional<std::unique_ptr<Connection>> take(Clock::time_point deadline = Clock::time_point::max()) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !idle_.empty() || open_ < limit_; };
    if (deadline == Clock::time_point::max()) {
      freed_.wait(lock, ready);
    } else if (!freed_.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
    ++open_;
    return nullptr;
  }

  /// An idle connection (`*kept` set, when given), or else one that `make` makes in the
  /// room taken, whose failure gives that room back; `make` returns an
  /// expected of a std::unique_ptr<Connection>. When neither came by
  /// `deadline`, the error that `late` returns.
  template <typename Make, typename Late>
  auto take_or_make(Make&& make, Clock::time_point deadline, Late&& late, bool* kept = nullptr) -> decltype(make()) {
    std::optional<std::unique_ptr<Connection>> taken = take(deadline);
    if (!taken) return std::unexpected(late());
    std::unique_ptr<Connection> connection = std::move(*taken);
    if (kept != nullptr) *kept = connection != nullptr;
    if (connection) return connection;
    auto made = make();
    if (!made) give_back(nullptr);
    return made;
  }

  /// As above, waiting as long as it takes.
  template <typename Make>
  auto take_or_make(Make&& make, bool* kept = nullptr) -> decltype(make()) {
    using Error = typename decltype(make())::error_type;
    return take_or_make(std::forward<Make>(make), Clock::time_point::max(), [] { return Error{}; }, kept);
  }

  /// Back to the idle ones; none (a connection dropped or never made) frees its room.
  void give_back(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      if (connection) {
        idle_.push_back(std::move(connection));
      } else {
        --open_;
      }
    }
    freed_.notify_one();
  }

  /// Drops the idle connections (after one broke, they most likely did too).
  void drop_idle() {
    std::vector<std::unique_ptr<Connection>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(idle_);
      open_ -= dropped.size();
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  std::size_t limit_;
};

}  // namespace quorvane::store::sql
