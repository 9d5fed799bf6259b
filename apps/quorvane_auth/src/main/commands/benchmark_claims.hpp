#pragma once

#include <string_view>

/// The claims of every cycle of the benchmark command. The micro-benchmarks
/// work on the same bytes, so that their figures compare with the command's.
namespace quorvane::benchmark_claims {

// The user id is the prefix and the cycle's index.
inline constexpr std::string_view kUserIdPrefix = "user_";
inline constexpr std::string_view kEmail = "bench@quorvane.dev";
inline constexpr std::string_view kRole = "engineer";
inline constexpr std::string_view kTenantId = "tenant_alpha";

}  // namespace quorvane::benchmark_claims
