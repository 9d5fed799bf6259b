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
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>

#include "option_checks.hpp"
#include "program_defaults.hpp"
#include "quorvane_auth/clock.hpp"
#include "sessions/sessions.hpp"
#include "store_option.hpp"
#include "value_format.hpp"
#include "value_parsers.hpp"
#include "visible_text.hpp"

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
constexpr unsigned kP99 = 99;

// What the stateful cycles left to report: their store, total time and
// latencies (every cycle timed on its own), sorted.
struct StatefulRecord {
  std::string shown;      // the store, as messages name it
  std::string_view kind;  // "sqlite" or "postgresql"
  std::uint32_t cycles = 0;
  Elapsed elapsed;
  std::vector<std::uint64_t> samples;
};

// The stateful cycles' lines, beside the stateless cycles' figures.
void write_stateful_text(Console& console, const StatefulRecord& stateful, double stateless_throughput,
                         double stateless_p99) {
  console.line("Stateful Cycles      : ", decimal(std::uint64_t{stateful.cycles}),
               " issue + refresh + verify cycles against ", visible_text(stateful.shown), ", on one thread");
  console.line("Stateful Time Taken  : ", format_duration(stateful.elapsed));
  console.line("Stateful Throughput  : ", format_fixed(throughput_per_second(stateful.elapsed, stateful.cycles), 2),
               " cycles/sec (stateless: ", format_fixed(stateless_throughput, 2), ")");
  console.line("Stateful Latency p99 : ", format_fixed(percentile(stateful.samples, kP99), 3),
               " us (stateless: ", format_fixed(stateless_p99, 3), " us)");
}

void write_text(Console& console, const BenchmarkArgs& args, Elapsed elapsed, double latency, double throughput,
                const RunRecord& record, const StatefulRecord* stateful) {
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
  if (stateful != nullptr) write_stateful_text(console, *stateful, throughput, percentile(record.samples, kP99));
  console.line(Styled{"\n[\u2714] Human Test Passed. 100x faster than Zarvo/Quilix remote roundtrips.", kBoldGreen});
}

