/*
 * Fills buffers from the kernel's random source, turns bytes into hex, and wipes the old buffer of
 * a secret text when it outgrows it.
 */
#include "quorvane_auth/secret.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "text/hex.hpp"

namespace quorvane::auth {

bool draw_random_bytes(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    const ssize_t got = getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A call may deliver fewer bytes than asked for, so the loop goes on with the unfilled rest.
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

void append_hex(std::string& text, std::span<const std::uint8_t> bytes) {
  const std::size_t at = text.size();
  text.resize(at + 2 * bytes.size());
  detail::write_hex(bytes, text.data() + at);
}

void wipe(void* memory, std::size_t size) noexcept { sodium_memzero(memory, size); }

void SecretText::append(std::string_view more) {
  if (text_.size() + more.size() > text_.capacity()) {
    std::string larger;
    larger.reserve(std::max(text_.size() + more.size(), 2 * text_.capacity()));
    larger = text_;
    // Left to grow by itself, the string would free its old buffer with the secret still in it;
    // hence the copy first, then the wipe.
    wipe_text();
    text_ = std::move(larger);
  }
  text_.append(more);
}

void SecretText::wipe_text() noexcept {
  // The whole buffer, not only the part in use: a shorter text may have
  // followed a longer one.
  text_.resize(text_.capacity());
  wipe(text_.data(), text_.size());
  text_.clear();
}

}  // namespace quorvane::auth
