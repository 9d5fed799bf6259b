#pragma once

#include <cstdint>

namespace quorvane::auth {

/// The current time in whole seconds since 1970-01-01T00:00:00 UTC.
/// A clock set before then is a fatal error.
[[nodiscard]] std::int64_t unix_now() noexcept;

}  // namespace quorvane::auth
