#pragma once

#include "serve/http_exchange.hpp"
#include "serve/key_state.hpp"
#include "serve/metrics.hpp"
#include "serve/refresh_ledger.hpp"
#include "serve/serve_settings.hpp"

namespace quorvane::cli::serve {

/// The endpoints of `serve`: /auth, /.well-known/jwks.json, /token, /issue,
/// /healthz and /metrics, as the server's RequestHandler.
class ServeApp final : public RequestHandler {
 public:
  /// `ledger`: null answers POST /token with 404. All are borrowed for the
  /// app's lifetime.
  ServeApp(const ServeSettings& settings, KeySource& keys, Metrics& metrics, RefreshLedger* ledger);
  ~ServeApp() override;

  [[nodiscard]] Answer handle(const Request& request, const Peer& peer) override;

 private:
  const ServeSettings& settings_;
  KeySource& keys_;
  Metrics& metrics_;
  RefreshLedger* ledger_;
};

}  // namespace quorvane::cli::serve
