#pragma once

#include <cstdint>

namespace quorvane::cli {

/// Retired keys `keys rotate` keeps unless told otherwise, and the most it
/// may be told to keep. The rotation itself is the engine's
/// (auth::rotate_private_jwks).
inline constexpr std::uint32_t kDefaultRetiredKeys = 2;
inline constexpr std::uint32_t kMostRetiredKeys = 100;

}  // namespace quorvane::cli
