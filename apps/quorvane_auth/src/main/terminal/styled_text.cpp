/*
 * Turns styled text into SGR escape sequences and settles whether colour is used; the decision
 * works only on values passed in, and the rendering takes its result as a flag.
 */
#include "terminal/styled_text.hpp"

#include "terminal/environment.hpp"

namespace quorvane::cli {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Bold cyan gives ESC "[1;36m": 36 / 10 and 36 % 10 make the digits, so a colour code must stay
// below 100.
std::string opening_sequence(Style style) {
  std::string sequence = "\x1b[";
  if (style.bold) sequence += '1';
  if (style.colour != Colour::kNone) {
    if (style.bold) sequence += ';';
    const auto code = static_cast<unsigned char>(style.colour);
    sequence += static_cast<char>('0' + code / 10);
    sequence += static_cast<char>('0' + code % 10);
  }
  sequence += 'm';
  return sequence;
}

}  // namespace

bool colour_wanted(const ColourVariables& variables, bool output_is_terminal) noexcept {
  // An empty value counts as set and differs from "0", so it forces colour too.
  if (variables.clicolor_force && *variables.clicolor_force != "0") return true;
  if (variables.no_color) return false;
  if (variables.clicolor && *variables.clicolor == "0") return false;
  return output_is_terminal;
}

ColourVariables colour_variables_from_environment() {
  // The order must match the fields of ColourVariables: they share one type, so a swap would still
  // compile.
  return {environment_variable("CLICOLOR_FORCE"), environment_variable("NO_COLOR"), environment_variable("CLICOLOR")};
}

void append_styled(std::string& out, Styled text, bool colour) {
  const Style style = text.style;
  if (!colour || (style.colour == Colour::kNone && !style.bold)) {
    out.append(text.text);
    return;
  }
  const std::string opening = opening_sequence(style);
  out.append(opening);
  std::string_view rest = text.text;
  for (std::size_t reset = rest.find(kReset); reset != std::string_view::npos; reset = rest.find(kReset)) {
    out.append(rest.substr(0, reset + kReset.size()));
    out.append(opening);
    rest.remove_prefix(reset + kReset.size());
  }
  out.append(rest);
  out.append(kReset);
}

}  // namespace quorvane::cli
