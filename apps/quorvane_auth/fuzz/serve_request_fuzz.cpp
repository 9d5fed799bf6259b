// Arbitrary bytes as what a connection to `serve` sends: read by the
// server's HTTP parser under the server's limits, and every request it
// reads answered by the application, on the /auth listener and on the
// issue listener. "@ACCESS@" and "@REFRESH@" in an Authorization header or
// a body become a valid token pair once the request is read (its framing
// stays as the bytes have it), so that the paths behind a verified token
// are reached too.
// Whatever comes in, the answer is never 5xx but for a store's outage (the
// fuzz store has none), never a crash, never a leak.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "jwt_forging.hpp"
#include "serve/serve_app.hpp"

using namespace quorvane::cli::serve;
namespace auth = quorvane::auth;
namespace store = quorvane::store;
using quorvane::sessions::RevocationList;

namespace {

constexpr std::array<std::uint8_t, 32> kSeed = {42};
constexpr std::int64_t kNow = 1'800'000'000;
constexpr uid_t kIssuer = 1000;

void check(bool condition, const char* what) {
  if (!condition) {
    std::printf("invariant broken: %s\n", what);
    std::abort();
  }
}

std::int64_t fixed_clock() noexcept { return kNow; }

struct FixedKeys final : KeySource {
  std::shared_ptr<const KeySnapshot> snapshot;
  [[nodiscard]] std::shared_ptr<const KeySnapshot> current() const noexcept override { return snapshot; }
  [[nodiscard]] bool healthy() const noexcept override { return true; }
  void unknown_kid() noexcept override {}
};

// Every refresh rotates and nothing is kept, so that a long run does not
// grow.
struct ForgetfulStore final : store::Store {
  std::string name = "forgetful";
  [[nodiscard]] const std::string& shown() const noexcept override { return name; }
  store::StoreResult<int> schema_version() override { return store::current_schema_version(); }
  store::StoreResult<void> start_family(const store::FamilyRecord& /*start*/) override { return {}; }
  store::StoreResult<store::RotationOutcome> rotate(const store::Rotation& /*rotation*/) override {
    return store::RotationOutcome::kRotated;
  }
  store::StoreResult<store::Denial> denial(const store::TokenIds& /*token*/) override { return store::Denial::kNone; }
  store::StoreResult<void> revoke_token(std::string_view /*jti*/, std::int64_t /*expires*/) override { return {}; }
  store::StoreResult<bool> revoke_session(std::string_view /*family_id*/) override { return false; }
  store::StoreResult<store::SignOut> revoke_subject(std::optional<std::string_view> /*iss*/, std::string_view /*sub*/,
                                                    std::optional<std::string_view> /*tenant_id*/) override {
    return store::SignOut{kNow, 0};
  }
  store::StoreResult<std::vector<store::Session>> sessions(std::string_view /*iss*/, std::string_view /*sub*/,
                                                           std::optional<std::string_view> /*tenant_id*/,
                                                           std::int64_t /*now*/) override {
    return std::vector<store::Session>{};
  }
  store::StoreResult<std::uint64_t> version() override { return 0; }
  store::StoreResult<store::RevocationChanges> revocations_since(std::uint64_t /*since*/,
                                                                 std::int64_t /*now*/) override {
    return store::RevocationChanges{};
  }
  store::StoreResult<store::PruneCounts> prune(std::int64_t /*now*/) override { return store::PruneCounts{}; }
};

std::unique_ptr<RevocationList> never_stale_list(store::Store& store, RevocationReport& report) {
  RevocationList::Options options;
  // Never polled: the one sync at load stays good for the whole run.
  options.stale = std::chrono::hours(24 * 365);
  options.unix_now = fixed_clock;
  auto list = RevocationList::load(store, report, std::move(options));
  check(list.has_value(), "the forgetful store loads");
  return std::move(*list);
}

struct Fixture {
  ServeSettings settings;
  FixedKeys keys;
  Metrics metrics;
  ForgetfulStore store;
  RevocationReport report{metrics};
  std::unique_ptr<RevocationList> revocations = never_stale_list(store, report);
  StoreLink link{store, *revocations};
  std::unique_ptr<ServeApp> app;
  auth::TokenPair pair;

  Fixture() {
    settings.aud = {"api"};
    settings.claims_header = true;
    settings.issue_uids = {kIssuer};
    settings.cache_entries = 64;  // small, so that eviction runs too
    auto snapshot = std::make_shared<KeySnapshot>();
    const std::vector<auth::Jwk> keys_held{auth::forging::eddsa_key("ed", kSeed)};
    auto engine = auth::JwtEngine::create(keys_held);
    check(engine.has_value(), "the fuzzing key makes an engine");
    snapshot->engine = std::make_shared<const auth::JwtEngine>(std::move(*engine));
    snapshot->jwks_json = R"({"keys":[]})";
    snapshot->etag = "\"fuzz\"";
    snapshot->generation = 1;
    keys.snapshot = snapshot;
    auth::JwtIssueClaims claims;
    claims.sub = "ada";
    claims.role = "admin";
    claims.aud = "api";
    claims.scope = "read write";
    claims.sid = "fuzz-session";  // so that a refresh reaches the store
    const auto issued = keys.snapshot->engine->issue_pair_at(kNow, claims);
    check(issued.has_value(), "the fuzzing pair is issued");
    pair = *issued;
    app = std::make_unique<ServeApp>(settings, keys, metrics, &link, fixed_clock);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void answer(Request request) {
  Fixture& f = fixture();
  const auto with_pair = [&](std::string text) {
    replace_all(text, "@ACCESS@", f.pair.access_token);
    replace_all(text, "@REFRESH@", f.pair.refresh_token);
    return text;
  };
  request.body() = with_pair(std::move(request.body()));
  std::vector<std::string> authorization;
  for (const auto& field : request) {
    if (field.name() == http::field::authorization) authorization.push_back(with_pair(std::string(field.value())));
  }
  request.erase(http::field::authorization);
  for (const std::string& value : authorization) request.insert(http::field::authorization, value);

  for (const Peer& peer : {Peer{"127.0.0.1:40000", std::nullopt, false}, Peer{"unix", kIssuer, true}}) {
    const Answer answer = f.app->handle(request, peer);
    check(answer.response.result_int() < 500, "nothing a client sends gets 5xx");
    check(!answer.outcome.empty(), "every answer has an outcome");
    for (const auto& field : answer.response)
      for (const char c : field.value()) check(c != '\r' && c != '\n', "no header value breaks a line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // As a connection reads them: request after request, each with the
  // server's limits, until the bytes end or one does not read.
  std::string_view rest = input;
  while (!rest.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    parser.eager(true);
    boost::beast::error_code error;
    while (!parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      if (error == http::error::need_more) {
        error = {};
        parser.put_eof(error);
        break;
      }
      if (error || used == 0) break;
    }
    if (error || !parser.is_done()) return 0;
    answer(parser.release());
  }
  return 0;
}
