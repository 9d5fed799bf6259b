/*
 * Checks how a failed command is reported: a short code picked by where the error arose, and one
 * line of JSON that holds the code and the escaped message. Real failures come from the legacy
 * engine and the token input, so the codes are tested together with the code that makes the
 * errors. One part swaps the process's standard input for a directory and puts it back before it
 * asserts on the result.
 */
#include "command_failure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_engine.hpp"
#include "terminal/token_input.hpp"

namespace quorvane::cli {
namespace {

// The code travels with the error from where it was made: the legacy
// engine's fixed failures, the token input's, and none read from a message.
TEST(CommandFailureTest, TheLegacyFixedMessagesAndTheInputsMessagesHaveTheirCodes) {
  auth::SigningKey key;
  key.fill(0x5A);
  const auth::TokenEngine legacy(key);
  const auto pair = legacy.issue_token_at(1700000000, "u1", "e1", "admin", "t1");
  ASSERT_TRUE(pair) << pair.error();
  const std::string& token = pair->access_token;
  // Verifies at the issue time unless told otherwise, so just the expiry row depends on the clock.
  // A token that verifies by mistake yields the text "(verified)", which the trace below then
  // shows.
  const auto legacy_failure = [&legacy](std::string_view text, std::int64_t now = 1700000000) {
    auto verified = legacy.verify_token_at(now, text);
    return verified ? CommandFailure(auth::AuthError("(verified)")) : CommandFailure(std::move(verified.error()));
  };
  const auto input_failure = [](std::string_view text) {
    auto presented = presented_token(text);
    return presented ? CommandFailure(auth::AuthError("(presented)")) : CommandFailure(std::move(presented.error()));
  };
  // The first row verifies 604800 seconds after issue. The second changes the last character, to
  // 'b' if it was 'a' and else to 'a', so the signature is sure to differ.
  const std::pair<CommandFailure, std::string_view> cases[] = {
      {legacy_failure(token, 1700000000 + 7 * 24 * 3600), "expired"},
      {legacy_failure(token.substr(0, token.size() - 1) + (token.back() == 'a' ? "b" : "a")), "bad_signature"},
      {legacy_failure("no dot"), "malformed"},
      {legacy_failure("Zg.x"), "malformed"},
      {legacy_failure("Token expired"), "malformed"},  // a message's text decides nothing
      {input_failure("\"abc\""), "input"},
      {input_failure("Bearer abc"), "input"},
      {input_failure("{\"access_token\":\"a\"}"), "input"},
      {CommandFailure(auth::JwtError(auth::JwtErrorCode::kNotYetValid, auth::kJwtNotYetValid).error()),
       "not_yet_valid"},
  };
  for (const auto& [failure, code] : cases) {
    SCOPED_TRACE(failure.error.message());
    EXPECT_EQ(failure.code, code);
  }
  // Standard input that cannot be read (a folder) is an input failure too.
  const int saved = ::dup(STDIN_FILENO);
  const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Both descriptors are checked before standard input is replaced, since a failed ASSERT leaves
  // the test at once.
  ASSERT_GE(saved, 0);
  ASSERT_GE(folder, 0);
  ::dup2(folder, STDIN_FILENO);
  const auto unread = token_input(std::nullopt);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(folder);
  // Standard input is already restored here, so a failure cannot leave the directory in place for
  // later tests.
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().message().starts_with("could not read the token from standard input")) << unread.error();
  EXPECT_EQ(CommandFailure(unread.error()).code, "input");
}

TEST(CommandFailureTest, JsonIsOneLineWithTheMessageEscaped) {
  // The byte e9 alone is not UTF-8: it becomes the four characters \xe9, whose backslash JSON then
  // doubles. Valid UTF-8 passes unchanged, even U+202E.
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
    const auth::JwtErrorCode code =
        message == auth::kTokenExpired ? auth::JwtErrorCode::kExpired : auth::JwtErrorCode::kMalformed;
    EXPECT_EQ(failure_json(CommandFailure(auth::AuthError(code, message))), json);
  }
  // A code given where the failure arose wins over the message.
  EXPECT_EQ(failure_json(CommandFailure(auth::AuthError("Token expired"), failure_codes::kKeySetting)),
            R"({"verified":false,"error":{"code":"key_setting","message":"Token expired"}})");
}

}  // namespace
}  // namespace quorvane::cli
