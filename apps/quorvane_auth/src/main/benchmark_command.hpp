#pragma once

#include <cstdint>
#include <expected>

#include "auth_error.hpp"
#include "console.hpp"
#include "notation.hpp"
#include "token_engine.hpp"

namespace quorvane::cli {

/// Times `iterations` issue-and-verify cycles with fixed claims, one after
/// the other, and prints the count, total time, average latency and
/// throughput. The first engine error stops the run; no results are written
/// then.
[[nodiscard]] std::expected<void, auth::AuthError> run_benchmark(const auth::TokenEngine& engine,
                                                                 std::uint32_t iterations, Console& console);

/// Microseconds per cycle: the whole microseconds of `elapsed` over `cycles`
/// (NaN or infinite when there were no cycles).
[[nodiscard]] double average_latency_us(Elapsed elapsed, std::uint32_t cycles) noexcept;

/// Cycles per second over `elapsed` (NaN or infinite when it is zero).
[[nodiscard]] double throughput_per_second(Elapsed elapsed, std::uint32_t cycles) noexcept;

}  // namespace quorvane::cli
