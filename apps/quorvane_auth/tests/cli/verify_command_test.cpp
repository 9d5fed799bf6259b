#include "verify_command.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

TEST(VerifyCommandTest, RemovesExactlyOneLineEnding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"t", "t"},     {"t\n", "t"},       {"t\r\n", "t"},   {"t\n\n", "t\n"}, {"t\r\n\r\n", "t\r\n"},
      {"t\r", "t\r"}, {"t\n\r", "t\n\r"}, {" t \n", " t "}, {"\n", ""},       {"\r\n", ""},
      {"", ""},       {"\r", "\r"},
  };
  for (const auto& [text, token] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(without_line_ending(text), token);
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
