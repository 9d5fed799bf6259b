#include "runtime.hpp"

#include <exception>
#include <string>
#include <thread>

#include "fatal.hpp"

namespace quorvane::cli {

namespace {

std::size_t logical_processors() noexcept {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;  // 0 means the count is unknown
}

}  // namespace

Runtime::Runtime() try : worker_count_(logical_processors()), pool_(worker_count_) {
} catch (const std::exception& error) {
  // The pool throws when a thread cannot be started.
  quorvane::auth::fatal(std::string("Failed building the Runtime: ") + error.what());
}

Runtime::~Runtime() {
  pool_.stop();
  pool_.join();
}

}  // namespace quorvane::cli
