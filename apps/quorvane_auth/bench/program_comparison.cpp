/*
 * Runs a program's own benchmark command as a child process and compares the cycle time it reports
 * with the bare MD5 digests of such a cycle, timed in this process. Each round measures the
 * program first and the floor straight after, with the same key and iteration count, and prints
 * their ratio. The medians and minima over the rounds are returned at the end. One failed run of
 * the program ends the comparison without a result.
 */
#include "program_comparison.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench_inputs.hpp"
#include "legacy/digest.hpp"

extern char** environ;

namespace quorvane::auth::bench {

namespace {

// The program's own average latency for one run, from its --json line.
std::optional<double> program_average_us(const std::string& program, std::uint32_t iterations) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its standard output into the pipe and needs neither original descriptor after
  // that.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);

  // The benchmark key, in the program's documented setting, so that it says
  // nothing about a one-off key.
  std::string key_setting = "QUORVANE_SIGNING_KEY=";
  // Two hex digits per byte, with room for the terminating null: the key's first bytes, 1 and 8,
  // become "0108".
  for (const std::uint8_t byte : key()) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    key_setting += digits;
  }
  std::vector<char*> environment;
  // An inherited setting is left out, since with two entries of one name the child might read the
  // wrong one.
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (!std::string_view(*variable).starts_with("QUORVANE_SIGNING_KEY")) environment.push_back(*variable);
  // The list holds pointers into key_setting, so that string must stay unchanged until the spawn.
  environment.push_back(key_setting.data());
  environment.push_back(nullptr);

  std::string count = std::to_string(iterations);
  std::string benchmark = "benchmark", flag = "-i", json = "--json";
  char* argv[] = {
      const_cast<char*>(program.c_str()), benchmark.data(), flag.data(), count.data(), json.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  // Unless the parent closes its own write end, the read loop never sees the end of the output.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // Reads to the end before waiting for the child: a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  constexpr std::string_view kMember = "\"average_latency_us\":";
  const std::size_t at = text.find(kMember);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str() + at + kMember.size(), &end);
  // strtod leaves end at the start when no number follows the member name.
  if (end == text.c_str() + at + kMember.size()) return std::nullopt;
  return value;
}

// The three digests of each cycle, nothing else, in the program's loop:
// the same key length, claims of the same length written at the current
// time (those of the run's last cycles, whose user ids are as long as most
// of the others), the same MD5 code as BM_DigestFloor, and the same clock
// and arithmetic around the loop.
double floor_average_us(std::uint32_t iterations) {
  std::vector<std::string> ids;
  std::vector<std::string> documents;
  const std::int64_t now = unix_now();
  constexpr auto kRing = static_cast<std::uint32_t>(kSamples);
  for (std::uint32_t k = 0; k < kRing; ++k) {
    // Takes the last 1024 indexes of the run: 5000 iterations give 3976 to 4999. A shorter run
    // starts at 0 and uses only its first entries.
    const std::uint32_t index = iterations >= kRing ? iterations - kRing + k : k;
    ids.push_back(std::string(benchmark_claims::kUserIdPrefix) + std::to_string(index));
    std::string json;
    (void)detail::append_claims_json({ids.back(), kEmail, kRole, kTenant, now, now + kTokenLifetimeSeconds, {}}, json);
    documents.push_back(std::move(json));
  }

  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t index = 0; index < iterations; ++index) {
    const std::size_t k = index & (kSamples - 1);
    benchmark::DoNotOptimize(detail::md5(key_text(), documents[k]));
    benchmark::DoNotOptimize(detail::md5(key_text(), documents[k]));
    benchmark::DoNotOptimize(detail::md5(ids[k]));
  }
  const auto end = std::chrono::steady_clock::now();
  // Whole microseconds, cut off before the division: 1500.9 us over 1000 iterations gives 1.5.
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  return static_cast<double>(microseconds) / static_cast<double>(iterations);
}

// Takes a copy, so sorting leaves the caller's order alone. {3, 1, 2} gives 2 and {4, 1, 3, 2}
// gives 2.5. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

// Both rounds and iterations must be at least 1: the medians and minima need a figure, and the
// floor divides by iterations.
std::optional<ProgramComparison> compare_with_program(const std::string& program, std::uint32_t iterations,
                                                      int rounds) {
  std::printf("\n`%s benchmark -i %u` against its digest floor, timed the same way:\n", program.c_str(), iterations);
  std::vector<double> program_figures;
  std::vector<double> floor_figures;
  for (int round = 1; round <= rounds; ++round) {
    const auto program_us = program_average_us(program, iterations);
    if (!program_us) {
      std::printf("  the program did not run as expected; no comparison\n");
      return std::nullopt;
    }
    const double floor_us = floor_average_us(iterations);
    std::printf("  round %d: program %.3f us per cycle, digest floor %.3f us, ratio %.2f\n", round, *program_us,
                floor_us, *program_us / floor_us);
    program_figures.push_back(*program_us);
    floor_figures.push_back(floor_us);
  }
  return ProgramComparison{median(program_figures), *std::min_element(program_figures.begin(), program_figures.end()),
                           median(floor_figures), *std::min_element(floor_figures.begin(), floor_figures.end())};
}

}  // namespace quorvane::auth::bench
