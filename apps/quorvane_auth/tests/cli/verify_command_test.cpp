#include "commands/verify_command.hpp"
#include "terminal/token_input.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

// What a user may copy with a token: white space around it is dropped,
// quotes and an Authorization header's "Bearer " are refused by name.
TEST(VerifyCommandTest, PresentedTokensLoseTheWhiteSpaceAroundThem) {
  const std::pair<std::string_view, std::string_view> kept[] = {
      {"t", "t"},
      {"t\n", "t"},
      {"t\r\n", "t"},
      {"t\n\n", "t"},
      {"t\r\n\r\n", "t"},
      {"t\r", "t"},
      {" \tt \v\f", "t"},
      {"\n a.b.c \n", "a.b.c"},
      {"\n", ""},
      {"", ""},
      {"a b", "a b"},
      {"a\nb", "a\nb"},    // inside, it is part of what verifying refuses
      {"Bearer", "Bearer"},
      {"Bearertoken", "Bearertoken"},
      // Not ASCII white space: a no-break space stays, and verifying refuses it.
      {"\xc2\xa0t", "\xc2\xa0t"},
  };
  for (const auto& [text, token] : kept) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    const auto presented = presented_token(text);
    ASSERT_TRUE(presented.has_value()) << presented.error();
    EXPECT_EQ(*presented, token);
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"\"a.b.c\"", kTokenInQuotes},
      {" 'a.b.c'\n", kTokenInQuotes},
      {"\"a.b.c", kTokenInQuotes},
      {"a.b.c'", kTokenInQuotes},
      {"\"Bearer a.b.c\"", kTokenInQuotes},
      {"Bearer a.b.c", kTokenAfterBearer},
      {"bearer a.b.c", kTokenAfterBearer},
      {"BEARER\ta.b.c\n", kTokenAfterBearer},
      {"Bearer  a", kTokenAfterBearer},
      // What issue --json prints, whole: no token holds a brace.
      {R"({"access_token":"a.b.c","refresh_token":"d.e.f"})", kTokenIsJson},
      {" {\n", kTokenIsJson},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    const auto presented = presented_token(text);
    ASSERT_FALSE(presented.has_value());
    EXPECT_EQ(presented.error().message(), message);
  }
}

TEST(VerifyCommandTest, TimestampsShowTheUtcDateWhereItHasFourDigitYears) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {1'700'086'400, "1700086400 (2023-11-15T22:13:20Z)"},
      {0, "0 (1970-01-01T00:00:00Z)"},
      {-86'400, "-86400 (1969-12-31T00:00:00Z)"},
      {253'402'300'799, "253402300799 (9999-12-31T23:59:59Z)"},
      {253'402'300'800, "253402300800"},
      {-62'167'219'201, "-62167219201"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(timestamp_text(seconds), text);
  }
}

}  // namespace
}  // namespace quorvane::cli
