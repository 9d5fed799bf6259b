/*
 * Checks the exact bytes append_styled produces for a text, a style and a colour switch. Table
 * rows pass through render and are compared whole, so a missing, extra or misplaced escape
 * sequence fails the row.
 */
#include "terminal/styled_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

// The leading "<" stands for earlier output: a call that replaced the string instead of appending
// to it would lose the mark.
std::string render(std::string_view text, Style style, bool colour) {
  std::string out = "<";
  append_styled(out, Styled{text, style}, colour);
  return out;
}

struct RenderCase {
  std::string_view text;
  Style style;
  bool colour;
  std::string_view rendered;
};

TEST(StyledTextTest, RendersSgrSequencesOnlyWhenColourIsOn) {
  // Empty text in a colour still gets its opening and reset, while kPlain gets neither. With
  // colour off, a reset already in the text passes through.
  const RenderCase cases[] = {
      {"v", kCyan, true, "<\x1b[36mv\x1b[0m"},
      {"v", kBoldCyan, true, "<\x1b[1;36mv\x1b[0m"},
      {"v", kYellow, true, "<\x1b[33mv\x1b[0m"},
      {"v", kGreen, true, "<\x1b[32mv\x1b[0m"},
      {"v", kBoldGreen, true, "<\x1b[1;32mv\x1b[0m"},
      {"v", Style{Colour::kNone, true}, true, "<\x1b[1mv\x1b[0m"},
      {"v", kPlain, true, "<v"},
      {"", kCyan, true, "<\x1b[36m\x1b[0m"},
      {"\nline", kBoldGreen, true, "<\x1b[1;32m\nline\x1b[0m"},
      {"v", kBoldGreen, false, "<v"},
      {"a\x1b[0mb", kCyan, false, "<a\x1b[0mb"},
  };
  for (const auto& [text, style, colour, rendered] : cases) {
    SCOPED_TRACE(rendered);
    EXPECT_EQ(render(text, style, colour), rendered);
  }
}

TEST(StyledTextTest, ReopensTheStyleAfterEveryResetInsideTheText) {
  // Two resets in the text give three openings and three resets, since the style reopens even when
  // nothing follows.
  const RenderCase cases[] = {
      {"a\x1b[0mb", kCyan, true, "<\x1b[36ma\x1b[0m\x1b[36mb\x1b[0m"},
      {"\x1b[0m\x1b[0m", kBoldGreen, true, "<\x1b[1;32m\x1b[0m\x1b[1;32m\x1b[0m\x1b[1;32m\x1b[0m"},
      {"x\x1b[0m", kYellow, true, "<\x1b[33mx\x1b[0m\x1b[33m\x1b[0m"},
      // Only the exact reset sequence counts.
      {"a\x1b[0;1mb\x1b[m", kCyan, true, "<\x1b[36ma\x1b[0;1mb\x1b[m\x1b[0m"},
  };
  for (const auto& [text, style, colour, rendered] : cases) {
    SCOPED_TRACE(rendered);
    EXPECT_EQ(render(text, style, colour), rendered);
  }
}

}  // namespace
}  // namespace quorvane::cli
