#pragma once

// The inputs of the benchmark command's cycles, shared by every benchmark so
// that all of them work on the same bytes.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/benchmark_claims.hpp"
#include "legacy/claims_json_writer.hpp"
#include "quorvane_auth/token_engine.hpp"

namespace quorvane::auth::bench {

/// The fastest of a benchmark's repetitions: the one that other work on the
/// machine disturbed least.
inline double fastest(const std::vector<double>& times) {
  return times.empty() ? 0 : *std::min_element(times.begin(), times.end());
}

/// Registers a benchmark that also reports its fastest repetition ("min").
#define QUORVANE_BENCHMARK(function) BENCHMARK(function)->ComputeStatistics("min", ::quorvane::auth::bench::fastest)

inline constexpr std::string_view kEmail = benchmark_claims::kEmail;
inline constexpr std::string_view kRole = benchmark_claims::kRole;
inline constexpr std::string_view kTenant = benchmark_claims::kTenantId;
inline constexpr std::int64_t kIssuedAt = 1765800000;
inline constexpr std::size_t kSamples = 1024;  // a power of two

inline const SigningKey& key() {
  static const SigningKey instance = [] {
    SigningKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
  }();
  return instance;
}

inline std::string_view key_text() { return {reinterpret_cast<const char*>(key().data()), key().size()}; }

/// User ids as the benchmark command makes them: a prefix and a decimal index.
inline const std::vector<std::string>& user_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < kSamples; ++i)
      list.push_back(std::string(benchmark_claims::kUserIdPrefix) + std::to_string(i * 9973));
    return list;
  }();
  return ids;
}

/// The claims document issuing writes for each user id.
inline const std::vector<std::string>& claims_documents() {
  static const std::vector<std::string> documents = [] {
    std::vector<std::string> list;
    for (const std::string& id : user_ids()) {
      std::string json;
      (void)detail::append_claims_json({id, kEmail, kRole, kTenant, kIssuedAt, kIssuedAt + kTokenLifetimeSeconds, {}},
                                       json);
      list.push_back(std::move(json));
    }
    return list;
  }();
  return documents;
}

/// The key followed by each claims document: the bytes a signature covers.
inline const std::vector<std::string>& signed_documents() {
  static const std::vector<std::string> documents = [] {
    std::vector<std::string> list;
    for (const std::string& json : claims_documents()) list.push_back(std::string(key_text()) + json);
    return list;
  }();
  return documents;
}

}  // namespace quorvane::auth::bench
