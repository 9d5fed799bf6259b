#include "command_failure.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/utf8.hpp"
#include "refresh_command.hpp"
#include "token_input.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

namespace codes = failure_codes;

struct KnownMessage {
  std::string_view message;
  std::string_view code;
  bool prefix = false;  ///< the message begins with this text, and goes on
};

// Every message of a verification, or of the reading of a token, that is not
// a malformed token. The legacy engine's messages are fixed; its JSON
// reader's (and every message of a token that does not parse) are malformed.
constexpr KnownMessage kKnownMessages[] = {
    {auth::kTokenExpired, codes::kExpired},
    {auth::kJwtNotYetValid, codes::kNotYetValid},
    {auth::kSignatureMismatch, codes::kBadSignature},
    {"the token is unsigned (alg \"none\"), which is never accepted", codes::kBadSignature},
    {"the token names no audience (aud), and one is required", codes::kWrongAudience},
    {"the token's audience (aud) does not include the one required", codes::kWrongAudience},
    {"the token is meant for an audience (aud), and no audience was given to check it against",
     codes::kWrongAudience},
    {"the token names no issuer (iss), and one is required", codes::kWrongIssuer},
    {"the token's issuer (iss) is not the one required", codes::kWrongIssuer},
    {"no key held has the token's kid", codes::kUnknownKey},
    {"no key held is for the token's algorithm", codes::kUnknownKey},
    {"the token names no key (kid), and more than one key could have signed it", codes::kUnknownKey},
    {"the token's algorithm (alg) is neither EdDSA nor HS256", codes::kUnknownKey},
    {"the token's algorithm (alg) is not that of its key", codes::kUnknownKey},
    {"the token's key holds no private part to check a refresh token with", codes::kUnknownKey},
    {auth::kJwtLegacyToken, codes::kWrongTokenType},
    {"a refresh token is not an access token", codes::kWrongTokenType},
    {"the token's type (typ) is not that of an access token", codes::kWrongTokenType},
    {"the token is not a refresh token", codes::kWrongTokenType},
    {kRefreshGotAccessToken, codes::kWrongTokenType},
    {kRefreshGotLegacyToken, codes::kWrongTokenType},
    {kRefreshTtlTooLong, codes::kInput, true},
    {kTokenInQuotes, codes::kInput},
    {kTokenAfterBearer, codes::kInput},
    {kTokenNotRead, codes::kInput, true},
    {kTokenTooLong, codes::kInput, true},
    {kTokenOutOfMemory, codes::kInput},
};

}  // namespace

std::string_view failure_code(std::string_view message) noexcept {
  for (const KnownMessage& known : kKnownMessages) {
    if (known.prefix ? message.starts_with(known.message) : message == known.message) return known.code;
  }
  return codes::kMalformed;
}

std::string failure_json(const CommandFailure& failure) {
  const std::string& message = failure.error.message();
  const std::string_view code = failure.code.empty() ? failure_code(message) : failure.code;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
  json.StartObject();
  json.Key("verified");
  json.Bool(false);
  json.Key("error");
  json.StartObject();
  json.Key("code");
  json.String(code.data(), static_cast<rapidjson::SizeType>(code.size()));
  json.Key("message");
  // A message is ours, but may repeat what a token held (a claim the legacy
  // reader quotes); JSON text is UTF-8, so anything else is shown escaped.
  const std::string text = auth::is_valid_utf8(message) ? message : visible_text(message);
  json.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  json.EndObject();
  json.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace quorvane::cli
