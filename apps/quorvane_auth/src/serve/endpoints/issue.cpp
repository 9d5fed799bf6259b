// POST /issue, at --issue-listen: a pair issued for the claims of a JSON body, and its family started in the store.

#include "serve/serve_app.hpp"

#include <algorithm>
#include <array>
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
// The refusal above spells the limit out in digits. A change of the constant stops the build here
// until the text is changed with it.
static_assert(auth::kJwtRefreshLifetimeSeconds == 2592000, "kTtlPastSession names it");

// What the body's members make, as they are read: the claims borrow their
// texts from the body and from the audiences and custom claims kept here.
struct IssueBody {
  // Once members are read, keep the struct where it is: the claims refer to audiences and custom
  // beside them, and a copy's claims would still refer to the original's.
  auth::JwtIssueClaims claims;
  std::optional<std::vector<std::string>> audiences;
  std::optional<auth::JwtCustomClaims> custom;
  bool has_sub = false;
  // Set before the first member is read, since read_ttl picks its upper limit by it.
  bool with_store = false;
};

// Takes one member into the body; the refusal's description otherwise.
using ReadMember = std::optional<std::string> (*)(const auth::JsonMember&, IssueBody&);

// The pointer to member is a template argument, so each text claim gets its own plain function
// that fits ReadMember, and only the one for sub records that it was seen.
template <std::string_view auth::JwtIssueClaims::* Claim>
std::optional<std::string> read_text(const auth::JsonMember& member, IssueBody& body) {
  if (!member.text) return "sub, email, role and tenant_id are texts";
  body.claims.*Claim = *member.text;
  if constexpr (Claim == &auth::JwtIssueClaims::sub) body.has_sub = true;
  return std::nullopt;
}

// Two limits apply in turn. A ttl of 3000000 is within the general one, but with a store it is
// over 2592000 and is refused with the text about sessions.
std::optional<std::string> read_ttl(const auth::JsonMember& member, IssueBody& body) {
  if (!member.number || *member.number < 1 || *member.number > auth::kJwtMaxLifetimeSeconds)
    return "ttl is a whole number of seconds, 1 to 31536000";
  body.claims.ttl = *member.number;
  if (body.with_store && body.claims.ttl > auth::kJwtRefreshLifetimeSeconds) return std::string(kTtlPastSession);
  return std::nullopt;
}

std::optional<std::string> read_aud(const auth::JsonMember& member, IssueBody& body) {
  // The list is kept in the body before the claim is set, because the claim refers to the kept
  // strings and the function's own locals are gone on return.
  body.audiences = audiences_of(member);
  if (!body.audiences) return "aud is a text or an array of texts, none empty";
  body.claims.aud = *body.audiences;
  return std::nullopt;
}

std::optional<std::string> read_scope(const auth::JsonMember& member, IssueBody& body) {
  if (!member.text || !auth::is_valid_scope(*member.text)) return "scope is scope-tokens one space apart";
  body.claims.scope = *member.text;
  return std::nullopt;
}

std::optional<std::string> read_claims(const auth::JsonMember& member, IssueBody& body) {
  // The first character of the raw JSON tells an object from an array, a text or a number; the
  // reader below then judges what the object holds, and its message goes to the client.
  if (member.value_json.empty() || member.value_json.front() != '{') return "claims is an object";
  auto read = auth::read_custom_claims(member.value_json, "the custom claims");
  if (!read) return read.error().message();
  // The move comes before the claim is set: custom_claims must refer to the text in its final
  // place, not to the result that ends with this function.
  body.custom = std::move(*read);
  body.claims.custom_claims = body.custom->json;
  return std::nullopt;
}

struct IssueMember {
  std::string_view name;
  ReadMember read;
};

// The members a body may hold, each at most once, in the order the refusal
// of another names them.
constexpr std::array kIssueMembers{
    IssueMember{"sub", read_text<&auth::JwtIssueClaims::sub>},
    IssueMember{"email", read_text<&auth::JwtIssueClaims::email>},
    IssueMember{"role", read_text<&auth::JwtIssueClaims::role>},
    IssueMember{"tenant_id", read_text<&auth::JwtIssueClaims::tenant_id>},
    IssueMember{"ttl", read_ttl},
    IssueMember{"aud", read_aud},
    IssueMember{"scope", read_scope},
    IssueMember{"claims", read_claims},
};

