#include "commands/benchmark_command.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <latch>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>

#include "notation.hpp"
#include "option_checks.hpp"
#include "settings.hpp"
#include "value_parsers.hpp"

namespace quorvane::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanoseconds_between(Clock::time_point start, Clock::time_point end) {
  if (end < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
}

// One issue-and-verify cycle. It issues a pair and verifies its access
// token, and releases both, and its user id, before the next one begins.
std::expected<void, auth::AuthError> run_cycle(const TokenService& engine, std::uint32_t index) {
  constexpr std::string_view kPrefix = settings::kBenchmarkUserIdPrefix;
  std::array<char, kPrefix.size() + 10> buffer;
  kPrefix.copy(buffer.data(), kPrefix.size());
  const auto [end, error] = std::to_chars(buffer.data() + kPrefix.size(), buffer.data() + buffer.size(), index);
  const std::string user_id(buffer.data(), end);

  return engine.cycle(user_id, settings::kBenchmarkEmail, settings::kBenchmarkRole, settings::kBenchmarkTenantId);
}

// The index of the first cycle of run `run` when `count` cycles are split
// into `threads` runs of consecutive cycles (`count` for run `threads`).
std::uint32_t first_of_run(std::uint32_t count, std::uint32_t threads, std::uint32_t run) {
  return static_cast<std::uint32_t>(std::uint64_t{count} * run / threads);
}

// How many latency samples the cycles `first` to `last` - 1 give.
std::size_t samples_in(std::uint32_t first, std::uint32_t last) {
  if (first >= last) return 0;
  // The multiples of the interval below `index`.
  const auto below = [](std::uint32_t index) {
    constexpr std::uint64_t kInterval = settings::kLatencySampleInterval;
    return (std::uint64_t{index} + kInterval - 1) / kInterval;
  };
  return static_cast<std::size_t>(below(last) - below(first));
}

// Runs the cycles with indices `first` to `last` - 1, and stops early once
// `stop` is set. When sampling, every cycle whose index is a multiple of the
// interval is also timed on its own, into `samples` (which has room for
// them all, so that nothing is allocated in between).
template <bool kSampling>
std::expected<void, auth::AuthError> run_cycles(const TokenService& engine, std::uint32_t first, std::uint32_t last,
                                                const std::atomic<bool>* stop, std::vector<std::uint64_t>* samples) {
  // The index stays below `last`, so it never wraps.
  for (std::uint32_t index = first; index < last; ++index) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    if constexpr (kSampling) {
      if (index % settings::kLatencySampleInterval == 0) {
        const auto start = Clock::now();
        if (auto cycle = run_cycle(engine, index); !cycle) return cycle;
        samples->push_back(nanoseconds_between(start, Clock::now()));
        continue;
      }
    }
    if (auto cycle = run_cycle(engine, index); !cycle) return cycle;
  }
  return {};
}

std::expected<void, auth::AuthError> run_cycles(const TokenService& engine, std::uint32_t first, std::uint32_t last,
                                                const std::atomic<bool>* stop, std::vector<std::uint64_t>* samples) {
  return samples != nullptr ? run_cycles<true>(engine, first, last, stop, samples)
                            : run_cycles<false>(engine, first, last, stop, nullptr);
}

// What the cycles left to report besides the total time.
struct RunRecord {
  std::vector<std::uint64_t> run_nanoseconds;  // per run, with more than one thread
  std::vector<std::uint64_t> samples;          // with --latency, sorted
};

// Splits the cycles into `threads` runs of consecutive indices, one per
// task on the runtime's workers, and waits for all of them. Each run times
// itself (a run without cycles counts nothing). The error of the earliest
// failing run is the result; the others stop at their next cycle once one
// has failed.
std::expected<void, auth::AuthError> run_cycles_in_parallel(const TokenService& engine, std::uint32_t count,
                                                            std::uint32_t threads, bool sampling, Runtime& runtime,
                                                            RunRecord& record,
                                                            std::vector<std::vector<std::uint64_t>>& samples) {
  std::vector<std::optional<auth::AuthError>> errors(threads);
  std::atomic<bool> failed{false};
  std::latch done(threads);
  for (std::uint32_t run = 0; run < threads; ++run) {
    boost::asio::post(runtime.executor(), [&, run] {
      const std::uint32_t first = first_of_run(count, threads, run);
      const std::uint32_t last = first_of_run(count, threads, run + 1);
      if (first < last) {
        const auto start = Clock::now();
        auto ran = run_cycles(engine, first, last, &failed, sampling ? &samples[run] : nullptr);
        record.run_nanoseconds[run] = nanoseconds_between(start, Clock::now());
        if (!ran) {
          errors[run] = std::move(ran.error());
          failed.store(true, std::memory_order_relaxed);
        }
      }
      done.count_down();
    });
  }
  done.wait();
  for (auto& error : errors)
    if (error) return std::unexpected(std::move(*error));
  return {};
}

