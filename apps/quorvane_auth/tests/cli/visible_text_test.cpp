#include "visible_text.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

struct VisibleCase {
  std::string_view text;
  std::string_view shown;
};

TEST(VisibleTextTest, EscapesEveryControlCharacterAndTheBackslash) {
  const VisibleCase cases[] = {
      {"", ""},
      {"plain text, \"quoted\" & 'single'", "plain text, \"quoted\" & 'single'"},
      {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff"},
      {std::string_view("\0\x01\x1b[0m\x1f\x7f", 8), "\\u0000\\u0001\\u001b[0m\\u001f\\u007f"},
      {"back\\slash", "back\\\\slash"},
      // C1 controls, U+0080 to U+009F; U+00A0 and beyond are text.
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0\xc3\xa9", "\\u0080\\u0085\\u009b\\u009f\xc2\xa0\xc3\xa9"},
      {"\xe2\x9c\x94 \xf0\x9f\x94\x91", "\xe2\x9c\x94 \xf0\x9f\x94\x91"},
      // Not UTF-8: every byte above 0x7F is shown by its value.
      {"\x9b" "2J", "\\x9b2J"},
      {"caf\xe9 \xc3\xa9\n", "caf\\xe9 \\xc3\\xa9\\n"},
      {"\xc2", "\\xc2"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(visible_text(text), shown);
  }
}

TEST(VisibleTextTest, LeavesNoControlByteInAnyTwoByteText) {
  // Every pair of bytes, so that no lead byte lets a control through.
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const char bytes[] = {static_cast<char>(first), static_cast<char>(second)};
      const std::string shown = visible_text(std::string_view(bytes, 2));
      for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        ASSERT_TRUE(byte >= 0x20 && byte != 0x7F) << first << " " << second;
        // C2 80 to C2 9F are the C1 controls in UTF-8.
        if (byte == 0xC2 && i + 1 < shown.size()) {
          ASSERT_GE(static_cast<unsigned char>(shown[i + 1]), 0xA0) << first << " " << second;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::cli
