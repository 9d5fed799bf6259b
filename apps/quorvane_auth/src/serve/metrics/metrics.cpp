/*
 * Keeps the server's running counts in atomics and writes them out in the Prometheus text format.
 * The counting methods may be called from many threads at once: each picks a slot, from an enum's
 * value or a table lookup, and changes it without a lock. render() builds the whole page in one
 * string, section by section, reading the same slots with the same index arithmetic, so the two
 * sides must change together. The store's section stays out of the page until store_synced() has
 * been called once.
 */
#include "serve/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace quorvane::cli::serve {

namespace {

// Enough for counters that stand alone: no increment is lost, but nothing orders one counter
// against another, so a page rendered under load may mix slightly different moments.
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

// The cases are the outcomes that are no JwtErrorCode. Any other value is taken to have the number
// of the JwtErrorCode it stands for, so a new outcome of the server's own needs a case here.
std::string_view to_string(VerifyOutcome outcome) noexcept {
  switch (outcome) {
    case VerifyOutcome::kOk: return "ok";
    case VerifyOutcome::kMissingToken: return "missing_token";
    case VerifyOutcome::kNoKeys: return "no_keys";
    case VerifyOutcome::kRevoked: return "revoked";
    case VerifyOutcome::kStoreStale: return "store_stale";
  }
  return auth::to_string(static_cast<auth::JwtErrorCode>(outcome));
}

void Metrics::count_request(Endpoint endpoint, unsigned status, std::chrono::nanoseconds latency) noexcept {
  // A status missing from the table gives end(), and so the index one past the last listed status,
  // which render_requests shows as "other".
  const auto* slot = std::find(kStatuses.begin(), kStatuses.end(), status);
  const auto status_index = static_cast<std::size_t>(std::distance(kStatuses.begin(), slot));
  requests_[static_cast<std::size_t>(endpoint) * kStatusSlots + status_index].fetch_add(1, kRelaxed);

  // A negative duration counts as 0; cast to unsigned as it is, it would become a huge latency and
  // spoil the sum.
  const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
  const std::uint64_t micros = nanos / 1000;
  // Finds the first bound not below the latency, so a bound includes its own value, as the "le"
  // label means. The bounds must ascend; a latency above them all lands in the extra last slot,
  // +Inf.
  const auto* bucket = std::lower_bound(kLatencyBucketsMicros.begin(), kLatencyBucketsMicros.end(), micros);
  latency_buckets_[static_cast<std::size_t>(std::distance(kLatencyBucketsMicros.begin(), bucket))].fetch_add(1,
                                                                                                             kRelaxed);
  // The sum keeps the nanoseconds that the division above drops: 1999 ns is bucketed as 1 us but
  // adds 1999 here.
  latency_sum_nanos_.fetch_add(nanos, kRelaxed);
}

void Metrics::count_verification(VerifyOutcome outcome) noexcept {
  verifications_[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
}

void Metrics::count_cache(bool hit) noexcept { (hit ? cache_hits_ : cache_misses_).fetch_add(1, kRelaxed); }

// KeyState counts both results of rereading a file here, but of a remote set only a changed text
// put in use; its failures go to count_remote_fetch_error.
void Metrics::count_key_reload(bool succeeded) noexcept {
  (succeeded ? key_reloads_ : key_reload_failures_).fetch_add(1, kRelaxed);
}

// Covers more than the transfer: KeyState also calls it when the fetched text gives no usable
// keys.
void Metrics::count_remote_fetch_error() noexcept { remote_fetch_errors_.fetch_add(1, kRelaxed); }
void Metrics::connection_opened() noexcept { open_connections_.fetch_add(1, kRelaxed); }
void Metrics::connection_closed() noexcept { open_connections_.fetch_sub(1, kRelaxed); }
void Metrics::count_refresh(store::RotationOutcome outcome) noexcept {
  // The outcome's number is the slot, so the names in render_store must stay in the enum's order.
  refreshes_[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
}
void Metrics::count_store_error() noexcept { store_errors_.fetch_add(1, kRelaxed); }
void Metrics::count_store_sync_failure() noexcept { store_sync_failures_.fetch_add(1, kRelaxed); }
void Metrics::count_store_busy() noexcept { store_busy_.fetch_add(1, kRelaxed); }
void Metrics::count_client_gone() noexcept { clients_gone_.fetch_add(1, kRelaxed); }
void Metrics::store_work_began() noexcept { store_work_.fetch_add(1, kRelaxed); }
void Metrics::store_work_ended() noexcept { store_work_.fetch_sub(1, kRelaxed); }
void Metrics::store_synced(std::chrono::steady_clock::time_point at) noexcept {
  last_store_sync_.store(at.time_since_epoch().count(), kRelaxed);
  // Set after the time and with release, so that a render that sees the flag also sees a sync
  // time, not the initial value.
  store_synced_.store(true, std::memory_order_release);
}
// Overwrites instead of adding, since this is the present size of the list.
void Metrics::set_revocations_known(std::size_t count) noexcept { revocations_known_.store(count, kRelaxed); }

namespace {

void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }

void append_seconds(std::string& out, double value) {
  char text[32];
  // Writes the shortest text that reads back as the same double, whatever the locale: 0.0025 stays
  // "0.0025". 32 characters hold any double in this form. No terminator is written, hence the
  // append by end pointer.
  const auto written = std::to_chars(std::begin(text), std::end(text), value);
  out.append(text, written.ptr);
}

// A metric of one value, with its help and type lines.
void append_single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                   std::int64_t value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

void Metrics::render_requests(std::string& out) const {
  out +=
      "# HELP quorvane_auth_requests_total HTTP requests answered, by endpoint and status.\n"
      "# TYPE quorvane_auth_requests_total counter\n";
  for (std::size_t e = 0; e < kEndpointCount; ++e) {
    for (std::size_t s = 0; s < kStatusSlots; ++s) {
      const std::uint64_t count = requests_[e * kStatusSlots + s].load(kRelaxed);
      // Pairs of endpoint and status that never occurred are left out, while the outcomes below
      // are shown even at 0.
      if (count == 0) continue;
      out += "quorvane_auth_requests_total{endpoint=\"";
      out += to_string(static_cast<Endpoint>(e));
      out += "\",status=\"";
      if (s < kStatuses.size()) {
        append_number(out, kStatuses[s]);
      } else {
        out += "other";
      }
      out += "\"} ";
      append_number(out, count);
      out += '\n';
    }
  }

  out +=
      "# HELP quorvane_auth_verifications_total Token verifications at /auth, by outcome.\n"
      "# TYPE quorvane_auth_verifications_total counter\n";
  for (std::size_t o = 0; o < kVerifyOutcomeCount; ++o) {
    out += "quorvane_auth_verifications_total{outcome=\"";
    out += to_string(static_cast<VerifyOutcome>(o));
    out += "\"} ";
    append_number(out, verifications_[o].load(kRelaxed));
    out += '\n';
  }
}

void Metrics::render_latency(std::string& out) const {
  out +=
      "# HELP quorvane_auth_request_duration_seconds Time from a request's last byte to its answer.\n"
      "# TYPE quorvane_auth_request_duration_seconds histogram\n";
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b <= kLatencyBucketsMicros.size(); ++b) {
    // Each slot holds only its own range, but the format wants running totals: slots of 3, 2 and 1
    // are written as 3, 5 and 6.
    cumulative += latency_buckets_[b].load(kRelaxed);
    out += "quorvane_auth_request_duration_seconds_bucket{le=\"";
    if (b < kLatencyBucketsMicros.size()) {
      append_seconds(out, static_cast<double>(kLatencyBucketsMicros[b]) / 1e6);
    } else {
      out += "+Inf";
    }
    out += "\"} ";
    append_number(out, cumulative);
    out += '\n';
  }
  out += "quorvane_auth_request_duration_seconds_sum ";
  append_seconds(out, static_cast<double>(latency_sum_nanos_.load(kRelaxed)) / 1e9);
  out += "\nquorvane_auth_request_duration_seconds_count ";
  // Reuses the running total, so the count equals the +Inf bucket even if requests are counted
  // during the render.
  append_number(out, cumulative);
  out += '\n';
}

// A metric of one value, from its row.
#define QUORVANE_SERVE_METRIC_LINES(member, name, type, value, help) \
  append_single(out, name, type, help, static_cast<std::int64_t>((member).load(kRelaxed)));

void Metrics::render_store(std::string& out) const {
  // Only a server with a store has these to show.
  if (!store_synced_.load(std::memory_order_acquire)) return;
  out +=
      "# HELP quorvane_auth_refreshes_total Refreshes at POST /token that reached the store, by outcome.\n"
      "# TYPE quorvane_auth_refreshes_total counter\n";
  constexpr std::array<std::string_view, 4> kRefreshOutcomes{"rotated", "replayed", "reused", "refused"};
  for (std::size_t o = 0; o < kRefreshOutcomes.size(); ++o) {
    out += "quorvane_auth_refreshes_total{outcome=\"";
    out += kRefreshOutcomes[o];
    out += "\"} ";
    append_number(out, refreshes_[o].load(kRelaxed));
    out += '\n';
  }
  // Expands to one append_single call per row of the table, so a metric added there appears here
  // by itself.
  QUORVANE_SERVE_STORE_METRICS(QUORVANE_SERVE_METRIC_LINES)
  const std::chrono::steady_clock::time_point synced{
      std::chrono::steady_clock::duration(last_store_sync_.load(kRelaxed))};
  out +=
      "# HELP quorvane_auth_store_sync_age_seconds Seconds since the revocation list was last synced with the store.\n"
      "# TYPE quorvane_auth_store_sync_age_seconds gauge\n"
      "quorvane_auth_store_sync_age_seconds ";
  // The age is worked out at each render, so it keeps growing while syncs fail.
  append_seconds(out, std::chrono::duration<double>(std::chrono::steady_clock::now() - synced).count());
  out += '\n';
}

std::string Metrics::render() const {
  std::string out;
  // Room to avoid repeated growth, not a limit.
  out.reserve(8192);
  render_requests(out);
  render_latency(out);
  render_store(out);
  QUORVANE_SERVE_METRICS(QUORVANE_SERVE_METRIC_LINES)
  return out;
}

#undef QUORVANE_SERVE_METRIC_LINES

}  // namespace quorvane::cli::serve
