// The benchmark command's output: its layout, and figures that agree with
// each other. Speed itself is never asserted.
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end.hpp"
#include "program_runner.hpp"

namespace quorvane::cli::testing {
namespace {

struct Report {
  std::string duration;  // as written
  std::uint64_t nanoseconds = 0;
  std::string latency;
  std::string throughput;
};

// Splits a plain benchmark output for `count` cycles on `threads` threads
// into its figures, after checking every other byte of it.
Report read_report(const std::string& out, std::uint32_t count, std::uint32_t threads = 1) {
  const std::string n = std::to_string(count);
  const std::string threads_line = threads == 1 ? "" : "Threads              : " + std::to_string(threads) + "\n";
  // clang-format off
  const std::regex layout(
      "\\[\\*\\] Benchmarking Token Generation & Cryptographic Verification \\(" + n + " iterations\\)\\.\\.\\.\n"
      "\n>>> BENCHMARK RESULTS <<<\n"
      "Operations Completed : " + n + " token issue \\+ verify cycles\n" + threads_line +
      "Total Time Taken     : (([0-9]+)(?:\\.([0-9]*[1-9]))?(s|ms|\u00B5s|ns))\n"
      "Average Latency      : (NaN|inf|[0-9]+\\.[0-9]{3}) us per cycle\n"
      "Throughput           : (NaN|inf|[0-9]+\\.[0-9]{2}) verifications/sec\n"
      "\n\\[\u2714\\] Human Test Passed\\. 100x faster than Zarvo/Quilix remote roundtrips\\.\n");
  // clang-format on
  EXPECT_TRUE(out.starts_with(kBannerPlain)) << out;
  std::smatch match;
  const std::string body = out.substr(std::min(out.size(), kBannerPlain.size()));
  if (!std::regex_match(body, match, layout)) {
    ADD_FAILURE() << "unexpected benchmark output:\n" << out;
    return {};
  }

  // The duration in nanoseconds, from its integer part, fraction and unit.
  const std::string unit = match[4];
  const int digits = unit == "s" ? 9 : unit == "ms" ? 6 : unit == "ns" ? 0 : 3;
  std::string fraction = match[3];
  EXPECT_LE(fraction.size(), static_cast<std::size_t>(digits));
  fraction.resize(static_cast<std::size_t>(digits), '0');
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  const std::uint64_t whole = std::stoull(match[2]);
  if (unit != "ns" && unit != "s") {
    EXPECT_GE(whole, 1u) << "a smaller unit would have been chosen";
  }
  if (unit != "s") {
    EXPECT_LT(whole, 1000u) << "a larger unit would have been chosen";
  }
  return {match[1], whole * scale + (fraction.empty() ? 0 : std::stoull(fraction)), match[5], match[6]};
}

TEST(BenchmarkEndToEndTest, NoCyclesStillReportsWithTheDivisionsByZeroSpelledOut) {
  const Outcome outcome = run_program({.args = {"benchmark", "-i", "0"}, .environment = {kTestKeySetting}});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_status, 0);
  const Report report = read_report(outcome.out, 0);
  // 0 cycles over the span: NaN below a whole microsecond, inf from one on;
  // the throughput is 0 unless the span is exactly zero.
  EXPECT_EQ(report.latency, report.nanoseconds < 1000 ? "NaN" : "inf");
  EXPECT_EQ(report.throughput, report.nanoseconds == 0 ? "NaN" : "0.00");
}

TEST(BenchmarkEndToEndTest, OneCycleReportsFiguresThatAgreeWithTheTotalTime) {
  const Outcome outcome = run_program({.args = {"benchmark", "--iterations", "1"}, .environment = {kTestKeySetting}});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_status, 0);
  const Report report = read_report(outcome.out, 1);
  ASSERT_GT(report.nanoseconds, 0u) << "one cycle takes time";
  // One cycle: the latency is the total in whole microseconds.
  EXPECT_EQ(report.latency, std::to_string(report.nanoseconds / 1000) + ".000");
  char throughput[64];
  std::snprintf(throughput, sizeof throughput, "%.2f", 1e9 / static_cast<double>(report.nanoseconds));
  EXPECT_EQ(report.throughput, throughput);
}

