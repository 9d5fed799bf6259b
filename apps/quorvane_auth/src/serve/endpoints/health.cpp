// GET /healthz: whether there are keys to verify with.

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

Answer ServeApp::health(const Request& request) const {
  if (request.method() != http::verb::get) return not_allowed(request, Endpoint::kHealth, "GET");
  Answer answer = answer_for(request, Endpoint::kHealth);
  // One snapshot is taken and both tests below use it, so a change of keys between them cannot mix
  // old and new.
  const auto snapshot = keys_.current();
  // Holding an engine is not enough: the key source must also report itself healthy. The null test
  // comes first because the engine is reached through the snapshot.
  if (snapshot && snapshot->engine && keys_.healthy()) return with_text(answer, http::status::ok, "ok", "ok\n");
  return with_text(answer, http::status::service_unavailable, "no_keys", "no keys\n");
}

}  // namespace quorvane::cli::serve
