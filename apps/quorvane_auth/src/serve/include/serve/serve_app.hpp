#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "serve/http_exchange.hpp"
#include "serve/key_state.hpp"
#include "serve/metrics.hpp"
#include "serve/serve_settings.hpp"
#include "serve/server_log.hpp"
#include "sessions/revocation_list.hpp"
#include "sessions/sessions.hpp"
#include "store.hpp"

namespace quorvane::cli::serve {

class Authenticator;

/// What the revocation list reports as it follows the store, shown at
/// /metrics and written to serve's log.
class RevocationReport final : public sessions::RevocationList::Observer {
 public:
  /// `metrics` is borrowed for the report's lifetime.
  explicit RevocationReport(Metrics& metrics) noexcept : metrics_(metrics) {}

  void revocations_known(std::size_t count) noexcept override { metrics_.set_revocations_known(count); }
  void sync_failed() noexcept override { metrics_.count_store_sync_failure(); }
  void synced(std::chrono::steady_clock::time_point at) noexcept override { metrics_.store_synced(at); }
  void log(std::string_view line) noexcept override { log_line(line); }

 private:
  Metrics& metrics_;
};

/// What serve's store-backed endpoints use: the store, and the revocation
/// list that follows it.
struct StoreLink {
  store::Store& store;
  sessions::RevocationList& revocations;
};

/// The endpoints of `serve`: /auth, /.well-known/jwks.json, /token, /revoke,
/// /issue, /healthz and /metrics, as the server's RequestHandler.
class ServeApp final : public RequestHandler {
 public:
  /// Unix seconds, read once per request.
  using Clock = std::int64_t (*)() noexcept;

  /// `store`: null (stateless) answers POST /token and /revoke with 404.
  /// All are borrowed for the app's lifetime. `clock`: the system's unless a
  /// test sets its own.
  ServeApp(const ServeSettings& settings, KeySource& keys, Metrics& metrics, const StoreLink* store,
           Clock clock = nullptr);
  ~ServeApp() override;

  [[nodiscard]] Answer handle(const Request& request, const Peer& peer) override;
  /// /token, /revoke and /issue, with a store.
  [[nodiscard]] std::optional<Endpoint> store_bound(const Request& request, const Peer& peer) const override;
  [[nodiscard]] Answer store_busy(const Request& request, Endpoint endpoint) const override;

 private:
  enum class Match : std::uint8_t { kExact, kPrefix };
  enum class Listener : std::uint8_t { kMain, kIssue };  ///< --listen, or --issue-listen
  /// A row of the route table.
  struct Route {
    std::string_view path;  ///< the path, or the prefix it begins with
    Match match;
    Listener listener;
    Endpoint endpoint;
    bool store_bound;  ///< with a store, answered on the store's threads
    Answer (*answer)(ServeApp& app, const Request& request, const Peer& peer, std::optional<std::string_view> query);
  };
  [[nodiscard]] static std::span<const Route> routes() noexcept;
  /// The route of `path` on its listener; null for none.
  [[nodiscard]] static const Route* route_of(std::string_view path, bool issue_listener) noexcept;

  [[nodiscard]] Answer auth(const Request& request, std::optional<std::string_view> query);
  [[nodiscard]] Answer jwks(const Request& request) const;
  /// `client`: asked just before the store is, when it can tell.
  [[nodiscard]] Answer token(const Request& request, const ClientProbe* client);
  /// The store's word on a refresh, counted (and logged for a reuse); none
  /// when the store failed.
  [[nodiscard]] std::optional<store::RotationOutcome> rotation_of(
      const auth::JwtClaims& presented, const sessions::SessionResult<sessions::Refreshed>& refreshed);
  [[nodiscard]] Answer revoke(const Request& request, bool issue_listener);
  [[nodiscard]] Answer issue(const Request& request);
  /// The answer's outcome for a family /issue could not start, counted and
  /// logged.
  [[nodiscard]] std::string_view family_not_kept(const sessions::SessionError& error);
  /// Logs a peer the issue listener refused, at most once a minute per uid:
  /// a client wired to the wrong user learns why, a loop of them floods nothing.
  void log_refused_peer(std::optional<uid_t> uid, std::int64_t now);
  [[nodiscard]] Answer health(const Request& request) const;
  [[nodiscard]] Answer metrics(const Request& request) const;

  const ServeSettings& settings_;
  KeySource& keys_;
  Metrics& metrics_;
  store::Store* store_;
  sessions::RevocationList* revocations_;
  Clock clock_;
  std::unique_ptr<Authenticator> authenticator_;  ///< /auth's decision
  std::mutex refused_mutex_;
  std::unordered_map<uid_t, std::int64_t> refused_logged_;  ///< uid: when it was last logged
};

}  // namespace quorvane::cli::serve
