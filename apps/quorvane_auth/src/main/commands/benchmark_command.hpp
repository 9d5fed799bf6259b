#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_context.hpp"
#include "command_engine.hpp"
#include "command_options.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "store.hpp"
#include "terminal/console.hpp"
#include "value_format.hpp"
#include "worker_threads.hpp"

namespace quorvane::cli {

/// `benchmark`: how many issue-and-verify cycles to time, on how many threads.
struct BenchmarkArgs {
  std::uint32_t iterations = 0;
  std::uint32_t threads = 1;
  bool json = false;     ///< the results as one line of JSON, without the banner
  bool latency = false;  ///< also the percentiles of sampled cycles' latencies
  bool stateful = false;  ///< also stateful cycles against the store (see run_stateful_benchmark)
  std::optional<std::string> store{};  ///< --store, in place of QUORVANE_STORE

  friend bool operator==(const BenchmarkArgs&, const BenchmarkArgs&) = default;
};

/// The options of `benchmark`, and their values read from a parsed command line.
[[nodiscard]] CommandSyntax benchmark_syntax();
[[nodiscard]] std::expected<BenchmarkArgs, std::string> read_benchmark(const OptionValues& values);

/// `benchmark` in the command table: run_benchmark with the engine of the key.
[[nodiscard]] CommandResult run_benchmark_command(const BenchmarkArgs& args, CommandContext& context);

/// Times `args.iterations` issue-and-verify cycles with fixed claims and
/// prints the count, total time, average latency and throughput, as text or
/// (with `args.json`) as one line of JSON. With one thread the cycles run one
/// after the other on the calling thread; with more, they are split into that
/// many runs of consecutive cycles on the runtime's workers, which share the
/// engine, and each run times itself. An engine error stops the run; no
/// results are written then.
[[nodiscard]] std::expected<void, auth::AuthError> run_benchmark(const TokenService& engine, const BenchmarkArgs& args,
                                                                 Runtime& runtime, Console& console);

/// How many stateful cycles `benchmark --stateful` times at most: each
/// commits to the store twice, a thousand times slower than a stateless one.
inline constexpr std::uint32_t kStatefulIterations = 1000;

/// As run_benchmark, with `args.latency` set, and then up to
/// kStatefulIterations (no more than `args.iterations`) stateful cycles on
/// the calling thread, each timed on its own, as the commands and serve make
/// them with a store: a pair issued with a new family (Store::start_family),
/// refreshed (Store::rotate, which must rotate it), and the new access token
/// verified with the denial check (Store::denial, which must deny nothing).
/// Their throughput and percentiles are written beside the stateless
/// cycles'. The families expire a minute after they start, for `store prune`
/// to remove. A failure of the engine or the store stops the run; no results
/// are written then.
[[nodiscard]] std::expected<void, CommandFailure> run_stateful_benchmark(const TokenService& stateless,
                                                                         const auth::JwtEngine& engine,
                                                                         store::Store& store, const BenchmarkArgs& args,
                                                                         Runtime& runtime, Console& console);

/// Microseconds per cycle: the whole microseconds of `elapsed` over `cycles`
/// (NaN or infinite when there were no cycles).
[[nodiscard]] double average_latency_us(Elapsed elapsed, std::uint32_t cycles) noexcept;

/// Microseconds per cycle when runs on several threads each timed their own
/// cycles: the sum of the runs' nanoseconds over the cycles. This is the time
/// one cycle takes on the thread that runs it, while the others run theirs.
[[nodiscard]] double average_latency_us(std::span<const std::uint64_t> run_nanoseconds, std::uint32_t cycles) noexcept;

/// Cycles per second over `elapsed` (NaN or infinite when it is zero).
[[nodiscard]] double throughput_per_second(Elapsed elapsed, std::uint32_t cycles) noexcept;

/// The nearest-rank percentile (0 < `percent` <= 100) of `sorted`, which is
/// in increasing order; NaN when it is empty.
[[nodiscard]] double percentile(std::span<const std::uint64_t> sorted, unsigned percent) noexcept;

}  // namespace quorvane::cli
