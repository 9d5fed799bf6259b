#include "core/token_random.hpp"

#include "quorvane_auth/secret.hpp"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace quorvane::auth::detail {

namespace {

// A getrandom(2) call costs more than all the hashing of a token pair, so the
// kernel keys a user-space generator once per thread instead. The stream is
// libsodium's keyed ChaCha20 (randombytes_buf_deterministic), with the fast
// key erasure of D. J. Bernstein: each refill of the buffer begins with the
// next key, which replaces the current one at once, and bytes handed out are
// wiped from the buffer, so that nothing in memory tells earlier outputs.
constexpr std::size_t kKeySize = randombytes_SEEDBYTES;
constexpr std::size_t kBufferSize = 768;

// A forked child would repeat its parent's stream: each fork moves this on,
// and a thread's generator rekeys when it sees it move.
std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

const bool kForkHandlerInstalled = [] { return pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0; }();

class Generator {
 public:
  bool fill(std::span<std::uint8_t> out) noexcept {
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (!keyed_ || generation != generation_) {
      if (!draw_random_bytes(*key_)) return false;
      keyed_ = true;
      generation_ = generation;
      used_ = kBufferSize;
    }
    while (!out.empty()) {
      if (used_ == kBufferSize) refill();
      const std::size_t taken = std::min(out.size(), kBufferSize - used_);
      std::copy_n(buffer_->begin() + static_cast<std::ptrdiff_t>(used_), taken, out.begin());
      wipe(buffer_->data() + used_, taken);
      used_ += taken;
      out = out.subspan(taken);
    }
    return true;
  }

 private:
  void refill() noexcept {
    randombytes_buf_deterministic(buffer_->data(), kBufferSize, key_->data());
    std::copy_n(buffer_->begin(), kKeySize, key_->begin());
    wipe(buffer_->data(), kKeySize);
    used_ = kKeySize;
  }

  SecretBytes<kKeySize> key_;
  SecretBytes<kBufferSize> buffer_;
  std::size_t used_ = kBufferSize;
  std::uint64_t generation_ = 0;
  bool keyed_ = false;
};

}  // namespace

bool fill_random(std::span<std::uint8_t> out) noexcept {
  (void)kForkHandlerInstalled;
  thread_local Generator generator;
  return generator.fill(out);
}

}  // namespace quorvane::auth::detail