const std::string& unknown_member_refusal() {
  // Built once, at the first refusal, from the same table that reads the members, so a new row
  // appears in the text by itself. The reference stays good for later calls.
  static const std::string refusal = [] {
    std::string text = "a member is none of ";
    for (const IssueMember& member : kIssueMembers) {
      if (member.name != kIssueMembers.front().name) text += ", ";
      text += member.name;
    }
    return text;
  }();
  return refusal;
}

}  // namespace

// The checks run from the outside in: method, a key to sign with, the body as one object, each
// member, then sub. Nothing is issued or stored until all have passed.
Answer ServeApp::issue(const Request& request) {
  if (request.method() != http::verb::post) return not_allowed(request, Endpoint::kIssue, "POST");
  // The snapshot is held to the end, so the engine asked whether it can issue is the one that
  // signs, even if the keys change meanwhile.
  const auto snapshot = keys_.current();
  // A server that verifies with public keys only has nothing to issue with.
  if (!snapshot || !snapshot->engine || !snapshot->engine->can_issue()) return not_found(request, Endpoint::kIssue);
  Answer answer = answer_for(request, Endpoint::kIssue);
  const auto refuse = [&](std::string_view description) -> Answer& {
    return with_json(answer, http::status::bad_request, "bad_request", oauth_error("invalid_request", description));
  };

  const auto body = auth::read_json_object(request.body(), "the request");
  if (!body) return refuse("the body is not one JSON object");
  IssueBody read;
  // The issuer comes from the settings alone: "iss" is no row of the table, so a body that names
  // it is refused as holding an unknown member.
  read.claims.iss = settings_.iss;
  read.with_store = store_ != nullptr;
  std::array<bool, kIssueMembers.size()> seen{};
  // The claims borrow from these members, so body must live until the pair is issued. The first
  // refusal ends the loop.
  for (const auth::JsonMember& member : body->members) {
    const auto known = std::find_if(kIssueMembers.begin(), kIssueMembers.end(),
                                    [&](const IssueMember& row) { return row.name == member.name; });
    if (known == kIssueMembers.end()) return refuse(unknown_member_refusal());
    // The row's position is the index of its flag: email is row 1 and sets seen[1]. A second email
    // finds the flag set and is refused, where it would otherwise overwrite the first.
    const auto at = static_cast<std::size_t>(known - kIssueMembers.begin());
    if (seen[at]) return refuse("a member is given twice");
    seen[at] = true;
    if (const auto refused = known->read(member, read)) return refuse(*refused);
  }
  auth::JwtIssueClaims& claims = read.claims;
  // The second test catches "sub": "", which is a text and so passes read_text.
  if (!read.has_sub || claims.sub.empty()) return refuse("sub is required");
  const std::int64_t now = clock_();
  if (store_ == nullptr) {
    const auto pair = snapshot->engine->issue_pair_at(now, claims);
    if (!pair) return refuse(pair.error().message());
    return with_json(answer, http::status::ok, "ok", pair_json(*pair));
  }
  // With a store, the pair starts a family: its id in both tokens.
  auto started = sessions::Sessions(*store_, *snapshot->engine).issue(now, claims);
  if (!started) {
    // A JwtError means the claims could not be made into tokens and is the caller's to mend, hence
    // 400. Other errors go to family_not_kept, which logs them and names the outcome.
    if (const auto* error = std::get_if<auth::JwtError>(&started.error())) return refuse(error->message());
    const std::string_view failed = family_not_kept(started.error());
    if (failed == kTextRefused) return refuse("sub, tenant_id and iss hold no NUL byte where a store keeps them");
    return with_json(answer, http::status::service_unavailable, failed, oauth_error("temporarily_unavailable"));
  }
  return with_json(answer, http::status::ok, "ok", pair_json(started->issued.pair));
}

// Sorts a failure to start a family into an outcome, and logs it. Only a failure of the store
// itself is counted in the metrics; a text the store refused says nothing about its health, and
// issue() turns that outcome into a 400 where the others become 503.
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
