#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "serve/http_exchange.hpp"
#include "serve/key_state.hpp"
#include "serve/metrics.hpp"
#include "serve/refresh_ledger.hpp"
#include "serve/serve_settings.hpp"
#include "serve/token_cache.hpp"

namespace quorvane::cli::serve {

/// The endpoints of `serve`: /auth, /.well-known/jwks.json, /token, /issue,
/// /healthz and /metrics, as the server's RequestHandler.
class ServeApp final : public RequestHandler {
 public:
  /// Unix seconds, read once per request.
  using Clock = std::int64_t (*)() noexcept;

  /// `ledger`: null answers POST /token with 404. All are borrowed for the
  /// app's lifetime. `clock`: the system's unless a test sets its own.
  ServeApp(const ServeSettings& settings, KeySource& keys, Metrics& metrics, RefreshLedger* ledger,
           Clock clock = nullptr);
  ~ServeApp() override;

  [[nodiscard]] Answer handle(const Request& request, const Peer& peer) override;

 private:
  [[nodiscard]] Answer auth(const Request& request, std::optional<std::string_view> query);
  [[nodiscard]] Answer jwks(const Request& request) const;
  [[nodiscard]] Answer token(const Request& request);
  [[nodiscard]] Answer issue(const Request& request) const;
  [[nodiscard]] Answer health(const Request& request) const;
  [[nodiscard]] Answer metrics(const Request& request) const;

  const ServeSettings& settings_;
  KeySource& keys_;
  Metrics& metrics_;
  RefreshLedger* ledger_;
  Clock clock_;
  TokenCache cache_;
};

}  // namespace quorvane::cli::serve
