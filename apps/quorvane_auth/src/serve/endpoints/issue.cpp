// POST /issue, at --issue-listen: a pair issued for the claims of a JSON body, and its family started in the store.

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

namespace {

// With a store, a pair starts a family whose revocation is kept until the
// family ends: no access token may outlive it.
constexpr std::string_view kTtlPastSession =
    "ttl is at most 2592000 seconds with a store: an access token ends no later than its session";
static_assert(auth::kJwtRefreshLifetimeSeconds == 2592000, "kTtlPastSession names it");

}  // namespace

Answer ServeApp::issue(const Request& request) {
  if (request.method() != http::verb::post) return not_allowed(request, Endpoint::kIssue, "POST");
  const auto snapshot = keys_.current();
  // A server that verifies with public keys only has nothing to issue with.
  if (!snapshot || !snapshot->engine || !snapshot->engine->can_issue()) return not_found(request, Endpoint::kIssue);
  Answer answer = answer_for(request, Endpoint::kIssue);
  const auto refuse = [&](std::string_view description) -> Answer& {
    return with_json(answer, http::status::bad_request, "bad_request", oauth_error("invalid_request", description));
  };

  const auto body = auth::read_json_object(request.body(), "the request");
  if (!body) return refuse("the body is not one JSON object");
  // Texts are borrowed from the body as read.
  auth::JwtIssueClaims claims;
  claims.iss = settings_.iss;
  std::optional<std::vector<std::string>> audiences;
  std::optional<auth::JwtCustomClaims> custom;
  bool has_sub = false;
  constexpr std::array<std::string_view, 8> kMembers{"sub", "email", "role",  "tenant_id",
                                                     "ttl", "aud",   "scope", "claims"};
  std::array<bool, kMembers.size()> seen{};
  for (const auth::JsonMember& member : body->members) {
    const auto known = std::find(kMembers.begin(), kMembers.end(), member.name);
    if (known == kMembers.end())
      return refuse("a member is none of sub, email, role, tenant_id, ttl, aud, scope, claims");
    const auto at = static_cast<std::size_t>(known - kMembers.begin());
    if (seen[at]) return refuse("a member is given twice");
    seen[at] = true;
    switch (at) {
      case 0:
      case 1:
      case 2:
      case 3: {
        if (!member.text) return refuse("sub, email, role and tenant_id are texts");
        std::string_view* const texts[] = {&claims.sub, &claims.email, &claims.role, &claims.tenant_id};
        *texts[at] = *member.text;
        has_sub = has_sub || at == 0;
        break;
      }
      case 4:
        if (!member.number || *member.number < 1 || *member.number > auth::kJwtMaxLifetimeSeconds)
          return refuse("ttl is a whole number of seconds, 1 to 31536000");
        claims.ttl = *member.number;
        if (store_ != nullptr && claims.ttl > auth::kJwtRefreshLifetimeSeconds) return refuse(kTtlPastSession);
        break;
      case 5:
        audiences = audiences_of(member);
        if (!audiences) return refuse("aud is a text or an array of texts, none empty");
        claims.aud = *audiences;
        break;
      case 6:
        if (!member.text || !auth::is_valid_scope(*member.text)) return refuse("scope is scope-tokens one space apart");
        claims.scope = *member.text;
        break;
      default: {
        if (member.value_json.empty() || member.value_json.front() != '{') return refuse("claims is an object");
        auto read = auth::read_custom_claims(member.value_json, "the custom claims");
        if (!read) return refuse(read.error().message());
        custom = std::move(*read);
        claims.custom_claims = custom->json;
        break;
      }
    }
  }
  if (!has_sub || claims.sub.empty()) return refuse("sub is required");
  const std::int64_t now = clock_();
  if (store_ == nullptr) {
    const auto pair = snapshot->engine->issue_pair_at(now, claims);
    if (!pair) return refuse(pair.error().message());
    return with_json(answer, http::status::ok, "ok", pair_json(*pair));
  }
  // With a store, the pair starts a family: its id in both tokens.
  auto started = sessions::Sessions(*store_, *snapshot->engine).issue(now, claims);
  if (!started) {
    if (const auto* error = std::get_if<auth::JwtError>(&started.error())) return refuse(error->message());
    const std::string_view failed = family_not_kept(started.error());
    if (failed == kTextRefused) return refuse("sub, tenant_id and iss hold no NUL byte where a store keeps them");
    return with_json(answer, http::status::service_unavailable, failed, oauth_error("temporarily_unavailable"));
  }
  return with_json(answer, http::status::ok, "ok", pair_json(started->issued.pair));
}

std::string_view ServeApp::family_not_kept(const sessions::SessionError& error) {
  const auto* failure = std::get_if<store::StoreError>(&error);
  if (failure == nullptr) {
    log_line("POST /issue: the family was not started");
    return "issue_failed";
  }
  if (failure->kind == store::StoreError::Kind::kRefused) {
    log_line("POST /issue: " + failure->message);
    return kTextRefused;
  }
  metrics_.count_store_error();
  log_line("POST /issue: the store failed: " + failure->message);
  return "store_error";
}

}  // namespace quorvane::cli::serve
