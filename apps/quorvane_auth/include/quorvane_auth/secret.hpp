#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvane::auth {

/// Fills `out` with random bytes straight from the kernel (getrandom(2)),
/// as keys want. False, with errno set, when the kernel gives none.
[[nodiscard]] bool draw_random_bytes(std::span<std::uint8_t> out) noexcept;

/// Appends `bytes` to `text` in lowercase hexadecimal, two digits per byte,
/// high nibble first. Reserve the room first where the text is secret: a
/// buffer left behind by growing is not wiped.
void append_hex(std::string& text, std::span<const std::uint8_t> bytes);

/// Zeroes `size` bytes at `memory` in a way the compiler cannot leave out.
void wipe(void* memory, std::size_t size) noexcept;

}  // namespace quorvane::auth