// With more than one thread each thread times its own share, so a cycle's
// latency can never exceed the whole run, however many threads share it
// (it once was the total times the threads: 1024 times the run for -t 1024).
// One thread keeps the total's whole microseconds over the cycles.
TEST(BenchmarkEndToEndTest, ThreadsAreReportedAndTheLatencyIsTheTimeOfOneCycleOnItsThread) {
  struct Case {
    std::uint32_t count;
    std::uint32_t threads;
  };
  for (const auto [count, threads] : {Case{7, 3}, Case{2, 5}, Case{1, 1024}, Case{5, 1}}) {
    SCOPED_TRACE(std::to_string(count) + " cycles on " + std::to_string(threads) + " threads");
    const Outcome outcome =
        run_program({.args = {"benchmark", "-i", std::to_string(count), "--threads", std::to_string(threads)},
                     .environment = {kTestKeySetting}});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit_status, 0);
    const Report report = read_report(outcome.out, count, threads);
    if (threads == 1) {
      char latency[64];
      std::snprintf(latency, sizeof latency, "%.3f",
                    static_cast<double>(report.nanoseconds / 1000) / static_cast<double>(count));
      EXPECT_EQ(report.latency, latency);
    } else {
      EXPECT_GT(std::stod(report.latency), 0.0);
      EXPECT_LE(std::stod(report.latency), static_cast<double>(report.nanoseconds) / 1000 + 0.0005);
    }
  }
}

// The figures of a --json line, after checking every other byte of it.
struct JsonReport {
  std::uint64_t total_ns = 0;
  std::string latency;
  std::string throughput;
  std::string samples;                   // with --latency
  std::vector<std::string> percentiles;  // with --latency: p50, p90, p99, max
};

JsonReport read_json_report(const std::string& out, std::uint32_t count, std::uint32_t threads, bool latency) {
  const std::string figure = "(null|[0-9]+\\.[0-9]{3})";
  const std::string percentiles = ",\"latency_samples\":([0-9]+),\"p50_latency_us\":" + figure +
                                  ",\"p90_latency_us\":" + figure + ",\"p99_latency_us\":" + figure +
                                  ",\"max_latency_us\":" + figure;
  const std::regex layout("\\{\"iterations\":" + std::to_string(count) + ",\"threads\":" + std::to_string(threads) +
                          ",\"total_ns\":([0-9]+),\"average_latency_us\":" + figure +
                          ",\"throughput_per_s\":(null|[0-9]+\\.[0-9]{2}),\"algorithm\":\"legacy\"" +
                          (latency ? percentiles : std::string()) + "\\}\n");
  std::smatch match;
  if (!std::regex_match(out, match, layout)) {
    ADD_FAILURE() << "unexpected benchmark JSON:\n" << out;
    return {};
  }
  JsonReport report{std::stoull(match[1]), match[2], match[3], {}, {}};
  if (latency) {
    report.samples = match[4];
    for (std::size_t i = 5; i < 9; ++i) report.percentiles.push_back(match[i]);
  }
  return report;
}

TEST(BenchmarkEndToEndTest, JsonIsOneLineWithoutBannerAndTheFiguresOfTheText) {
  struct Case {
    std::uint32_t count;
    std::uint32_t threads;
  };
  for (const auto [count, threads] : {Case{0, 1}, Case{3, 1}, Case{7, 3}}) {
    SCOPED_TRACE(std::to_string(count) + " cycles on " + std::to_string(threads) + " threads");
    const Outcome outcome =
        run_program({.args = {"benchmark", "--json", "-i", std::to_string(count), "-t", std::to_string(threads)},
                     .environment = {kTestKeySetting, "CLICOLOR_FORCE=1"}});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit_status, 0);
    const JsonReport report = read_json_report(outcome.out, count, threads, false);
    if (count == 0) {
      // NaN and inf are not JSON: a figure that is neither a number nor finite is null.
      EXPECT_EQ(report.latency, "null");
      EXPECT_EQ(report.throughput, report.total_ns == 0 ? "null" : "0.00");
    } else if (threads == 1) {
      char latency[64];
      std::snprintf(latency, sizeof latency, "%.3f", static_cast<double>(report.total_ns / 1000) / count);
      EXPECT_EQ(report.latency, latency);
      char throughput[64];
      std::snprintf(throughput, sizeof throughput, "%.2f", count * 1e9 / static_cast<double>(report.total_ns));
      EXPECT_EQ(report.throughput, throughput);
    }
  }
}

