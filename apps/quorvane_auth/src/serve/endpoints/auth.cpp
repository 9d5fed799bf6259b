// /auth: the authenticator's verdict on a request, as HTTP answers it.

#include "serve/serve_app.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "auth/authenticator.hpp"
#include "auth/claim_headers.hpp"
#include "endpoints/answers.hpp"
#include "http/http_values.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "serve/server_log.hpp"

namespace quorvane::cli::serve {

namespace {

// The challenges of /auth (RFC 6750 section 3): one fixed text for each
// way a token fails, never anything the token holds.
constexpr std::string_view kChallenge = "Bearer";

// The views returned point at string literals, so they outlive the request. The switch has no
// default: a compiler that warns about unhandled enumerators can then point out a code added
// later, which until it gets a case ends in the general text below.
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
    // These have no text of their own and take the general one. A token short of a scope is
    // answered by auth() with 403 and a challenge built there, from a verdict of its own.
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

// The challenge of a token refused for `outcome`.
std::string_view challenge_of(VerifyOutcome outcome) noexcept {
  switch (outcome) {
    case VerifyOutcome::kMissingToken: return kChallenge;
    case VerifyOutcome::kNoKeys: return kNoKeysChallenge;
    case VerifyOutcome::kRevoked: return kRevokedChallenge;
    // Neither is a refusal of the token: auth() asks for a challenge only under kRefused, and
    // answers a stale store with 503.
    case VerifyOutcome::kOk:
    case VerifyOutcome::kStoreStale: break;
  }
  // The cast counts on the remaining outcomes having the same numbers as the JwtErrorCode values
  // they stand for, so that an expired token's outcome finds the text of kExpired. Renumbering one
  // enum without the other would pair tokens with the wrong text.
  return challenge_of(static_cast<auth::JwtErrorCode>(outcome));
}

constexpr std::string_view kClaimsHeader = "X-Auth-Claims";

// Reads the query of /auth: aud and scope, each as often as wanted, never
// empty; a scope value may hold several scope-tokens one space apart.
std::optional<AuthDemands> read_demands(std::optional<std::string_view> query) {
  // Empty demands and nullopt differ: a request without a query demands nothing and goes on to
  // authentication, while nullopt means a query that cannot be read and becomes a 400.
  AuthDemands demands;
  if (!query) return demands;
  auto fields = read_form(*query);
  if (!fields) return std::nullopt;
  for (FormField& field : *fields) {
    // An empty value refuses the whole query. Were it skipped, a demand the caller wrote would
    // vanish and the token would be checked for less than was asked.
    if (field.value.empty()) return std::nullopt;
    if (field.name == "aud") {
      demands.aud.push_back(std::move(field.value));
    } else if (field.name == "scope" && auth::is_valid_scope(field.value)) {
      std::string_view scope = field.value;
      // With "read write", the space is found at 4, "read" is added and five characters are
      // dropped. For "write" no space is found: substr takes the rest and the whole of it is
      // dropped. Without the npos case, npos + 1 would wrap to 0 and the loop would never end.
      while (!scope.empty()) {
        const std::size_t space = scope.find(' ');
        demands.scopes.emplace_back(scope.substr(0, space));
        scope.remove_prefix(space == std::string_view::npos ? scope.size() : space + 1);
      }
    } else {
      // A misspelt name such as "scop" ends here too, as does a badly formed scope, so neither
      // passes for a query without demands.
      return std::nullopt;
    }
  }
  return demands;
}

}  // namespace

// The query is read before the token, so a bad query is a 400 whatever the token is. The method is
// not looked at. Each verdict but kAllowed returns from inside the switch; only an allowed request
// reaches the claim headers at the end.
Answer ServeApp::auth(const Request& request, std::optional<std::string_view> query) {
  Answer answer = answer_for(request, Endpoint::kAuth);
  const auto demands = read_demands(query);
  if (!demands)
    return with_text(answer, http::status::bad_request, "bad_query",
                     "the query takes aud and scope, each with a value, percent-encoded\n");
  const AuthResult result = authenticator_->authenticate(request, *demands);
  switch (result.verdict) {
    case AuthVerdict::kTwoAuthorizations:
      return with_text(answer, http::status::bad_request, "bad_request", "two Authorization headers\n");
    case AuthVerdict::kRefused:
      answer.response.result(http::status::unauthorized);
      // A request without a token gets the bare "Bearer", with no error named; the other outcomes
      // get an error and a description.
      answer.response.set(http::field::www_authenticate, challenge_of(result.outcome));
      answer.outcome = to_string(result.outcome);
      return answer;
    // Without a current revocation list a revoked token could not be told from a good one, so the
    // answer is 503 and not 200. It is no 401 either, since the token itself was not found at
    // fault.
    case AuthVerdict::kStale:
      return with_text(answer, http::status::service_unavailable, "store_stale",
                       "the revocation list is out of date: the store cannot be reached\n");
    case AuthVerdict::kScopeShort: {
      // The scopes demanded are scope-tokens, checked as the query was read.
      std::string challenge(
          R"(Bearer error="insufficient_scope", error_description="The access token lacks a scope this resource requires", scope=")");
      // Every scope demanded is listed, not only those the token lacks: demands of read and write
      // give scope="read write".
      for (std::size_t i = 0; i < demands->scopes.size(); ++i) {
        if (i != 0) challenge += ' ';
        challenge += demands->scopes[i];
      }
      challenge += '"';
      answer.response.result(http::status::forbidden);
      answer.response.set(http::field::www_authenticate, challenge);
      answer.outcome = to_string(result.outcome);
      return answer;
    }
    case AuthVerdict::kAllowed: break;
  }
  // Only kAllowed gets this far, and the dereference relies on the authenticator having filled in
  // the token for that verdict.
  const VerifiedToken& token = *result.token;
  answer.response.result(http::status::ok);
  // The two tables run in parallel: value i belongs to header i, so a change of order in one needs
  // the same change in the other.
  for (std::size_t i = 0; i < kClaimHeaders.size(); ++i) answer.response.set(kClaimHeaders[i].header, token.headers[i]);
  if (settings_.claims_header) answer.response.set(kClaimsHeader, token.claims_base64url);
  answer.outcome = "ok";
  return answer;
}

}  // namespace quorvane::cli::serve
