// GET /metrics: the counters in the Prometheus text format.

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

// Neither the keys nor the store is consulted, so the counters can be read while /healthz answers
// 503.
Answer ServeApp::metrics(const Request& request) const {
  if (request.method() != http::verb::get) return not_allowed(request, Endpoint::kMetrics, "GET");
  Answer answer = answer_for(request, Endpoint::kMetrics);
  answer.response.result(http::status::ok);
  // The version is that of the Prometheus text format, by which a scraper picks its parser; it
  // must agree with what render() writes.
  answer.response.set(http::field::content_type, "text/plain; version=0.0.4");
  answer.response.body() = metrics_.render();
  answer.outcome = "ok";
  return answer;
}

}  // namespace quorvane::cli::serve
