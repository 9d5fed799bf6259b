// POST /revoke: a token, a session or a subject revoked in the store (RFC 7009).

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
#include "sessions/sessions.hpp"

namespace quorvane::cli::serve {

Answer ServeApp::revoke(const Request& request, bool issue_listener) {
  if (store_ == nullptr) return not_found(request, Endpoint::kRevoke);
  if (request.method() != http::verb::post) return not_allowed(request, Endpoint::kRevoke, "POST");
  Answer answer = answer_for(request, Endpoint::kRevoke);
  const auto invalid_request = [&](std::string_view description) -> Answer& {
    return with_json(answer, http::status::bad_request, "invalid_request", oauth_error("invalid_request", description));
  };
  // RFC 7009 section 2.2: the same answer whether anything was revoked, so
  // that it tells nothing of a token's standing.
  const auto done = [&](std::string_view outcome) -> Answer& {
    answer.response.result(http::status::ok);
    answer.response.set(http::field::cache_control, "no-store");
    answer.outcome = outcome;
    return answer;
  };
  if (!media_type_is(request[http::field::content_type], kFormType))
    return invalid_request("the body must be application/x-www-form-urlencoded");
  const auto fields = read_form(request.body());
  if (!fields) return invalid_request("the body is not a form");
  // token_type_hint only speeds up a search this server does not make: it
  // tells a token's type by verifying it, and ignores the hint.
  std::optional<std::string_view> token;
  bool hinted = false;
  for (const FormField& field : *fields) {
    if (field.value.empty()) continue;
    if (field.name == "token") {
      if (token) return invalid_request("a parameter is given twice");
      token = field.value;
    } else if (field.name == "token_type_hint") {
      if (hinted) return invalid_request("a parameter is given twice");
      hinted = true;
    }
  }
  if (!token) return invalid_request("token is missing");

  const auto snapshot = keys_.current();
  if (!snapshot || !snapshot->engine)
    return with_json(answer, http::status::service_unavailable, "no_keys", oauth_error("temporarily_unavailable"));
  const auth::JwtEngine& engine = *snapshot->engine;
  const std::int64_t now = clock_();
  auth::JwtChecks checks = command_line_checks(settings_);

  sessions::Sessions sessions(*store_, engine);
  sessions::SessionResult<sessions::RevokedToken> revoked;
  if (const auto refresh = engine.verify_refresh_token_at(now, *token, checks)) {
    revoked = sessions.revoke_verified(*refresh, true);
  } else if (refresh.error().code() == auth::JwtErrorCode::kWrongTokenType) {
    // Told from the header alone, before any signature: were it told after,
    // a forged token and a genuine one would get different answers, and the
    // endpoint would say which access tokens are ours.
    if (!issue_listener)
      return with_json(answer, http::status::bad_request, "unsupported_token_type",
                       oauth_error("unsupported_token_type", "only refresh tokens are revoked here"));
    // An access token is checked for the audiences it names itself: any of
    // ours is revoked, whoever it was meant for.
    std::vector<std::string> audiences;
    if (const auto decoded = auth::decode_token(*token)) {
      for (const auth::JsonMember& member : decoded->claims.members)
        if (member.name == "aud") audiences = audiences_of(member).value_or(std::vector<std::string>{});
    }
    if (!audiences.empty()) checks.aud = audiences;
    const auto access = engine.verify_access_token_at(now, *token, checks);
    if (!access) return done("not_verified");
    revoked = sessions.revoke_verified(*access, false);
  } else {
    return done("not_verified");
  }
  // An unknown family, or a token without a jti, is no error: the answer is the same.
  if (!revoked && std::holds_alternative<sessions::Refusal>(revoked.error())) return done("ok");
  if (!revoked) {
    const auto& failure = std::get<store::StoreError>(revoked.error());
    // A text that no store keeps names nothing it holds: there was nothing to revoke.
    if (failure.kind == store::StoreError::Kind::kRefused) return done("not_kept");
    metrics_.count_store_error();
    log_line("POST /revoke: the store failed: " + failure.message);
    return with_json(answer, http::status::service_unavailable, "store_error", oauth_error("temporarily_unavailable"));
  }
  return done("ok");
}

}  // namespace quorvane::cli::serve
