#pragma once

// The cycle as users time it, with `quorvane-auth benchmark`, against the
// digest floor timed the same way: a loop of that many cycles between two
// readings of the monotonic clock, reported as whole microseconds over the
// count.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::auth::bench {

/// The program's average latency and the floor's, over the same rounds:
/// the medians, and the best rounds.
struct ProgramComparison {
  double program_median_us = 0;
  double program_best_us = 0;
  double floor_median_us = 0;
  double floor_best_us = 0;
};

/// Runs `program benchmark -i iterations --json` and the floor loop in
/// process, one after the other, `rounds` times, printing each round.
/// Nothing when the program cannot be run or says something unexpected.
[[nodiscard]] std::optional<ProgramComparison> compare_with_program(const std::string& program,
                                                                    std::uint32_t iterations, int rounds);

}  // namespace quorvane::auth::bench
