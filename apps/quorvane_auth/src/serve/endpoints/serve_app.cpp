#include "serve/serve_app.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "http/http_values.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "serve/server_log.hpp"

namespace quorvane::cli::serve {

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The challenges of /auth (RFC 6750 section 3): one fixed text for each
// way a token fails, never anything the token holds.
constexpr std::string_view kChallenge = "Bearer";

std::string_view challenge_of(auth::JwtErrorCode code) noexcept {
  using enum auth::JwtErrorCode;
  switch (code) {
    case kExpired: return R"(Bearer error="invalid_token", error_description="The access token expired")";
    case kNotYetValid: return R"(Bearer error="invalid_token", error_description="The access token is not valid yet")";
    case kBadSignature:
      return R"(Bearer error="invalid_token", error_description="The access token's signature does not verify")";
    case kMalformed: return R"(Bearer error="invalid_token", error_description="The access token is malformed")";
    case kWrongAudience:
      return R"(Bearer error="invalid_token", error_description="The access token is not for this audience")";
    case kWrongIssuer:
      return R"(Bearer error="invalid_token", error_description="The access token's issuer is not accepted")";
    case kUnknownKey:
      return R"(Bearer error="invalid_token", error_description="The access token names a key this server does not hold")";
    case kWrongTokenType:
      return R"(Bearer error="invalid_token", error_description="The token is not an access token")";
    case kKeySetting:
    case kInput:
    case kInsufficientScope: break;
  }
  return R"(Bearer error="invalid_token", error_description="The access token cannot be verified")";
}

constexpr std::string_view kRevokedChallenge =
    R"(Bearer error="invalid_token", error_description="The access token was revoked")";

constexpr std::string_view kNoKeysChallenge =
    R"(Bearer error="invalid_token", error_description="No key is available to verify the access token")";

// The X-Auth headers, in VerifiedToken::headers' order.
constexpr std::array<std::string_view, 5> kClaimHeaders{"X-Auth-Subject", "X-Auth-Email", "X-Auth-Role",
                                                        "X-Auth-Tenant", "X-Auth-Scope"};
constexpr std::string_view kClaimsHeader = "X-Auth-Claims";

Answer answer_for(const Request& request, Endpoint endpoint) {
  Answer answer;
  answer.response.version(request.version());
  answer.endpoint = endpoint;
  return answer;
}

Answer& with_text(Answer& answer, http::status status, std::string_view outcome, std::string_view body) {
  answer.response.result(status);
  answer.outcome = outcome;
  answer.response.set(http::field::content_type, kTextType);
  answer.response.body() = body;
  return answer;
}

Answer not_found(const Request& request, Endpoint endpoint) {
  Answer answer = answer_for(request, endpoint);
  with_text(answer, http::status::not_found, "not_found", "not found\n");
  return answer;
}

Answer not_allowed(const Request& request, Endpoint endpoint, std::string_view allow) {
  Answer answer = answer_for(request, endpoint);
  with_text(answer, http::status::method_not_allowed, "method_not_allowed", "method not allowed\n");
  answer.response.set(http::field::allow, allow);
  return answer;
}

// What a request to /auth demands beyond the command line's.
struct Demands {
  std::vector<std::string> aud;     ///< the token must name one of them
  std::vector<std::string> scopes;  ///< the token's scope must hold each
};

// Reads the query of /auth: aud and scope, each as often as wanted, never
// empty; a scope value may hold several scope-tokens one space apart.
std::optional<Demands> read_demands(std::optional<std::string_view> query) {
  Demands demands;
  if (!query) return demands;
  auto fields = read_form(*query);
  if (!fields) return std::nullopt;
  for (FormField& field : *fields) {
    if (field.value.empty()) return std::nullopt;
    if (field.name == "aud") {
      demands.aud.push_back(std::move(field.value));
    } else if (field.name == "scope" && auth::is_valid_scope(field.value)) {
      std::string_view scope = field.value;
      while (!scope.empty()) {
        const std::size_t space = scope.find(' ');
        demands.scopes.emplace_back(scope.substr(0, space));
        scope.remove_prefix(space == std::string_view::npos ? scope.size() : space + 1);
      }
    } else {
      return std::nullopt;
    }
  }
  return demands;
}

std::shared_ptr<const VerifiedToken> verified_token(auth::JwtClaims&& claims, std::uint64_t generation,
                                                    std::int64_t leeway, bool claims_header, bool keep_ids) {
  auto token = std::make_shared<VerifiedToken>();
  token->valid_until = claims.exp > std::numeric_limits<std::int64_t>::max() - leeway
                           ? std::numeric_limits<std::int64_t>::max()
                           : claims.exp + leeway;
  token->generation = generation;
  const auto header = [](const std::optional<std::string>& claim) {
    return claim ? std::string(header_safe(*claim)) : std::string();
  };
  token->headers = {header(claims.sub), header(claims.email), header(claims.role), header(claims.tenant_id),
                    header(claims.scope)};
  if (claims_header) append_base64url(claims.json, token->claims_base64url);
  if (claims.aud) token->aud = std::move(*claims.aud);
  token->scope = std::move(claims.scope);
  if (keep_ids) {
    RevocationIds& ids = token->ids;
    const auto take = [](std::optional<std::string>& claim, std::string& id) {
      if (claim) id = std::move(*claim);
    };
    take(claims.jti, ids.jti);
    take(claims.sid, ids.sid);
    take(claims.iss, ids.iss);
    take(claims.sub, ids.sub);
    take(claims.tenant_id, ids.tenant_id);
    ids.iat = claims.iat.value_or(0);
  }
  return token;
}

// Which of the request's demands the token fails, if any.
enum class Shortfall { kNone, kAudience, kScope };

Shortfall shortfall_of(const VerifiedToken& token, const Demands& demands) noexcept {
  if (!demands.aud.empty() && std::none_of(demands.aud.begin(), demands.aud.end(), [&](const std::string& aud) {
        return std::find(token.aud.begin(), token.aud.end(), aud) != token.aud.end();
      }))
    return Shortfall::kAudience;
  for (const std::string& scope : demands.scopes)
    if (!token.scope || !auth::scope_has(*token.scope, scope)) return Shortfall::kScope;
  return Shortfall::kNone;
}

// The media type of a Content-Type value, without its parameters, compared
// ignoring case.
bool media_type_is(std::string_view value, std::string_view type) noexcept {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::equal(value.begin(), value.end(), type.begin(), type.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
}

// The answers of /token and /issue: JSON that no cache keeps.
Answer& with_json(Answer& answer, http::status status, std::string_view outcome, std::string body) {
  answer.response.result(status);
  answer.outcome = outcome;
  answer.response.set(http::field::content_type, kJsonType);
  answer.response.set(http::field::cache_control, "no-store");
  answer.response.set(http::field::pragma, "no-cache");
  answer.response.body() = std::move(body);
  return answer;
}

std::string oauth_error(std::string_view error, std::string_view description = {}) {
  std::string body;
  auth::JsonObjectWriter writer(body);
  (void)writer.string("error", error);
  if (!description.empty() && !writer.string("error_description", description))
    (void)writer.string("error_description", "the request cannot be read");
  writer.close();
  return body;
}

std::string pair_json(const auth::TokenPair& pair) {
  std::string body;
  auth::JsonObjectWriter writer(body);
  // Base64url, dots and the fixed token type: nothing in them needs escaping.
  (void)writer.string("access_token", pair.access_token);
  (void)writer.string("token_type", pair.token_type);
  writer.integer("expires_in", pair.expires_in);
  (void)writer.string("refresh_token", pair.refresh_token);
  writer.close();
  return body;
}

std::int64_t system_clock() noexcept { return auth::unix_now(); }

// What every token must satisfy here, whatever the endpoint: the leeway and
// the issuer of the command line.
auth::JwtChecks command_line_checks(const ServeSettings& settings) {
  auth::JwtChecks checks;
  checks.leeway = settings.leeway;
  if (settings.iss) checks.iss = *settings.iss;
  return checks;
}

// The claims of a refresh token just issued, which the store keeps ids of.
std::optional<auth::JwtClaims> issued_refresh(const auth::JwtEngine& engine, std::int64_t now, std::string_view token) {
  auto claims = engine.verify_refresh_token_at(now, token);
  if (!claims || !claims->jti) return std::nullopt;
  return std::move(*claims);
}

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// start_family's outcome for a claim that no store keeps: the client's
// request is refused (400), where a store that failed is a 503.
constexpr std::string_view kTextRefused = "text_refused";

}  // namespace

ServeApp::ServeApp(const ServeSettings& settings, KeySource& keys, Metrics& metrics, const StoreLink* store,
                   Clock clock)
    : settings_(settings),
      keys_(keys),
      metrics_(metrics),
      store_(store != nullptr ? &store->store : nullptr),
      revocations_(store != nullptr ? &store->revocations : nullptr),
      clock_(clock != nullptr ? clock : system_clock),
      cache_(settings.cache_entries, settings.cache_bytes) {}

ServeApp::~ServeApp() = default;

Answer ServeApp::handle(const Request& request, const Peer& peer) {
  const std::string_view target = request.target();
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::optional<std::string_view> query =
      question == std::string_view::npos ? std::nullopt : std::optional(target.substr(question + 1));

  // The issue listener serves /issue and /revoke to the uids named, and
  // nothing else.
  if (peer.issue_listener) {
    const Endpoint endpoint =
        path == "/issue" ? Endpoint::kIssue : (path == "/revoke" ? Endpoint::kRevoke : Endpoint::kOther);
    if (endpoint == Endpoint::kOther) return not_found(request, endpoint);
    if (!peer.uid ||
        std::find(settings_.issue_uids.begin(), settings_.issue_uids.end(), *peer.uid) == settings_.issue_uids.end()) {
      log_refused_peer(peer.uid, clock_());
      return not_found(request, endpoint);
    }
    return endpoint == Endpoint::kIssue ? issue(request) : revoke(request, true);
  }
  if (path == "/auth") return auth(request, query);
  // Below /auth/ comes the client's own path and query, as Envoy's ext_authz
  // asks (path_prefix): that query is the client's, and demands nothing.
  if (path.starts_with("/auth/")) return auth(request, std::nullopt);
  if (path == "/.well-known/jwks.json") return jwks(request);
  if (path == "/token") return store_ != nullptr ? token(request, peer.client) : not_found(request, Endpoint::kToken);
  if (path == "/revoke") return revoke(request, false);
  if (path == "/healthz") return health(request);
  if (path == "/metrics") return metrics(request);
  if (path == "/issue") return not_found(request, Endpoint::kIssue);
  return not_found(request, Endpoint::kOther);
}

void ServeApp::log_refused_peer(std::optional<uid_t> uid, std::int64_t now) {
  constexpr std::int64_t kQuietSeconds = 60;
  // Enough for every user of a machine; past it the oldest are forgotten.
  constexpr std::size_t kMostRemembered = 4096;
  const uid_t key = uid.value_or(static_cast<uid_t>(-1));
  {
    const std::lock_guard lock(refused_mutex_);
    if (refused_logged_.size() >= kMostRemembered)
      std::erase_if(refused_logged_, [now](const auto& entry) { return now - entry.second >= kQuietSeconds; });
    if (refused_logged_.size() >= kMostRemembered) refused_logged_.clear();
    const auto [at, added] = refused_logged_.try_emplace(key, now);
    if (!added && now - at->second < kQuietSeconds) return;
    at->second = now;
  }
  log_line(uid ? "the issue listener refused a peer of uid " + std::to_string(*uid) +
                     ": not one of --issue-uid (logged at most once a minute per uid)"
               : std::string("the issue listener refused a peer whose uid could not be read"));
}

std::optional<Endpoint> ServeApp::store_bound(const Request& request, const Peer& peer) const {
  if (store_ == nullptr) return std::nullopt;
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/revoke") return Endpoint::kRevoke;
  if (path == (peer.issue_listener ? "/issue" : "/token"))
    return peer.issue_listener ? Endpoint::kIssue : Endpoint::kToken;
  return std::nullopt;
}

Answer ServeApp::store_busy(const Request& request, Endpoint endpoint) const {
  Answer answer = answer_for(request, endpoint);
  with_json(answer, http::status::service_unavailable, "store_busy", oauth_error("temporarily_unavailable"));
  answer.response.set(http::field::retry_after, "1");
  return answer;
}

Answer ServeApp::auth(const Request& request, std::optional<std::string_view> query) {
  Answer answer = answer_for(request, Endpoint::kAuth);
  const auto demands = read_demands(query);
  if (!demands)
    return with_text(answer, http::status::bad_request, "bad_query",
                     "the query takes aud and scope, each with a value, percent-encoded\n");

  const auto authorization = request.equal_range(http::field::authorization);
  if (authorization.first != authorization.second && std::next(authorization.first) != authorization.second)
    return with_text(answer, http::status::bad_request, "bad_request", "two Authorization headers\n");
  const BearerCredentials credentials = authorization.first == authorization.second
                                            ? BearerCredentials{}
                                            : bearer_credentials(authorization.first->value());

  const auto refuse = [&](VerifyOutcome outcome, std::string_view challenge) -> Answer& {
    metrics_.count_verification(outcome);
    answer.response.result(http::status::unauthorized);
    answer.response.set(http::field::www_authenticate, challenge);
    answer.outcome = to_string(outcome);
    return answer;
  };
  if (credentials.kind == BearerKind::kNone) return refuse(VerifyOutcome::kMissingToken, kChallenge);
  if (credentials.kind == BearerKind::kMalformed)
    return refuse(outcome_of(auth::JwtErrorCode::kMalformed), challenge_of(auth::JwtErrorCode::kMalformed));
  const auto snapshot = keys_.current();
  if (!snapshot || !snapshot->engine) return refuse(VerifyOutcome::kNoKeys, kNoKeysChallenge);

  const std::int64_t now = clock_();
  const auto verified = verified_access_token(*snapshot, credentials.token, now, demands->aud);
  if (!verified) {
    if (verified.error() == auth::JwtErrorCode::kUnknownKey) keys_.unknown_kid();
    return refuse(outcome_of(verified.error()), challenge_of(verified.error()));
  }
  const std::shared_ptr<const VerifiedToken>& token = *verified;
  // Checked on every answer, cached or not: a revocation reaches tokens
  // verified before it.
  const RevocationVerdict verdict =
      revocations_ != nullptr ? revocations_->check(token->ids, now) : RevocationVerdict::kAllowed;
  if (verdict == RevocationVerdict::kRevoked) return refuse(VerifyOutcome::kRevoked, kRevokedChallenge);
  if (verdict == RevocationVerdict::kStale) {
    metrics_.count_verification(VerifyOutcome::kStoreStale);
    return with_text(answer, http::status::service_unavailable, "store_stale",
                     "the revocation list is out of date: the store cannot be reached\n");
  }

  // A token cached as verified for one route's audience is not thereby
  // fit for a route that names none, when the command line names none
  // either: a token with an audience is for those who check it.
  if (settings_.aud.empty() && demands->aud.empty() && !token->aud.empty())
    return refuse(outcome_of(auth::JwtErrorCode::kWrongAudience), challenge_of(auth::JwtErrorCode::kWrongAudience));
  switch (shortfall_of(*token, *demands)) {
    case Shortfall::kAudience:
      return refuse(outcome_of(auth::JwtErrorCode::kWrongAudience), challenge_of(auth::JwtErrorCode::kWrongAudience));
    case Shortfall::kScope: {
      // The scopes demanded are scope-tokens, checked as the query was read.
      std::string challenge(
          R"(Bearer error="insufficient_scope", error_description="The access token lacks a scope this resource requires", scope=")");
      for (std::size_t i = 0; i < demands->scopes.size(); ++i) {
        if (i != 0) challenge += ' ';
        challenge += demands->scopes[i];
      }
      challenge += '"';
      refuse(outcome_of(auth::JwtErrorCode::kInsufficientScope), challenge);
      answer.response.result(http::status::forbidden);
      return answer;
    }
    case Shortfall::kNone: break;
  }
  metrics_.count_verification(VerifyOutcome::kOk);
  answer.response.result(http::status::ok);
  for (std::size_t i = 0; i < kClaimHeaders.size(); ++i) answer.response.set(kClaimHeaders[i], token->headers[i]);
  if (settings_.claims_header) answer.response.set(kClaimsHeader, token->claims_base64url);
  answer.outcome = "ok";
  return answer;
}

std::expected<std::shared_ptr<const VerifiedToken>, auth::JwtErrorCode> ServeApp::verified_access_token(
    const KeySnapshot& keys, std::string_view text, std::int64_t now, const std::vector<std::string>& route_aud) {
  TokenCache::Digest digest{};
  if (cache_.enabled()) {
    digest = TokenCache::digest_of(text);
    auto cached = cache_.find(digest, keys.generation, now);
    metrics_.count_cache(cached != nullptr);
    if (cached) return cached;
  }
  auth::JwtChecks checks = command_line_checks(settings_);
  // The command line's audiences bind every route; without them, the
  // route's demand is the one a token with an audience must meet.
  checks.aud = settings_.aud.empty() ? route_aud : settings_.aud;
  checks.keep_claims_json = settings_.claims_header;
  auto claims = keys.engine->verify_access_token_at(now, text, checks);
  if (!claims) return std::unexpected(claims.error().code());
  auto token = verified_token(std::move(*claims), keys.generation, settings_.leeway, settings_.claims_header,
                              revocations_ != nullptr);
  if (cache_.enabled()) cache_.insert(digest, token);
  return token;
}

Answer ServeApp::jwks(const Request& request) const {
  if (request.method() != http::verb::get) return not_allowed(request, Endpoint::kJwks, "GET");
  Answer answer = answer_for(request, Endpoint::kJwks);
  const auto snapshot = keys_.current();
  // A shared secret has no public part to publish.
  if (!snapshot || !snapshot->jwks_json) return not_found(request, Endpoint::kJwks);
  answer.response.set(http::field::cache_control, "max-age=300");
  answer.response.set(http::field::etag, snapshot->etag);
  const auto conditions = request.equal_range(http::field::if_none_match);
  for (auto field = conditions.first; field != conditions.second; ++field) {
    if (entity_tag_listed(field->value(), snapshot->etag)) {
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
  const auto pair = engine.issue_pair_at(now, auth::refreshed_claims(*presented, now));
  const auto next = pair ? issued_refresh(engine, now, pair->refresh_token) : std::nullopt;
  if (!next) {
    log_line("POST /token: a verified refresh token issued nothing: " +
             (pair ? std::string("its successor does not verify") : pair.error().message()));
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
  const auto outcome = rotation_of(*presented, *next->jti, now);
  if (!outcome)
    return with_json(answer, http::status::service_unavailable, "store_error", oauth_error("temporarily_unavailable"));
  if (*outcome == store::RotationOutcome::kReused) return invalid_grant("refresh_reused");
  if (*outcome == store::RotationOutcome::kRefused) return invalid_grant("refresh_refused");
  return with_json(answer, http::status::ok, *outcome == store::RotationOutcome::kRotated ? "ok" : "replayed",
                   pair_json(*pair));
}

std::optional<store::RotationOutcome> ServeApp::rotation_of(const auth::JwtClaims& presented, std::string_view next_jti,
                                                            std::int64_t now) {
  const auto outcome = store_->rotate({store::token_ids(presented), next_jti, now});
  if (!outcome) {
    // A text that no store keeps (a NUL byte) names no family of its: the
    // token is refused as one of an unknown family, and the store is fine.
    if (outcome.error().kind == store::StoreError::Kind::kRefused) return store::RotationOutcome::kRefused;
    metrics_.count_store_error();
    log_line("POST /token: the store failed: " + outcome.error().message);
    return std::nullopt;
  }
  metrics_.count_refresh(*outcome);
  if (*outcome == store::RotationOutcome::kReused)
    log_line("POST /token: a refresh token of session " + presented.sid.value_or("") +
             " was presented again after its rotation: the session is revoked");
  return *outcome;
}

Answer ServeApp::health(const Request& request) const {
  if (request.method() != http::verb::get) return not_allowed(request, Endpoint::kHealth, "GET");
  Answer answer = answer_for(request, Endpoint::kHealth);
  const auto snapshot = keys_.current();
  if (snapshot && snapshot->engine && keys_.healthy()) return with_text(answer, http::status::ok, "ok", "ok\n");
  return with_text(answer, http::status::service_unavailable, "no_keys", "no keys\n");
}

Answer ServeApp::metrics(const Request& request) const {
  if (request.method() != http::verb::get) return not_allowed(request, Endpoint::kMetrics, "GET");
  Answer answer = answer_for(request, Endpoint::kMetrics);
  answer.response.result(http::status::ok);
  answer.response.set(http::field::content_type, "text/plain; version=0.0.4");
  answer.response.body() = metrics_.render();
  answer.outcome = "ok";
  return answer;
}

namespace {

// The audiences of an /issue body: one text, or an array of texts; none
// empty. The array comes compact from the object's reader, so each element
// is a string read on its own.
std::optional<std::vector<std::string>> audiences_of(const auth::JsonMember& member) {
  if (member.text) {
    if (member.text->empty()) return std::nullopt;
    return std::vector<std::string>{*member.text};
  }
  std::string_view json = member.value_json;
  if (json.size() < 3 || json.front() != '[' || json.back() != ']') return std::nullopt;
  json = json.substr(1, json.size() - 2);
  std::vector<std::string> audiences;
  while (true) {
    if (json.empty() || json.front() != '"') return std::nullopt;
    std::size_t end = 1;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? std::size_t{2} : std::size_t{1};
    if (end >= json.size()) return std::nullopt;
    auto element = auth::read_json_object(std::string(R"({"a":)").append(json.substr(0, end + 1)) + "}", "aud");
    if (!element || element->members.size() != 1 || !element->members[0].text || element->members[0].text->empty())
      return std::nullopt;
    audiences.push_back(std::move(*element->members[0].text));
    json.remove_prefix(end + 1);
    if (json.empty()) return audiences;
    if (json.front() != ',') return std::nullopt;
    json.remove_prefix(1);
  }
}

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
  // With a store, the pair starts a family: its id in both tokens.
  const std::string family = store_ != nullptr ? store::new_family_id() : std::string();
  if (store_ != nullptr) claims.sid = family;
  const std::int64_t now = clock_();
  const auto pair = snapshot->engine->issue_pair_at(now, claims);
  if (!pair) return refuse(pair.error().message());
  if (store_ != nullptr) {
    if (const auto failed = start_family(*snapshot->engine, family, claims, pair->refresh_token, now)) {
      if (*failed == kTextRefused) return refuse("sub, tenant_id and iss hold no NUL byte where a store keeps them");
      return with_json(answer, http::status::service_unavailable, *failed, oauth_error("temporarily_unavailable"));
    }
  }
  return with_json(answer, http::status::ok, "ok", pair_json(*pair));
}

std::optional<std::string_view> ServeApp::start_family(const auth::JwtEngine& engine, std::string_view family,
                                                       const auth::JwtIssueClaims& claims,
                                                       std::string_view refresh_token, std::int64_t now) {
  const auto refresh = issued_refresh(engine, now, refresh_token);
  if (!refresh) {
    log_line("POST /issue: the refresh token issued does not verify");
    return "issue_failed";
  }
  const store::FamilyStart start{family,
                                 refresh->iss ? std::string_view(*refresh->iss) : std::string_view(),
                                 claims.sub,
                                 claims.tenant_id,
                                 refresh->iat.value_or(now),
                                 refresh->exp,
                                 *refresh->jti};
  if (auto started = store_->start_family(start); !started) {
    if (started.error().kind == store::StoreError::Kind::kRefused) {
      log_line("POST /issue: " + started.error().message);
      return kTextRefused;
    }
    metrics_.count_store_error();
    log_line("POST /issue: the store failed: " + started.error().message);
    return "store_error";
  }
  return std::nullopt;
}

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

  store::StoreResult<void> revoked;
  if (const auto refresh = engine.verify_refresh_token_at(now, *token, checks)) {
    if (refresh->sid) {
      // An unknown family is no error: the answer is the same.
      if (auto session = store_->revoke_session(*refresh->sid); !session)
        revoked = std::unexpected(std::move(session.error()));
    } else if (refresh->jti) {
      revoked = store_->revoke_token(*refresh->jti, refresh->exp);
    }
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
    if (access->jti) revoked = store_->revoke_token(*access->jti, access->exp);
  } else {
    return done("not_verified");
  }
  // A text that no store keeps names nothing it holds: there was nothing to revoke.
  if (!revoked && revoked.error().kind == store::StoreError::Kind::kRefused) return done("not_kept");
  if (!revoked) {
    metrics_.count_store_error();
    log_line("POST /revoke: the store failed: " + revoked.error().message);
    return with_json(answer, http::status::service_unavailable, "store_error", oauth_error("temporarily_unavailable"));
  }
  return done("ok");
}

}  // namespace quorvane::cli::serve
