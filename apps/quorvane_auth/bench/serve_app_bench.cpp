// The server's answer to /auth, without the network: a browser session's
// repeated token answered from the verified-token cache, the same token
// with the cache off (one Ed25519 verification each time), and the engine's
// verification alone, the floor of the uncached answer. The distance
// between the last two is the cost of the application itself: the
// Authorization header, the query, the answer's headers. The cached answer
// again with a store whose revocation list is empty: what a store costs
// /auth when nothing is revoked.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jwt_forging.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "serve/serve_app.hpp"

namespace {

using namespace quorvane::cli::serve;
namespace auth = quorvane::auth;
using quorvane::sessions::RevocationList;

constexpr std::array<std::uint8_t, 32> kSeed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct BenchKeys final : KeySource {
  std::shared_ptr<const KeySnapshot> snapshot;
  [[nodiscard]] std::shared_ptr<const KeySnapshot> current() const noexcept override { return snapshot; }
  [[nodiscard]] bool healthy() const noexcept override { return true; }
  void unknown_kid() noexcept override {}
};

struct Setup {
  BenchKeys keys;
  Metrics metrics;
  std::string token;

  Setup() {
    const std::vector<auth::Jwk> held{auth::forging::eddsa_key("kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k", kSeed)};
    auto engine = auth::JwtEngine::create(held);
    if (!engine) std::abort();
    auto snapshot = std::make_shared<KeySnapshot>();
    snapshot->engine = std::make_shared<const auth::JwtEngine>(std::move(*engine));
    snapshot->generation = 1;
    keys.snapshot = snapshot;
    auth::JwtIssueClaims claims;
    claims.sub = "user-4711";
    claims.email = "ada@example.com";
    claims.role = "editor";
    claims.tenant_id = "tenant-42";
    claims.aud = "orders-api";
    claims.scope = "read write";
    claims.ttl = auth::kJwtMaxLifetimeSeconds;
    token = snapshot->engine->issue_pair(claims)->access_token;
  }
};

// A store with nothing in it, for the revocation list to load.
struct EmptyStore final : quorvane::store::Store {
  std::string name = "empty";
  template <typename T>
  using Result = quorvane::store::StoreResult<T>;
  [[nodiscard]] const std::string& shown() const noexcept override { return name; }
  Result<int> schema_version() override { return 1; }
  Result<void> start_family(const quorvane::store::FamilyRecord& /*start*/) override { return {}; }
  Result<quorvane::store::RotationOutcome> rotate(const quorvane::store::Rotation& /*rotation*/) override {
    return quorvane::store::RotationOutcome::kRefused;
  }
  Result<quorvane::store::Denial> denial(const quorvane::store::TokenIds& /*token*/) override {
    return quorvane::store::Denial::kNone;
  }
  Result<void> revoke_token(std::string_view /*jti*/, std::int64_t /*expires*/) override { return {}; }
  Result<bool> revoke_session(std::string_view /*family_id*/) override { return false; }
  Result<quorvane::store::SignOut> revoke_subject(std::optional<std::string_view> /*iss*/, std::string_view /*sub*/,
                                                  std::optional<std::string_view> /*tenant_id*/) override {
    return quorvane::store::SignOut{};
  }
  Result<std::vector<quorvane::store::Session>> sessions(std::string_view /*iss*/, std::string_view /*sub*/,
                                                         std::optional<std::string_view> /*tenant_id*/,
                                                         std::int64_t /*now*/) override {
    return std::vector<quorvane::store::Session>{};
  }
  Result<std::uint64_t> version() override { return 0; }
  Result<quorvane::store::RevocationChanges> revocations_since(std::uint64_t /*since*/, std::int64_t /*now*/) override {
    return quorvane::store::RevocationChanges{};
  }
  Result<quorvane::store::PruneCounts> prune(std::int64_t /*now*/) override { return quorvane::store::PruneCounts{}; }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void run_auth(benchmark::State& state, std::size_t cache_entries, bool with_store = false) {
  Setup& s = setup();
  ServeSettings settings;
  settings.aud = {"orders-api"};
  settings.cache_entries = cache_entries;
  EmptyStore store;
  RevocationList::Options options;
  options.stale = std::chrono::hours(24);  // never polled: the load's sync holds for the run
  RevocationReport report(s.metrics);
  auto revocations = RevocationList::load(store, report, std::move(options));
  if (!revocations) std::abort();
  const StoreLink link{store, **revocations};
  ServeApp app(settings, s.keys, s.metrics, with_store ? &link : nullptr);
  Request request{http::verb::get, "/auth?scope=read", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer " + s.token);
  const Peer peer{"127.0.0.1:40000", std::nullopt, false};
  if (app.handle(request, peer).response.result_int() != 200) std::abort();
  for (auto _ : state) {
    Answer answer = app.handle(request, peer);
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ServeAuthCached(benchmark::State& state) { run_auth(state, 100'000); }
BENCHMARK(BM_ServeAuthCached);

void BM_ServeAuthCachedEmptyRevocationList(benchmark::State& state) { run_auth(state, 100'000, true); }
BENCHMARK(BM_ServeAuthCachedEmptyRevocationList);

void BM_ServeAuthUncached(benchmark::State& state) { run_auth(state, 0); }
BENCHMARK(BM_ServeAuthUncached);

void BM_ServeVerifyAccessToken(benchmark::State& state) {
  Setup& s = setup();
  auth::JwtChecks checks;
  checks.aud = "orders-api";
  checks.scopes = "read";
  for (auto _ : state) {
    auto claims = s.keys.snapshot->engine->verify_access_token(s.token, checks);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_ServeVerifyAccessToken);

}  // namespace
