#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::cli {

/// Foreground colours, by their SGR codes.
enum class Colour : unsigned char { kNone = 0, kGreen = 32, kYellow = 33, kCyan = 36 };

struct Style {
  Colour colour = Colour::kNone;
  bool bold = false;
};

inline constexpr Style kPlain{};
inline constexpr Style kGreen{Colour::kGreen, false};
inline constexpr Style kBoldGreen{Colour::kGreen, true};
inline constexpr Style kYellow{Colour::kYellow, false};
inline constexpr Style kCyan{Colour::kCyan, false};
inline constexpr Style kBoldCyan{Colour::kCyan, true};

/// A text to be written in a style. It borrows the text, which must outlive it.
struct Styled {
  std::string_view text;
  Style style;
};

/// The values of the three variables that govern colour; nullopt when unset.
struct ColourVariables {
  std::optional<std::string_view> clicolor_force;
  std::optional<std::string_view> no_color;
  std::optional<std::string_view> clicolor;
};

/// The colour decision: CLICOLOR_FORCE other than "0" turns colour on; else
/// NO_COLOR, set to anything, turns it off; else colour is on for a terminal
/// unless CLICOLOR is "0".
[[nodiscard]] bool colour_wanted(const ColourVariables& variables, bool output_is_terminal) noexcept;

/// Reads the three variables from the process environment.
[[nodiscard]] ColourVariables colour_variables_from_environment();

/// Appends `text`: unchanged when colour is off or the style is plain;
/// otherwise between its SGR opening sequence and ESC "[0m", with the
/// opening sequence written again after every ESC "[0m" inside the text, so
/// that a value cannot end its own style early.
void append_styled(std::string& out, Styled text, bool colour);

}  // namespace quorvane::cli