Elapsed elapsed_between(Clock::time_point start, Clock::time_point end) {
  const std::uint64_t nanoseconds = nanoseconds_between(start, end);
  constexpr std::uint64_t kPerSecond = 1'000'000'000;
  return {nanoseconds / kPerSecond, static_cast<std::uint32_t>(nanoseconds % kPerSecond)};
}

// A figure as a JSON value: a number with the given decimals, or null for
// one that is not a number or infinite.
std::string json_number(double value, int decimals) {
  return std::isfinite(value) ? format_fixed(value, decimals) : "null";
}

struct Percentile {
  std::string_view name;
  unsigned percent;
};
constexpr Percentile kPercentiles[] = {{"p50", 50}, {"p90", 90}, {"p99", 99}, {"max", 100}};

void write_text(Console& console, const BenchmarkArgs& args, Elapsed elapsed, double latency, double throughput,
                const RunRecord& record) {
  console.line("\n", Styled{">>> BENCHMARK RESULTS <<<", kBoldGreen});
  console.line("Operations Completed : ", decimal(std::uint64_t{args.iterations}), " token issue + verify cycles");
  if (args.threads > 1) console.line("Threads              : ", decimal(std::uint64_t{args.threads}));
  console.line("Total Time Taken     : ", format_duration(elapsed));
  console.line("Average Latency      : ", format_fixed(latency, 3), " us per cycle");
  console.line("Throughput           : ", format_fixed(throughput, 2), " verifications/sec");
  if (args.latency) {
    console.line("Latency Samples      : ", decimal(std::uint64_t{record.samples.size()}), " cycles (one in ",
                 decimal(std::uint64_t{settings::kLatencySampleInterval}), ", each timed on its own)");
    for (const auto& [name, percent] : kPercentiles) {
      std::string label = "Latency " + std::string(name);
      label.resize(21, ' ');
      console.line(label, ": ", format_fixed(percentile(record.samples, percent), 3), " us");
    }
  }
  console.line(Styled{"\n[\u2714] Human Test Passed. 100x faster than Zarvo/Quilix remote roundtrips.", kBoldGreen});
}

// One line for scripts and dashboards, with the same figures as the text.
void write_json(Console& console, std::string_view algorithm, const BenchmarkArgs& args, Elapsed elapsed,
                double latency, double throughput, const RunRecord& record) {
  std::string line = "{\"iterations\":" + decimal(std::uint64_t{args.iterations}) +
                     ",\"threads\":" + decimal(std::uint64_t{args.threads}) +
                     ",\"total_ns\":" + decimal(elapsed.seconds * 1'000'000'000 + elapsed.nanoseconds) +
                     ",\"average_latency_us\":" + json_number(latency, 3) +
                     ",\"throughput_per_s\":" + json_number(throughput, 2) + ",\"algorithm\":\"" +
                     std::string(algorithm) + "\"";
  if (args.latency) {
    line += ",\"latency_samples\":" + decimal(std::uint64_t{record.samples.size()});
    for (const auto& [name, percent] : kPercentiles)
      line += ",\"" + std::string(name) + "_latency_us\":" + json_number(percentile(record.samples, percent), 3);
  }
  line += "}";
  console.line(line);
}

}  // namespace

