#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvane_auth/jwt_error.hpp"
#include "serve/http_exchange.hpp"
#include "store.hpp"

namespace quorvane::cli::serve {

/// How a verification at /auth ended, as metrics count it: a JwtErrorCode,
/// or one of the outcomes past its end.
enum class VerifyOutcome : std::uint8_t {
  kOk = static_cast<std::uint8_t>(auth::JwtErrorCode::kInsufficientScope) + 1,
  kMissingToken,  ///< no Authorization: Bearer header
  kNoKeys,        ///< the remote key sets were dropped: nothing verifies
  kRevoked,       ///< the token verified, and the revocation list denies it
  kStoreStale,    ///< the revocation list is older than --store-stale allows
};
inline constexpr std::size_t kVerifyOutcomeCount = static_cast<std::size_t>(VerifyOutcome::kStoreStale) + 1;

[[nodiscard]] constexpr VerifyOutcome outcome_of(auth::JwtErrorCode code) noexcept {
  return static_cast<VerifyOutcome>(code);
}
/// The label of an outcome: the code's text, "ok", "missing_token", "no_keys",
/// "revoked" or "store_stale".
[[nodiscard]] std::string_view to_string(VerifyOutcome outcome) noexcept;

/// The values counted, each updated without locks.
namespace metric_value {
using u64 = std::atomic<std::uint64_t>;
using i64 = std::atomic<std::int64_t>;
}  // namespace metric_value

/// The counters and gauges of one value: member, metric name, type, type of
/// the value (of metric_value), help. One row each, from which the members and their lines at
/// GET /metrics are made, in this order. Those of the store are shown only
/// by a server with a store, after its refreshes.
#define QUORVANE_SERVE_STORE_METRICS(ROW)                                                         \
  ROW(store_errors_, "quorvane_auth_store_errors_total", "counter", u64,                          \
      "Store calls of /token, /issue and /revoke that failed (answered 503).")                    \
  ROW(store_sync_failures_, "quorvane_auth_store_sync_failures_total", "counter", u64,            \
      "Polls of the store for revocations that failed.")                                          \
  ROW(store_busy_, "quorvane_auth_store_busy_total", "counter", u64,                              \
      "Requests of /token, /issue and /revoke answered 503 at once: the store's queue was full.") \
  ROW(clients_gone_, "quorvane_auth_refreshes_abandoned_total", "counter", u64,                   \
      "Refreshes not made because the client had closed its connection.")                         \
  ROW(revocations_known_, "quorvane_auth_revocations_known", "gauge", u64, "Entries in the revocation list held now.")
#define QUORVANE_SERVE_METRICS(ROW)                                                                                    \
  ROW(cache_hits_, "quorvane_auth_cache_hits_total", "counter", u64,                                                   \
      "Verified-token cache lookups that found the token.")                                                            \
  ROW(cache_misses_, "quorvane_auth_cache_misses_total", "counter", u64, "Verified-token cache lookups that did not.") \
  ROW(key_reloads_, "quorvane_auth_key_reloads_total", "counter", u64, "Key sets loaded after start-up.")              \
  ROW(key_reload_failures_, "quorvane_auth_key_reload_failures_total", "counter", u64,                                 \
      "Key set reloads that failed and kept the keys before.")                                                         \
  ROW(remote_fetch_errors_, "quorvane_auth_remote_key_fetch_errors_total", "counter", u64,                             \
      "Fetches of remote key sets that failed.")                                                                       \
  ROW(open_connections_, "quorvane_auth_open_connections", "gauge", i64, "Connections open now.")                      \
  ROW(store_work_, "quorvane_auth_store_requests_pending", "gauge", i64,                                               \
      "Requests queued for the store's threads or under way there.")

/// The server's counters, updated from any thread without locks and shown
/// at GET /metrics in the Prometheus text format (version 0.0.4).
class Metrics {
 public:
  /// Upper bounds of the latency histogram's buckets, in microseconds.
  static constexpr std::array<std::uint64_t, 12> kLatencyBucketsMicros{50,   100,   250,   500,    1000,    2500,
                                                                       5000, 10000, 25000, 100000, 1000000, 10000000};

  void count_request(Endpoint endpoint, unsigned status, std::chrono::nanoseconds latency) noexcept;
  void count_verification(VerifyOutcome outcome) noexcept;
  void count_cache(bool hit) noexcept;
  void count_key_reload(bool succeeded) noexcept;
  void count_remote_fetch_error() noexcept;
  void connection_opened() noexcept;
  void connection_closed() noexcept;
  /// What the store made of a refresh at POST /token.
  void count_refresh(store::RotationOutcome outcome) noexcept;
  /// A store call of /token, /issue or /revoke failed.
  void count_store_error() noexcept;
  void count_store_sync_failure() noexcept;
  /// A request that waits on the store found its queue full (answered 503).
  void count_store_busy() noexcept;
  /// A refresh whose client had gone before it was made: nothing rotated.
  void count_client_gone() noexcept;
  /// Requests queued for the store's threads or under way there, now.
  void store_work_began() noexcept;
  void store_work_ended() noexcept;
  void store_synced(std::chrono::steady_clock::time_point at) noexcept;
  void set_revocations_known(std::size_t count) noexcept;

  /// Everything, as GET /metrics answers it.
  [[nodiscard]] std::string render() const;

 private:
  void render_requests(std::string& out) const;
  void render_latency(std::string& out) const;
  void render_store(std::string& out) const;

  // Each status the server answers with is counted in a class of its own;
  // anything else falls into "other".
  static constexpr const auto& kStatuses = kAnswerStatuses;
  static constexpr std::size_t kStatusSlots = kStatuses.size() + 1;

  std::array<std::atomic<std::uint64_t>, kEndpointCount * kStatusSlots> requests_{};
  std::array<std::atomic<std::uint64_t>, kVerifyOutcomeCount> verifications_{};
  std::array<std::atomic<std::uint64_t>, kLatencyBucketsMicros.size() + 1> latency_buckets_{};
  std::atomic<std::uint64_t> latency_sum_nanos_{0};
  std::array<std::atomic<std::uint64_t>, 4> refreshes_{};  ///< by store::RotationOutcome
  std::atomic<std::chrono::steady_clock::rep> last_store_sync_{0};
  std::atomic<bool> store_synced_{false};
#define QUORVANE_SERVE_METRIC_MEMBER(member, name, type, value, help) metric_value::value member{};
  QUORVANE_SERVE_STORE_METRICS(QUORVANE_SERVE_METRIC_MEMBER)
  QUORVANE_SERVE_METRICS(QUORVANE_SERVE_METRIC_MEMBER)
#undef QUORVANE_SERVE_METRIC_MEMBER
};

}  // namespace quorvane::cli::serve
