/*
 * Answers /healthz from the key source's health, with 200 or 503, and any other target with 404.
 */
#include "serve/serve_app.hpp"

#include <boost/beast/http/field.hpp>

namespace quorvane::cli::serve {

// A first cut: /healthz alone.
ServeApp::ServeApp(const ServeSettings& settings, KeySource& keys, Metrics& metrics, RefreshLedger* ledger)
    : settings_(settings), keys_(keys), metrics_(metrics), ledger_(ledger) {}

ServeApp::~ServeApp() = default;

Answer ServeApp::handle(const Request& request, const Peer& /*peer*/) {
  Answer answer;
  answer.response.version(request.version());
  // The whole target is compared, query included, so "/healthz?x=1" gets the 404; the request
  // method is not looked at.
  if (request.target() == "/healthz") {
    answer.endpoint = Endpoint::kHealth;
    answer.response.result(keys_.healthy() ? http::status::ok : http::status::service_unavailable);
    answer.response.set(http::field::content_type, "text/plain");
    answer.response.body() = keys_.healthy() ? "ok\n" : "no keys\n";
    return answer;
  }
  answer.response.result(http::status::not_found);
  answer.outcome = "not_found";
  return answer;
}

}  // namespace quorvane::cli::serve
