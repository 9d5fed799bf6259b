#include "command_failure.hpp"

#include "commands/refresh_command.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/utf8.hpp"
#include "terminal/token_input.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

namespace codes = failure_codes;

struct KnownMessage {
  std::string_view message;
  std::string_view code;
  bool prefix = false;  ///< the message begins with this text, and goes on
};

// Every message of a failure that comes without a code, from the legacy
// engine or the front end, that is not a malformed token. The legacy engine's
// messages are fixed; its JSON reader's (and every message of a token that
// does not parse) are malformed. The standard-token engine gives its own
// codes; its "not yet valid" stays known by its text as well, for a caller
// that holds the message alone.
constexpr KnownMessage kKnownMessages[] = {
    {auth::kTokenExpired, codes::kExpired},
    {auth::kJwtNotYetValid, codes::kNotYetValid},
    {auth::kSignatureMismatch, codes::kBadSignature},
    {kRefreshGotAccessToken, codes::kWrongTokenType},
    {kRefreshGotLegacyToken, codes::kWrongTokenType},
    {kRefreshTtlTooLong, codes::kInput, true},
    {kTokenInQuotes, codes::kInput},
    {kTokenAfterBearer, codes::kInput},
    {kTokenIsJson, codes::kInput},
    {kNoTokenGiven, codes::kInput},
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
  std::string line;
  auth::JsonObjectWriter json(line);
  json.boolean("verified", false);
  auth::JsonObjectWriter error = json.object("error");
  error.string("code", code);
  // A message is ours, but may repeat what a token held (a claim the legacy
  // reader quotes); JSON text is UTF-8, so anything else is shown escaped.
  error.string("message", auth::is_valid_utf8(message) ? message : visible_text(message));
  error.close();
  json.close();
  return line;
}

}  // namespace quorvane::cli