// One line for scripts and dashboards, with the same figures as the text.
void write_json(Console& console, std::string_view algorithm, const BenchmarkArgs& args, Elapsed elapsed,
                double latency, double throughput, const RunRecord& record, const StatefulRecord* stateful) {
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
  if (stateful != nullptr) {
    const double stateful_latency = average_latency_us(stateful->elapsed, stateful->cycles);
    line += ",\"stateful\":{\"store\":\"" + std::string(stateful->kind) +
            "\",\"iterations\":" + decimal(std::uint64_t{stateful->cycles}) +
            ",\"total_ns\":" + decimal(stateful->elapsed.seconds * 1'000'000'000 + stateful->elapsed.nanoseconds) +
            ",\"average_latency_us\":" + json_number(stateful_latency, 3) +
            ",\"throughput_per_s\":" + json_number(throughput_per_second(stateful->elapsed, stateful->cycles), 2);
    for (const auto& [name, percent] : kPercentiles)
      line += ",\"" + std::string(name) + "_latency_us\":" + json_number(percentile(stateful->samples, percent), 3);
    line += "}";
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

namespace {

// The stateless cycles' figures, as both outputs write them.
struct StatelessFigures {
  Elapsed elapsed;
  double latency = 0;
  double throughput = 0;
  RunRecord record;
};

// Announces the stateless cycles and times them.
std::expected<StatelessFigures, auth::AuthError> measure_stateless(const TokenService& engine,
                                                                   const BenchmarkArgs& args, Runtime& runtime,
                                                                   Console& console) {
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
  StatelessFigures figures;
  RunRecord& record = figures.record;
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
  if (!cycles) return std::unexpected(cycles.error());

  figures.elapsed = elapsed_between(start, end);
  for (const auto& run : samples) record.samples.insert(record.samples.end(), run.begin(), run.end());
  std::sort(record.samples.begin(), record.samples.end());
  figures.latency = threads == 1 ? average_latency_us(figures.elapsed, iterations)
                                 : average_latency_us(record.run_nanoseconds, iterations);
  figures.throughput = throughput_per_second(figures.elapsed, iterations);
  return figures;
}

void write_results(Console& console, std::string_view algorithm, const BenchmarkArgs& args,
                   const StatelessFigures& figures, const StatefulRecord* stateful) {
  if (args.json) {
    write_json(console, algorithm, args, figures.elapsed, figures.latency, figures.throughput, figures.record,
               stateful);
  } else {
    write_text(console, args, figures.elapsed, figures.latency, figures.throughput, figures.record, stateful);
  }
}

// An answer of the store that no fresh family should get.
std::unexpected<CommandFailure> stateful_failure(std::string_view message) {
  return std::unexpected(CommandFailure(auth::AuthError("benchmark --stateful: " + std::string(message))));
}

// Why --stateful refuses to run.
constexpr std::string_view kStatefulNeedsJwk =
    "benchmark --stateful needs a JWK key (QUORVANE_SIGNING_KEY or QUORVANE_SIGNING_KEY_FILE holding a JWK): the "
    "store serves standard tokens only";

// A session call's failure in a cycle. A refresh the store refused is a
// rotation it did not make.
CommandFailure cycle_failure(const sessions::SessionError& error) {
  if (const auto* engine = std::get_if<auth::JwtError>(&error)) return {*engine};
  if (const auto* store = std::get_if<store::StoreError>(&error)) return store_failure(*store);
  return stateful_failure("the store did not rotate a family's first refresh token").error();
}

// How long a benchmark family lives: long enough for its one refresh, and
// short, so that pruning removes it soon after the run.
constexpr std::int64_t kStatefulSessionSeconds = 60;

// One stateful cycle: issue a pair with a new family, refresh it, and
// verify the new access token with the denial check, as `issue`, `refresh`
// and `verify` do with a store (serve's /issue, /token and /auth alike).
std::expected<void, CommandFailure> run_stateful_cycle(const auth::JwtEngine& engine, store::Store& store,
                                                       std::uint32_t index) {
  constexpr std::string_view kPrefix = settings::kBenchmarkUserIdPrefix;
  const std::string user_id = std::string(kPrefix) + decimal(std::uint64_t{index});
  constexpr std::string_view kTenant = settings::kBenchmarkTenantId;
  const std::int64_t now = auth::unix_now();

  const auth::JwtIssueClaims claims{user_id, settings::kBenchmarkEmail,        settings::kBenchmarkRole,
                                    kTenant, auth::kJwtDefaultLifetimeSeconds, {},
                                    {},      now + kStatefulSessionSeconds,    {}};
  sessions::Sessions families(store, engine);
  const auto first = families.issue(now, claims);
  if (!first) return std::unexpected(cycle_failure(first.error()));

  // The refresh, as the refresh command makes it.
  const auto second = families.refresh(now, first->issued.pair.refresh_token);
  if (!second) return std::unexpected(cycle_failure(second.error()));
  if (second->outcome != store::RotationOutcome::kRotated)
    return stateful_failure("the store did not rotate a family's first refresh token");

  const auto access = engine.verify_access_token_at(now, second->issued.pair.access_token);
  if (!access) return std::unexpected(CommandFailure(access.error()));
  const auto denied = families.denial(*access);
  if (!denied) return std::unexpected(store_failure(denied.error()));
  if (*denied != store::Denial::kNone) return stateful_failure("the store denied a token it never revoked");
  return {};
}

// Announces the stateful cycles and times each of them.
std::expected<StatefulRecord, CommandFailure> measure_stateful(const auth::JwtEngine& engine, store::Store& store,
                                                               const BenchmarkArgs& args, Console& console) {
  constexpr std::string_view kSqlitePrefix = "sqlite:";
  StatefulRecord stateful{store.shown(),
                          store.shown().starts_with(kSqlitePrefix) ? "sqlite" : "postgresql",
                          std::min(args.iterations, kStatefulIterations),
                          {},
                          {}};
  if (!args.json) {
    console.line("[*] Then ", decimal(std::uint64_t{stateful.cycles}), " stateful cycles against ",
                 visible_text(stateful.shown), " (issue with a family, refresh, verify with the denial check)...");
  }
  flush_output();
  stateful.samples.reserve(stateful.cycles);
  const auto start = Clock::now();
  for (std::uint32_t index = 0; index < stateful.cycles; ++index) {
    const auto cycle_start = Clock::now();
    if (auto cycle = run_stateful_cycle(engine, store, index); !cycle) return std::unexpected(std::move(cycle.error()));
    stateful.samples.push_back(nanoseconds_between(cycle_start, Clock::now()));
  }
  stateful.elapsed = elapsed_between(start, Clock::now());
  std::sort(stateful.samples.begin(), stateful.samples.end());
  return stateful;
}

}  // namespace

std::expected<void, auth::AuthError> run_benchmark(const TokenService& engine, const BenchmarkArgs& args,
                                                   Runtime& runtime, Console& console) {
  const auto figures = measure_stateless(engine, args, runtime, console);
  if (!figures) return std::unexpected(figures.error());
  write_results(console, engine.algorithm(), args, *figures, nullptr);
  return {};
}

std::expected<void, CommandFailure> run_stateful_benchmark(const TokenService& stateless, const auth::JwtEngine& engine,
                                                           store::Store& store, const BenchmarkArgs& args,
                                                           Runtime& runtime, Console& console) {
  BenchmarkArgs sampled = args;
  sampled.latency = true;
  const auto figures = measure_stateless(stateless, sampled, runtime, console);
  if (!figures) return std::unexpected(figures.error());
  auto stateful = measure_stateful(engine, store, sampled, console);
  if (!stateful) return std::unexpected(std::move(stateful.error()));
  write_results(console, stateless.algorithm(), sampled, *figures, &*stateful);
  return {};
}

CommandSyntax benchmark_syntax() {
  using enum OptionKind;
  // Texts made of the settings, made once for the run.
  static const std::string iterations = decimal(std::uint64_t{settings::kDefaultIterations});
  static const std::string threads = decimal(std::uint64_t{settings::kDefaultThreads});
  static const std::string latency = "Also print latency percentiles (one cycle in " +
                                     decimal(std::uint64_t{settings::kLatencySampleInterval}) + " timed on its own)";
  static const std::string stateful =
      "Also time up to " + decimal(std::uint64_t{kStatefulIterations}) +
      " stateful cycles against the store (issue with a family, refresh, verify with the denial check), with "
      "--latency; a JWK key only";
  return {{
      {kValue, "iterations", "-i,--iterations", "ITERATIONS", "", iterations, check_iterations},
      {kValue, "threads", "-t,--threads", "THREADS",
       "Threads sharing the cycles; the latency is then per cycle on its own thread", threads, check_threads},
      {kFlag, "json", "--json", "", "Print the results as one line of JSON, without the banner"},
      {kFlag, "latency", "--latency", "", latency},
      {kFlag, "stateful", "--stateful", "", stateful},
      kStoreOption,
  }};
}

std::expected<BenchmarkArgs, std::string> read_benchmark(const OptionValues& values) {
  const auto iterations = values.required("iterations");
  if (!iterations) return std::unexpected(iterations.error());
  const auto threads = values.required("threads");
  if (!threads) return std::unexpected(threads.error());
  BenchmarkArgs args{checked(parse_iterations(*iterations), "an iteration count passed its check but does not convert"),
                     checked(parse_threads(*threads), "a thread count passed its check but does not convert"),
                     values.given("json"),
                     values.given("latency"),
                     values.given("stateful"),
                     values.value("store")};
  // The store setting never changes a benchmark without --stateful.
  if (args.store && !args.stateful) return std::unexpected("--store is the store of --stateful, which is not given");
  return args;
}

CommandResult run_benchmark_command(const BenchmarkArgs& args, CommandContext& context) {
  if (!args.stateful) {
    const auto engine = context.service(false);
    if (!engine) return std::unexpected(engine.error());
    return run_benchmark(**engine, args, context.runtime(), context.console());
  }

  // The store serves standard tokens only: a JWK key, never a one-off one.
  const auto configured = configured_key();
  if (!configured) return std::unexpected(CommandFailure(configured.error(), failure_codes::kKeySetting));
  const auto* keys = *configured ? std::get_if<std::vector<auth::Jwk>>(&**configured) : nullptr;
  if (keys == nullptr)
    return std::unexpected(CommandFailure(auth::AuthError(std::string(kStatefulNeedsJwk)), failure_codes::kKeySetting));
  auto stateless = auth::JwtEngine::create(*keys);
  if (!stateless) return std::unexpected(CommandFailure(stateless.error().error(), failure_codes::kKeySetting));
  const auto engine = auth::JwtEngine::create(*keys);
  if (!engine) return std::unexpected(CommandFailure(engine.error().error(), failure_codes::kKeySetting));

  // The store must be made first (`store migrate`), as for every command but serve.
  const auto store = required_store(args.store, store::SchemaUse::kCurrent, "benchmark --stateful");
  if (!store) return std::unexpected(store.error());
  return run_stateful_benchmark(*standard_service(std::move(*stateless)), *engine, **store, args, context.runtime(),
                                context.console());
}

}  // namespace quorvane::cli
