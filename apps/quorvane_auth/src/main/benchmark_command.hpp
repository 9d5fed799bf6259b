#pragma once

#include <cstdint>
#include <expected>

#include "quorvane_auth/auth_error.hpp"
#include "command_line.hpp"
#include "console.hpp"
#include "notation.hpp"
#include "runtime.hpp"
#include "token_service.hpp"

namespace quorvane::cli {

/// Times `args.iterations` issue-and-verify cycles with fixed claims and
/// prints the count, total time, average latency and throughput. With one
/// thread the cycles run one after the other on the calling thread; with
/// more, they are split into that many runs of consecutive cycles on the
/// runtime's workers, which share the engine. An engine error stops the run;
/// no results are written then.
[[nodiscard]] std::expected<void, auth::AuthError> run_benchmark(const TokenService& engine,
                                                                 const BenchmarkArgs& args, Runtime& runtime,
                                                                 Console& console);

/// Microseconds per cycle on each thread: the whole microseconds of
/// `elapsed`, times `threads`, over `cycles` (NaN or infinite when there
/// were no cycles).
[[nodiscard]] double average_latency_us(Elapsed elapsed, std::uint32_t cycles, std::uint32_t threads = 1) noexcept;

/// Cycles per second over `elapsed` (NaN or infinite when it is zero).
[[nodiscard]] double throughput_per_second(Elapsed elapsed, std::uint32_t cycles) noexcept;

}  // namespace quorvane::cli
