#include "terminal/banner.hpp"

#include <string>

namespace quorvane::cli {

void print_banner(Console& console) {
  const std::string rule(80, '=');
  // The last rule carries its own line feed, so the banner ends with an
  // empty line (with colour on, the reset sequence opens that line).
  const std::string closing_rule = rule + "\n";
  // Fixed output text, kept byte for byte as users and their scripts know it.
  // "Ed25519 Token Spine" is part of that text, not a statement of how the
  // tokens are signed.
  console.line(Styled{rule, kCyan});
  console.line(Styled{"   QUORVANE EDGE AUTH (quorvane_auth) \u2014 ZARVO / QUILIX KILLER", kBoldCyan});
  console.line(Styled{"   Zero MAU Cloud Tax | Sub-ms Local Verification | Ed25519 Token Spine", kYellow});
  console.line(Styled{closing_rule, kCyan});
}

}  // namespace quorvane::cli
