/*
 * Counts what the server does in atomic counters and renders them as Prometheus text. The count
 * methods each do a few atomic additions and take no lock, so request threads can call them while
 * another thread renders. Requests and latencies live in flat arrays whose index is computed when
 * counting and walked in the same order when rendering, so both sides must agree on the layout.
 */
#include "serve/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace quorvane::cli::serve {

namespace {

// Relaxed order is enough because no other data is published through these counters. No addition
// is lost, but a render that runs beside the counting may see one counter of a request and not yet
// another.
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

std::string_view to_string(VerifyOutcome outcome) noexcept {
  switch (outcome) {
    case VerifyOutcome::kOk: return "ok";
    case VerifyOutcome::kMissingToken: return "missing_token";
    case VerifyOutcome::kNoKeys: return "no_keys";
  }
  // The remaining outcomes share their numeric values with JwtErrorCode, so the cast gives the
  // library's own name. The outcomes named above must keep values outside the ones that enum uses.
  return auth::to_string(static_cast<auth::JwtErrorCode>(outcome));
}

void Metrics::count_request(Endpoint endpoint, unsigned status, std::chrono::nanoseconds latency) noexcept {
  // A status missing from kStatuses leaves the search at the end, so its index is
  // kStatuses.size(): the extra slot that render labels "other". Each endpoint owns kStatusSlots
  // neighbouring slots.
  const auto* slot = std::find(kStatuses.begin(), kStatuses.end(), status);
  const auto status_index = static_cast<std::size_t>(std::distance(kStatuses.begin(), slot));
  requests_[static_cast<std::size_t>(endpoint) * kStatusSlots + status_index].fetch_add(1, kRelaxed);

  // A negative duration counts as zero; cast straight to unsigned it would become a huge number
  // and spoil the sum.
  const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
  const std::uint64_t micros = nanos / 1000;
  // Finds the first bound not below the value, as the le label means: with bounds 100 and 200, a
  // latency of 100 lands in the first bucket and 101 in the second. Above the last bound the index
  // is one past the bounds, the +Inf bucket.
  const auto* bucket = std::lower_bound(kLatencyBucketsMicros.begin(), kLatencyBucketsMicros.end(), micros);
  latency_buckets_[static_cast<std::size_t>(std::distance(kLatencyBucketsMicros.begin(), bucket))].fetch_add(1,
                                                                                                             kRelaxed);
  latency_sum_nanos_.fetch_add(nanos, kRelaxed);
}

void Metrics::count_verification(VerifyOutcome outcome) noexcept {
  verifications_[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
}

void Metrics::count_cache(bool hit) noexcept { (hit ? cache_hits_ : cache_misses_).fetch_add(1, kRelaxed); }

void Metrics::count_key_reload(bool succeeded) noexcept {
  (succeeded ? key_reloads_ : key_reload_failures_).fetch_add(1, kRelaxed);
}

void Metrics::count_remote_fetch_error() noexcept { remote_fetch_errors_.fetch_add(1, kRelaxed); }
void Metrics::connection_opened() noexcept { open_connections_.fetch_add(1, kRelaxed); }
void Metrics::connection_closed() noexcept { open_connections_.fetch_sub(1, kRelaxed); }

std::string Metrics::render() const {
  std::string out;
  out.reserve(8192);
  const auto number = [&out](auto value) { out += std::to_string(value); };
  // The shortest text that reads back as the same double, whatever the locale: 250000 microseconds
  // become 0.25. to_chars adds no terminator, hence the append up to its end pointer.
  const auto seconds = [&out](double value) {
    char text[32];
    const auto written = std::to_chars(std::begin(text), std::end(text), value);
    out.append(text, written.ptr);
  };

  out +=
      "# HELP quorvane_auth_requests_total HTTP requests answered, by endpoint and status.\n"
      "# TYPE quorvane_auth_requests_total counter\n";
  for (std::size_t e = 0; e < kEndpointCount; ++e) {
    for (std::size_t s = 0; s < kStatusSlots; ++s) {
      const std::uint64_t count = requests_[e * kStatusSlots + s].load(kRelaxed);
      // Combinations not seen yet are left out to keep the output short, whereas the outcomes
      // below are printed even at zero.
      if (count == 0) continue;
      out += "quorvane_auth_requests_total{endpoint=\"";
      out += to_string(static_cast<Endpoint>(e));
      out += "\",status=\"";
      if (s < kStatuses.size()) number(kStatuses[s]);
      else out += "other";
      out += "\"} ";
      number(count);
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
    number(verifications_[o].load(kRelaxed));
    out += '\n';
  }

  out +=
      "# HELP quorvane_auth_request_duration_seconds Time from a request's last byte to its answer.\n"
      "# TYPE quorvane_auth_request_duration_seconds histogram\n";
  std::uint64_t cumulative = 0;
  // Buckets are stored separately but the format wants running totals: stored counts 3, 2 and 1
  // come out as 3, 5 and 6. The loop goes one past the bounds to take in +Inf.
  for (std::size_t b = 0; b <= kLatencyBucketsMicros.size(); ++b) {
    cumulative += latency_buckets_[b].load(kRelaxed);
    out += "quorvane_auth_request_duration_seconds_bucket{le=\"";
    if (b < kLatencyBucketsMicros.size()) seconds(static_cast<double>(kLatencyBucketsMicros[b]) / 1e6);
    else out += "+Inf";
    out += "\"} ";
    number(cumulative);
    out += '\n';
  }
  out += "quorvane_auth_request_duration_seconds_sum ";
  seconds(static_cast<double>(latency_sum_nanos_.load(kRelaxed)) / 1e9);
  out += "\nquorvane_auth_request_duration_seconds_count ";
  // The running total is reused rather than counted apart, so the count equals the +Inf bucket
  // even while requests are being added.
  number(cumulative);
  out += '\n';

  const auto metric = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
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
    number(value);
    out += '\n';
  };
  metric("quorvane_auth_cache_hits_total", "counter", "Verified-token cache lookups that found the token.",
         cache_hits_.load(kRelaxed));
  metric("quorvane_auth_cache_misses_total", "counter", "Verified-token cache lookups that did not.",
         cache_misses_.load(kRelaxed));
  metric("quorvane_auth_key_reloads_total", "counter", "Key sets loaded after start-up.", key_reloads_.load(kRelaxed));
  metric("quorvane_auth_key_reload_failures_total", "counter", "Key set reloads that failed and kept the keys before.",
         key_reload_failures_.load(kRelaxed));
  metric("quorvane_auth_remote_key_fetch_errors_total", "counter", "Fetches of remote key sets that failed.",
         remote_fetch_errors_.load(kRelaxed));
  metric("quorvane_auth_open_connections", "gauge", "Connections open now.", open_connections_.load(kRelaxed));
  return out;
}

}  // namespace quorvane::cli::serve
