#include "visible_text.hpp"

#include <cstdio>
#include <string>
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
      // Bidirectional and invisible characters: the reversed address reads
      // as admin@quorvane.dev on a terminal that honours U+202E.
      {"\xe2\x80\xae"
       "ved.enavrouq@nimda",
       "\\u202eved.enavrouq@nimda"},
      {"a\xd8\x9c\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9"
       "b",
       "a\\u061c\\u200b\\u200f\\u2028\\u2029b"},
      {"\xe2\x81\xa0\xe2\x81\xa4\xe2\x81\xa6\xe2\x81\xaf\xef\xbb\xbf\xef\xbf\xb9\xef\xbf\xbb",
       "\\u2060\\u2064\\u2066\\u206f\\ufeff\\ufff9\\ufffb"},
      // Their neighbours are text: U+061B, U+200A, U+2027, U+202F, U+2065, U+FFFC.
      {"\xd8\x9b\xe2\x80\x8a\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xef\xbf\xbc",
       "\xd8\x9b\xe2\x80\x8a\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xef\xbf\xbc"},
      // Not UTF-8: every byte above 0x7F is shown by its value.
      {"\x9b"
       "2J",
       "\\x9b2J"},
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

// Every character of the Basic Multilingual Plane, alone and between two
// letters: escaped exactly when it is a control or one of the characters
// that reorder or hide text, and then as \uXXXX.
TEST(VisibleTextTest, EscapesExactlyTheFormatCharactersOfTheWholePlane) {
  const auto hidden = [](char32_t code) {
    return code == 0x061C || (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
           (code >= 0x2060 && code <= 0x2064) || (code >= 0x2066 && code <= 0x206F) || code == 0xFEFF ||
           (code >= 0xFFF9 && code <= 0xFFFB);
  };
  for (char32_t code = 0xA0; code <= 0xFFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;  // surrogates are no characters
    char bytes[3];
    std::size_t size = 0;
    if (code < 0x800) {
      bytes[size++] = static_cast<char>(0xC0 | code >> 6);
    } else {
      bytes[size++] = static_cast<char>(0xE0 | code >> 12);
      bytes[size++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
    const std::string utf8(bytes, size);
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
    const std::string expected = "a" + (hidden(code) ? std::string(escape) : utf8) + "b";
    ASSERT_EQ(visible_text("a" + utf8 + "b"), expected) << std::hex << static_cast<unsigned>(code);
  }
}

}  // namespace
}  // namespace quorvane::cli