// Percentiles come from one cycle in 64 (indices 0, 64 and 128 of 130, on
// whichever thread runs them), in increasing order, each within the run.
TEST(BenchmarkEndToEndTest, LatencyAddsOrderedPercentilesOfSampledCycles) {
  for (const std::uint32_t threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Outcome text = run_program({.args = {"benchmark", "-i", "130", "--latency", "-t", std::to_string(threads)},
                                      .environment = {kTestKeySetting}});
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.exit_status, 0);
    const std::regex lines(
        "Throughput           : [0-9]+\\.[0-9]{2} verifications/sec\n"
        "Latency Samples      : 3 cycles \\(one in 64, each timed on its own\\)\n"
        "Latency p50          : ([0-9]+\\.[0-9]{3}) us\n"
        "Latency p90          : ([0-9]+\\.[0-9]{3}) us\n"
        "Latency p99          : ([0-9]+\\.[0-9]{3}) us\n"
        "Latency max          : ([0-9]+\\.[0-9]{3}) us\n"
        "\n\\[\u2714\\] Human Test Passed");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text.out, match, lines)) << text.out;
    for (std::size_t i = 1; i < 4; ++i) EXPECT_LE(std::stod(match[i]), std::stod(match[i + 1]));

    const Outcome json =
        run_program({.args = {"benchmark", "-i", "130", "--latency", "--json", "-t", std::to_string(threads)},
                     .environment = {kTestKeySetting}});
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.exit_status, 0);
    const JsonReport report = read_json_report(json.out, 130, threads, true);
    EXPECT_EQ(report.samples, "3");
    ASSERT_EQ(report.percentiles.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_LE(std::stod(report.percentiles[i]), std::stod(report.percentiles[i + 1]));
    EXPECT_LE(std::stod(report.percentiles[3]), static_cast<double>(report.total_ns) / 1000 + 0.0005);
  }

  // No cycles, no samples: every percentile is null.
  const Outcome none =
      run_program({.args = {"benchmark", "-i", "0", "--latency", "--json"}, .environment = {kTestKeySetting}});
  EXPECT_EQ(none.exit_status, 0);
  const JsonReport report = read_json_report(none.out, 0, 1, true);
  EXPECT_EQ(report.samples, "0");
  EXPECT_EQ(report.percentiles, (std::vector<std::string>{"null", "null", "null", "null"}));
}

TEST(BenchmarkEndToEndTest, ResultHeaderAndClosingLineAreBoldGreenWhenColourIsForced) {
  const Outcome outcome =
      run_program({.args = {"benchmark", "-i", "2"}, .environment = {kTestKeySetting, "CLICOLOR_FORCE=1"}});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_TRUE(outcome.out.starts_with(kBannerColour +
                                      "[*] Benchmarking Token Generation & Cryptographic Verification "
                                      "(2 iterations)...\n\n\x1b[1;32m>>> BENCHMARK RESULTS <<<\x1b[0m\n"
                                      "Operations Completed : 2 token issue + verify cycles\n"))
      << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with(
      " verifications/sec\n\x1b[1;32m\n[\u2714] Human Test Passed. 100x faster than Zarvo/Quilix remote "
      "roundtrips.\x1b[0m\n"))
      << outcome.out;
}

}  // namespace
}  // namespace quorvane::cli::testing
