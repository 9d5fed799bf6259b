// The router: which endpoint answers a request, on which listener, and
// whether its answer waits on the store.

#include "serve/serve_app.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "auth/authenticator.hpp"
#include "endpoints/answers.hpp"
#include "http/http_values.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "serve/server_log.hpp"

namespace quorvane::cli::serve {

namespace {

std::int64_t system_clock() noexcept { return auth::unix_now(); }

}  // namespace

ServeApp::ServeApp(const ServeSettings& settings, KeySource& keys, Metrics& metrics, const StoreLink* store,
                   Clock clock)
    : settings_(settings),
      keys_(keys),
      metrics_(metrics),
      store_(store != nullptr ? &store->store : nullptr),
      revocations_(store != nullptr ? &store->revocations : nullptr),
      clock_(clock != nullptr ? clock : system_clock),
      authenticator_(std::make_unique<Authenticator>(settings, keys, metrics, revocations_, clock_)) {}

ServeApp::~ServeApp() = default;

// The routes of serve: a path (or a prefix), the listener it is served on,
// its endpoint, whether its answer waits on the store, and the handler. The
// handlers check their methods themselves, each in its own order (a route
// with nothing to serve is 404 before its method is looked at).
std::span<const ServeApp::Route> ServeApp::routes() noexcept {
  using enum Match;
  using enum Listener;
  static constexpr std::array<Route, 10> kRoutes{{
      {"/auth", kExact, kMain, Endpoint::kAuth, false,
       [](ServeApp& app, const Request& request, const Peer& /*peer*/, std::optional<std::string_view> query) {
         return app.auth(request, query);
       }},
      // Below /auth/ comes the client's own path and query, as Envoy's
      // ext_authz asks (path_prefix): that query is the client's, and
      // demands nothing.
      {"/auth/", kPrefix, kMain, Endpoint::kAuth, false,
       [](ServeApp& app, const Request& request, const Peer& /*peer*/, std::optional<std::string_view> /*query*/) {
         return app.auth(request, std::nullopt);
       }},
      {"/.well-known/jwks.json", kExact, kMain, Endpoint::kJwks, false,
       [](ServeApp& app, const Request& request, const Peer& /*peer*/, std::optional<std::string_view> /*query*/) {
         return app.jwks(request);
       }},
      {"/token", kExact, kMain, Endpoint::kToken, true,
       [](ServeApp& app, const Request& request, const Peer& peer, std::optional<std::string_view> /*query*/) {
         return app.store_ != nullptr ? app.token(request, peer.client) : not_found(request, Endpoint::kToken);
       }},
      {"/revoke", kExact, kMain, Endpoint::kRevoke, true,
       [](ServeApp& app, const Request& request, const Peer& /*peer*/, std::optional<std::string_view> /*query*/) {
         return app.revoke(request, false);
       }},
      {"/healthz", kExact, kMain, Endpoint::kHealth, false,
       [](ServeApp& app, const Request& request, const Peer& /*peer*/, std::optional<std::string_view> /*query*/) {
         return app.health(request);
       }},
      {"/metrics", kExact, kMain, Endpoint::kMetrics, false,
       [](ServeApp& app, const Request& request, const Peer& /*peer*/, std::optional<std::string_view> /*query*/) {
         return app.metrics(request);
       }},
      // Tokens are issued on the issue listener alone.
      {"/issue", kExact, kMain, Endpoint::kIssue, false,
       [](ServeApp& /*app*/, const Request& request, const Peer& /*peer*/, std::optional<std::string_view> /*query*/) {
         return not_found(request, Endpoint::kIssue);
       }},
      // The issue listener serves /issue and /revoke to the uids named, and
      // nothing else.
      {"/issue", kExact, kIssue, Endpoint::kIssue, true,
       [](ServeApp& app, const Request& request, const Peer& /*peer*/, std::optional<std::string_view> /*query*/) {
         return app.issue(request);
       }},
      {"/revoke", kExact, kIssue, Endpoint::kRevoke, true,
       [](ServeApp& app, const Request& request, const Peer& /*peer*/, std::optional<std::string_view> /*query*/) {
         return app.revoke(request, true);
       }},
  }};
  return kRoutes;
}

const ServeApp::Route* ServeApp::route_of(std::string_view path, bool issue_listener) noexcept {
  const Listener listener = issue_listener ? Listener::kIssue : Listener::kMain;
  for (const Route& route : routes()) {
    if (route.listener != listener) continue;
    if (route.match == Match::kExact ? path == route.path : path.starts_with(route.path)) return &route;
  }
  return nullptr;
}

Answer ServeApp::handle(const Request& request, const Peer& peer) {
  const std::string_view target = request.target();
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::optional<std::string_view> query =
      question == std::string_view::npos ? std::nullopt : std::optional(target.substr(question + 1));

  const Route* route = route_of(path, peer.issue_listener);
  if (route == nullptr) return not_found(request, Endpoint::kOther);
  if (peer.issue_listener && (!peer.uid || std::find(settings_.issue_uids.begin(), settings_.issue_uids.end(),
                                                     *peer.uid) == settings_.issue_uids.end())) {
    log_refused_peer(peer.uid, clock_());
    return not_found(request, route->endpoint);
  }
  return route->answer(*this, request, peer, query);
}

void ServeApp::log_refused_peer(std::optional<uid_t> uid, std::int64_t now) {
  constexpr std::int64_t kQuietSeconds = 60;
  // Enough for every user of a machine; past it the oldest are forgotten.
  constexpr std::size_t kMostRemembered = 4096;
  const uid_t key = uid.value_or(static_cast<uid_t>(-1));
  {
    const std::lock_guard lock(refused_mutex_);
    if (refused_logged_.size() >= kMostRemembered)
      std::erase_if(refused_logged_, [now](const auto& entry) { return now - entry.second >= kQuietSeconds; });
    if (refused_logged_.size() >= kMostRemembered) refused_logged_.clear();
    const auto [at, added] = refused_logged_.try_emplace(key, now);
    if (!added && now - at->second < kQuietSeconds) return;
    at->second = now;
  }
  log_line(uid ? "the issue listener refused a peer of uid " + std::to_string(*uid) +
                     ": not one of --issue-uid (logged at most once a minute per uid)"
               : std::string("the issue listener refused a peer whose uid could not be read"));
}

std::optional<Endpoint> ServeApp::store_bound(const Request& request, const Peer& peer) const {
  if (store_ == nullptr) return std::nullopt;
  const std::string_view target = request.target();
  const Route* route = route_of(target.substr(0, target.find('?')), peer.issue_listener);
  if (route == nullptr || !route->store_bound) return std::nullopt;
  return route->endpoint;
}

Answer ServeApp::store_busy(const Request& request, Endpoint endpoint) const {
  Answer answer = answer_for(request, endpoint);
  with_json(answer, http::status::service_unavailable, "store_busy", oauth_error("temporarily_unavailable"));
  answer.response.set(http::field::retry_after, "1");
  return answer;
}

}  // namespace quorvane::cli::serve
