#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::auth::detail {
namespace {

TEST(Utf8Test, RecognisesWellFormedUtf8Only) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Zo\u00eb \u2014 \u2714 \U0001F600", true},
      {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\x80", false},              // stray continuation byte
      {"\xc3\x28", false},          // continuation missing
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
      {"ok\xe2\x9c", false},        // cut short at the end
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(is_valid_utf8(text), valid);
  }
}

}  // namespace
}  // namespace quorvane::auth::detail
