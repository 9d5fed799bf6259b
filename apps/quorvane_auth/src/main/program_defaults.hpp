#pragma once

#include <cstdint>
#include <string_view>

#include "commands/benchmark_claims.hpp"

/// The values the program runs with unless the command line says otherwise,
/// and the names of the environment variables it reads its key from.
namespace quorvane::cli::settings {

// Defaults of the `issue` options, also used by a run without a subcommand.
inline constexpr std::string_view kDefaultUserId = "usr_quorvane_01";
inline constexpr std::string_view kDefaultEmail = "admin@quorvane.dev";
inline constexpr std::string_view kDefaultRole = "admin";

// The tenant of every token that `issue` writes; the command line cannot set it.
inline constexpr std::string_view kIssuedTenantId = "vexmoor_labs";

// Default of `benchmark --iterations`.
inline constexpr std::uint32_t kDefaultIterations = 50000;
// Threads of `benchmark --threads`: the default, and the most it takes.
inline constexpr std::uint32_t kDefaultThreads = 1;
inline constexpr std::uint32_t kMaxThreads = 1024;
// With `benchmark --latency`, one cycle in this many (those whose index is a
// multiple of it) is timed on its own. Reading the clock around every cycle
// would cost several percent of a cycle and change the other figures; around
// one in 64 it costs about a thousandth.
inline constexpr std::uint32_t kLatencySampleInterval = 64;
// The claims of every benchmark cycle: the user id is the prefix and the
// cycle's index.
inline constexpr std::string_view kBenchmarkUserIdPrefix = benchmark_claims::kUserIdPrefix;
inline constexpr std::string_view kBenchmarkEmail = benchmark_claims::kEmail;
inline constexpr std::string_view kBenchmarkRole = benchmark_claims::kRole;
inline constexpr std::string_view kBenchmarkTenantId = benchmark_claims::kTenantId;

// The signing key: 64 hexadecimal digits, given directly or in a file.
inline constexpr const char* kSigningKeyVariable = "QUORVANE_SIGNING_KEY";
inline constexpr const char* kSigningKeyFileVariable = "QUORVANE_SIGNING_KEY_FILE";

}  // namespace quorvane::cli::settings
