// The router: which endpoint answers a request, on which listener, and whether its answer waits on the store.

#include "serve/serve_app.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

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
      cache_(settings.cache_entries, settings.cache_bytes) {}

ServeApp::~ServeApp() = default;

Answer ServeApp::handle(const Request& request, const Peer& peer) {
  const std::string_view target = request.target();
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::optional<std::string_view> query =
      question == std::string_view::npos ? std::nullopt : std::optional(target.substr(question + 1));

  // The issue listener serves /issue and /revoke to the uids named, and
  // nothing else.
  if (peer.issue_listener) {
    const Endpoint endpoint =
        path == "/issue" ? Endpoint::kIssue : (path == "/revoke" ? Endpoint::kRevoke : Endpoint::kOther);
    if (endpoint == Endpoint::kOther) return not_found(request, endpoint);
    if (!peer.uid ||
        std::find(settings_.issue_uids.begin(), settings_.issue_uids.end(), *peer.uid) == settings_.issue_uids.end()) {
      log_refused_peer(peer.uid, clock_());
      return not_found(request, endpoint);
    }
    return endpoint == Endpoint::kIssue ? issue(request) : revoke(request, true);
  }
  if (path == "/auth") return auth(request, query);
  // Below /auth/ comes the client's own path and query, as Envoy's ext_authz
  // asks (path_prefix): that query is the client's, and demands nothing.
  if (path.starts_with("/auth/")) return auth(request, std::nullopt);
  if (path == "/.well-known/jwks.json") return jwks(request);
  if (path == "/token") return store_ != nullptr ? token(request, peer.client) : not_found(request, Endpoint::kToken);
  if (path == "/revoke") return revoke(request, false);
  if (path == "/healthz") return health(request);
  if (path == "/metrics") return metrics(request);
  if (path == "/issue") return not_found(request, Endpoint::kIssue);
  return not_found(request, Endpoint::kOther);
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
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/revoke") return Endpoint::kRevoke;
  if (path == (peer.issue_listener ? "/issue" : "/token"))
    return peer.issue_listener ? Endpoint::kIssue : Endpoint::kToken;
  return std::nullopt;
}

Answer ServeApp::store_busy(const Request& request, Endpoint endpoint) const {
  Answer answer = answer_for(request, endpoint);
  with_json(answer, http::status::service_unavailable, "store_busy", oauth_error("temporarily_unavailable"));
  answer.response.set(http::field::retry_after, "1");
  return answer;
}

}  // namespace quorvane::cli::serve
