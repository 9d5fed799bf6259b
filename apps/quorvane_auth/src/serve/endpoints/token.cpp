// POST /token: a refresh token rotated through the store.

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

Answer ServeApp::token(const Request& request, const ClientProbe* client) {
  if (request.method() != http::verb::post) return not_allowed(request, Endpoint::kToken, "POST");
  Answer answer = answer_for(request, Endpoint::kToken);
  const auto invalid_request = [&](std::string_view description) -> Answer& {
    return with_json(answer, http::status::bad_request, "invalid_request", oauth_error("invalid_request", description));
  };
  const auto invalid_grant = [&](std::string_view outcome) -> Answer& {
    return with_json(answer, http::status::bad_request, outcome,
                     oauth_error("invalid_grant", "the refresh token is invalid, expired or spent"));
  };
  if (!media_type_is(request[http::field::content_type], kFormType))
    return invalid_request("the body must be application/x-www-form-urlencoded");
  const auto fields = read_form(request.body());
  if (!fields) return invalid_request("the body is not a form");
  // Parameters without a value count as left out (RFC 6749 section 3.1);
  // others than ours are ignored, but for scope, which a refresh here cannot
  // narrow.
  std::optional<std::string_view> grant_type;
  std::optional<std::string_view> refresh_token;
  for (const FormField& field : *fields) {
    if (field.value.empty()) continue;
    std::optional<std::string_view>* slot = nullptr;
    if (field.name == "grant_type") slot = &grant_type;
    else if (field.name == "refresh_token") slot = &refresh_token;
    else if (field.name == "scope") return invalid_request("a refresh keeps the scope: scope is not taken");
    if (slot == nullptr) continue;
    if (*slot) return invalid_request("a parameter is given twice");
    *slot = field.value;
  }
  if (!grant_type) return invalid_request("grant_type is missing");
  if (*grant_type != "refresh_token")
    return with_json(answer, http::status::bad_request, "unsupported_grant_type",
                     oauth_error("unsupported_grant_type", "only refresh_token is granted here"));
  if (!refresh_token) return invalid_request("refresh_token is missing");

  const auto snapshot = keys_.current();
  if (!snapshot || !snapshot->engine || !snapshot->engine->can_issue())
    return with_json(answer, http::status::service_unavailable, "no_keys", oauth_error("temporarily_unavailable"));
  const auth::JwtEngine& engine = *snapshot->engine;
  const std::int64_t now = clock_();
  const auth::JwtChecks checks = command_line_checks(settings_);
  const auto presented = engine.verify_refresh_token_at(now, *refresh_token, checks);
  if (!presented) return invalid_grant(auth::to_string(presented.error().code()));
  // Within the leeway past its exp, the session has no second left to give.
  if (!presented->jti || presented->exp - now < 1) return invalid_grant("expired");
  // Only a family the store keeps can tell a reused token from a fresh one.
  if (!presented->sid) return invalid_grant("no_session");

  // As the refresh command: the claims carried over, the session's access
  // lifetime, and nothing that outlives the session.
  sessions::Sessions sessions(*store_, engine);
  auto pending = sessions.prepare_refresh(now, *presented);
  if (!pending) {
    const auto* error = std::get_if<auth::JwtError>(&pending.error());
    log_line("POST /token: a verified refresh token issued nothing: " +
             (error != nullptr ? error->message() : std::string("it has no session")));
    return invalid_grant("issue_failed");
  }

  // A client that has gone (it gave up on a stalled server, and may have
  // refreshed elsewhere since) would find its token rotated away from it,
  // or, presented again after a later rotation, its session revoked as
  // reused: its refresh is not made, and it gets no answer.
  if (client != nullptr && client->client_gone()) {
    metrics_.count_client_gone();
    log_line("POST /token: the client closed its connection before its refresh was made: nothing was rotated");
    answer.unanswered = true;
    answer.outcome = "client_gone";
    return answer;
  }
  // The pair goes out only if the store takes its refresh token as the
  // family's current one.
  const auto refreshed = sessions.commit(std::move(*pending));
  const auto outcome = rotation_of(*presented, refreshed);
  if (!outcome)
    return with_json(answer, http::status::service_unavailable, "store_error", oauth_error("temporarily_unavailable"));
  if (*outcome == store::RotationOutcome::kReused) return invalid_grant("refresh_reused");
  if (*outcome == store::RotationOutcome::kRefused) return invalid_grant("refresh_refused");
  return with_json(answer, http::status::ok, *outcome == store::RotationOutcome::kRotated ? "ok" : "replayed",
                   pair_json(refreshed->issued.pair));
}

std::optional<store::RotationOutcome> ServeApp::rotation_of(
    const auth::JwtClaims& presented, const sessions::SessionResult<sessions::Refreshed>& refreshed) {
  if (refreshed) {
    metrics_.count_refresh(refreshed->outcome);
    return refreshed->outcome;
  }
  if (const auto* refusal = std::get_if<sessions::Refusal>(&refreshed.error())) {
    // The store's word, a reuse or a refusal: prepare_refresh made sure of a session.
    const auto outcome =
        *refusal == sessions::Refusal::kReused ? store::RotationOutcome::kReused : store::RotationOutcome::kRefused;
    metrics_.count_refresh(outcome);
    if (outcome == store::RotationOutcome::kReused)
      log_line("POST /token: a refresh token of session " + presented.sid.value_or("") +
               " was presented again after its rotation: the session is revoked");
    return outcome;
  }
  const auto& failure = std::get<store::StoreError>(refreshed.error());
  // A text that no store keeps (a NUL byte) names no family of its: the
  // token is refused as one of an unknown family, and the store is fine.
  if (failure.kind == store::StoreError::Kind::kRefused) return store::RotationOutcome::kRefused;
  metrics_.count_store_error();
  log_line("POST /token: the store failed: " + failure.message);
  return std::nullopt;
}

}  // namespace quorvane::cli::serve
