#pragma once

#include <cstdint>
#include <span>

namespace quorvane::auth::detail {

/// Fills `out` with random bytes from this thread's generator: a ChaCha20
/// stream keyed once per thread (and again in a forked child) from
/// getrandom(2). False only when the kernel gives no random bytes to key it.
/// For values that must not repeat or be guessed, such as token ids; keys
/// come straight from getrandom(2) instead.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out) noexcept;

}  // namespace quorvane::auth::detail