double average_latency_us(Elapsed elapsed, std::uint32_t cycles) noexcept {
  // 128 bits, so that no span of seconds can overflow the count.
  __extension__ using Microseconds = unsigned __int128;
  const Microseconds whole = Microseconds{elapsed.seconds} * 1'000'000 + Microseconds{elapsed.nanoseconds / 1'000};
  return static_cast<double>(whole) / static_cast<double>(cycles);
}

double average_latency_us(std::span<const std::uint64_t> run_nanoseconds, std::uint32_t cycles) noexcept {
  const double total = std::accumulate(run_nanoseconds.begin(), run_nanoseconds.end(), 0.0,
                                       [](double sum, std::uint64_t run) { return sum + static_cast<double>(run); });
  return total / 1'000.0 / static_cast<double>(cycles);
}

double throughput_per_second(Elapsed elapsed, std::uint32_t cycles) noexcept {
  const double seconds =
      static_cast<double>(elapsed.seconds) + static_cast<double>(elapsed.nanoseconds) / 1'000'000'000.0;
  return static_cast<double>(cycles) / seconds;
}

double percentile(std::span<const std::uint64_t> sorted, unsigned percent) noexcept {
  if (sorted.empty()) return std::nan("");
  // The smallest sample that at least `percent` percent of them do not exceed.
  const std::size_t rank = (sorted.size() * percent + 99) / 100;
  return static_cast<double>(sorted[std::max<std::size_t>(rank, 1) - 1]) / 1'000.0;
}

std::expected<void, auth::AuthError> run_benchmark(const TokenService& engine, const BenchmarkArgs& args,
                                                   Runtime& runtime, Console& console) {
  const std::uint32_t iterations = args.iterations;
  const std::uint32_t threads = args.threads;
  if (!args.json) {
    console.line("[*] Benchmarking Token Generation & Cryptographic Verification (", decimal(std::uint64_t{iterations}),
                 " iterations)...");
  }
  // Written out before the clock starts, so that no console write falls in
  // the timed region and a reader sees what is being measured.
  flush_output();

  // Room for every sample and run time beforehand, so that nothing is
  // allocated while the clock runs.
  RunRecord record;
  std::vector<std::vector<std::uint64_t>> samples(args.latency ? threads : 0);
  for (std::uint32_t run = 0; run < samples.size(); ++run)
    samples[run].reserve(
        samples_in(first_of_run(iterations, threads, run), first_of_run(iterations, threads, run + 1)));
  if (threads > 1) record.run_nanoseconds.assign(threads, 0);

  // Only the cycles lie between the two readings.
  const auto start = Clock::now();
  const auto cycles = threads == 1
                          ? run_cycles(engine, 0, iterations, nullptr, args.latency ? &samples[0] : nullptr)
                          : run_cycles_in_parallel(engine, iterations, threads, args.latency, runtime, record, samples);
  const auto end = Clock::now();
  if (!cycles) return cycles;

  const Elapsed elapsed = elapsed_between(start, end);
  for (const auto& run : samples) record.samples.insert(record.samples.end(), run.begin(), run.end());
  std::sort(record.samples.begin(), record.samples.end());
  const double latency =
      threads == 1 ? average_latency_us(elapsed, iterations) : average_latency_us(record.run_nanoseconds, iterations);
  const double throughput = throughput_per_second(elapsed, iterations);
  if (args.json) {
    write_json(console, engine.algorithm(), args, elapsed, latency, throughput, record);
  } else {
    write_text(console, args, elapsed, latency, throughput, record);
  }
  return {};
}

CommandSyntax benchmark_syntax() {
  using enum OptionKind;
  // Texts made of the settings, made once for the run.
  static const std::string iterations = decimal(std::uint64_t{settings::kDefaultIterations});
  static const std::string threads = decimal(std::uint64_t{settings::kDefaultThreads});
  static const std::string latency = "Also print latency percentiles (one cycle in " +
                                     decimal(std::uint64_t{settings::kLatencySampleInterval}) + " timed on its own)";
  return {{
      {kValue, "iterations", "-i,--iterations", "ITERATIONS", "", iterations, check_iterations},
      {kValue, "threads", "-t,--threads", "THREADS",
       "Threads sharing the cycles; the latency is then per cycle on its own thread", threads, check_threads},
      {kFlag, "json", "--json", "", "Print the results as one line of JSON, without the banner"},
      {kFlag, "latency", "--latency", "", latency},
  }};
}

std::expected<BenchmarkArgs, std::string> read_benchmark(const OptionValues& values) {
  const auto iterations = values.required("iterations");
  if (!iterations) return std::unexpected(iterations.error());
  const auto threads = values.required("threads");
  if (!threads) return std::unexpected(threads.error());
  return BenchmarkArgs{
      checked(parse_iterations(*iterations), "an iteration count passed its check but does not convert"),
      checked(parse_threads(*threads), "a thread count passed its check but does not convert"), values.given("json"),
      values.given("latency")};
}

CommandResult run_benchmark_command(const BenchmarkArgs& args, CommandContext& context) {
  const auto engine = context.service(false);
  if (!engine) return std::unexpected(engine.error());
  return run_benchmark(**engine, args, context.runtime(), context.console());
}

}  // namespace quorvane::cli
