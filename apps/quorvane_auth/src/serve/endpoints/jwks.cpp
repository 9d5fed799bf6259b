// GET /.well-known/jwks.json: the public keys, with their ETag.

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

Answer ServeApp::jwks(const Request& request) const {
  if (request.method() != http::verb::get) return not_allowed(request, Endpoint::kJwks, "GET");
  Answer answer = answer_for(request, Endpoint::kJwks);
  // The tag and the key set are both taken from this one snapshot, so an ETag is never sent with
  // the keys of another.
  const auto snapshot = keys_.current();
  // A shared secret has no public part to publish.
  if (!snapshot || !snapshot->jwks_json) return not_found(request, Endpoint::kJwks);
  // Both headers are set before the conditions are looked at, so a 304 carries them as well as a
  // 200.
  answer.response.set(http::field::cache_control, "max-age=300");
  answer.response.set(http::field::etag, snapshot->etag);
  // If-None-Match may come on several header lines, and each is tried; one that lists the current
  // tag is enough. With no such header the range is empty and the full set is sent.
  const auto conditions = request.equal_range(http::field::if_none_match);
  for (auto field = conditions.first; field != conditions.second; ++field) {
    if (entity_tag_listed(field->value(), snapshot->etag)) {
      // The client's copy is still current, so the answer leaves without a body or a content type.
      answer.response.result(http::status::not_modified);
      answer.outcome = "not_modified";
      return answer;
    }
  }
  answer.response.result(http::status::ok);
  answer.response.set(http::field::content_type, kJsonType);
  answer.response.body() = *snapshot->jwks_json;
  answer.outcome = "ok";
  return answer;
}

}  // namespace quorvane::cli::serve
