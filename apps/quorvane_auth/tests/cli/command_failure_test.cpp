/*
 * Checks how the message of a failed command becomes a code for programs and a line of JSON. The
 * code normally follows from the message text, unless the caller gives one with the failure.
 */
#include "command_failure.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvane_auth/jwt_engine.hpp"
#include "terminal/token_input.hpp"

namespace quorvane::cli {
namespace {

// Known messages must match to get their own code; a parser's message with a position in it falls
// to "malformed". The standard-input messages count as "input" although parts of them vary.
TEST(CommandFailureTest, TheLegacyFixedMessagesAndTheInputsMessagesHaveTheirCodes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {auth::kTokenExpired, "expired"},
      {auth::kSignatureMismatch, "bad_signature"},
      {auth::kInvalidTokenStructure, "malformed"},
      {auth::kBase64DecodeFailed, "malformed"},
      {"missing field `exp` at line 1 column 2", "malformed"},
      {"trailing characters at line 1 column 9", "malformed"},
      {auth::kJwtNotYetValid, "not_yet_valid"},
      {kTokenInQuotes, "input"},
      {"could not read the token from standard input: Input/output error", "input"},
      {"the token on standard input is longer than 16777216 bytes", "input"},
      // A known message with more after it is another message.
      {"Token expired at line 1 column 1", "malformed"},
  };
  for (const auto& [message, code] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(failure_code(message), code);
  }
}

TEST(CommandFailureTest, JsonIsOneLineWithTheMessageEscaped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Token expired", R"({"verified":false,"error":{"code":"expired","message":"Token expired"}})"},
      {"a \"quoted\" back\\slash",
       R"({"verified":false,"error":{"code":"malformed","message":"a \"quoted\" back\\slash"}})"},
      {"line\nfeed\x1b[2J", R"({"verified":false,"error":{"code":"malformed","message":"line\nfeed\u001B[2J"}})"},
      // Not UTF-8: shown as visible_text shows it, which is.
      {"caf\xe9", R"({"verified":false,"error":{"code":"malformed","message":"caf\\xe9"}})"},
      {"\xc3\xa9\xe2\x80\xae",
       "{\"verified\":false,\"error\":{\"code\":\"malformed\",\"message\":\"\xc3\xa9\xe2\x80\xae\"}}"},
  };
  for (const auto& [message, json] : cases) {
    SCOPED_TRACE(message);
    // With no code given, the message decides.
    EXPECT_EQ(failure_json(CommandFailure(auth::AuthError(message))), json);
  }
  // A code given where the failure arose wins over the message.
  EXPECT_EQ(failure_json(CommandFailure(auth::AuthError("Token expired"), failure_codes::kKeySetting)),
            R"({"verified":false,"error":{"code":"key_setting","message":"Token expired"}})");
}

}  // namespace
}  // namespace quorvane::cli
