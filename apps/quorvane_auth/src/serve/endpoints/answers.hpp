#pragma once

// What the endpoints' answers are made of: their status, type and body, the
// errors of RFC 6749 in JSON, and the checks every token meets here. Inline,
// so that /auth's answer is made where it is used.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "quorvane_auth/json.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "serve/http_exchange.hpp"
#include "serve/serve_settings.hpp"

namespace quorvane::cli::serve {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

inline Answer answer_for(const Request& request, Endpoint endpoint) {
  Answer answer;
  answer.response.version(request.version());
  answer.endpoint = endpoint;
  return answer;
}

inline Answer& with_text(Answer& answer, http::status status, std::string_view outcome, std::string_view body) {
  answer.response.result(status);
  answer.outcome = outcome;
  answer.response.set(http::field::content_type, kTextType);
  answer.response.body() = body;
  return answer;
}

inline Answer not_found(const Request& request, Endpoint endpoint) {
  Answer answer = answer_for(request, endpoint);
  with_text(answer, http::status::not_found, "not_found", "not found\n");
  return answer;
}

inline Answer not_allowed(const Request& request, Endpoint endpoint, std::string_view allow) {
  Answer answer = answer_for(request, endpoint);
  with_text(answer, http::status::method_not_allowed, "method_not_allowed", "method not allowed\n");
  answer.response.set(http::field::allow, allow);
  return answer;
}

// The media type of a Content-Type value, without its parameters, compared
// ignoring case.
inline bool media_type_is(std::string_view value, std::string_view type) noexcept {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return boost::beast::iequals(value, type);
}

// The answers of /token and /issue: JSON that no cache keeps.
inline Answer& with_json(Answer& answer, http::status status, std::string_view outcome, std::string body) {
  answer.response.result(status);
  answer.outcome = outcome;
  answer.response.set(http::field::content_type, kJsonType);
  answer.response.set(http::field::cache_control, "no-store");
  answer.response.set(http::field::pragma, "no-cache");
  answer.response.body() = std::move(body);
  return answer;
}

inline std::string oauth_error(std::string_view error, std::string_view description = {}) {
  std::string body;
  auth::JsonObjectWriter writer(body);
  (void)writer.string("error", error);
  if (!description.empty() && !writer.string("error_description", description))
    (void)writer.string("error_description", "the request cannot be read");
  writer.close();
  return body;
}

inline std::string pair_json(const auth::TokenPair& pair) {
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

// What every token must satisfy here, whatever the endpoint: the leeway and
// the issuer of the command line.
inline auth::JwtChecks command_line_checks(const AuthConfig& settings) {
  auth::JwtChecks checks;
  checks.leeway = settings.leeway;
  if (settings.iss) checks.iss = *settings.iss;
  return checks;
}

inline constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// family_not_kept's outcome for a claim that no store keeps: the client's
// request is refused (400), where a store that failed is a 503.
inline constexpr std::string_view kTextRefused = "text_refused";

// The audiences of an aud member (an /issue body's, a revoked token's):
// one text, or an array of texts; none empty. The array comes compact from the object's reader, so each element
// is a string read on its own.
inline std::optional<std::vector<std::string>> audiences_of(const auth::JsonMember& member) {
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

}  // namespace quorvane::cli::serve
