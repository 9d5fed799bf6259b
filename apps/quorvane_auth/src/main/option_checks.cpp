/*
 * Tests option text by running the value's own parser or scope rule and keeping only whether it
 * succeeded, so the accepted range is decided there and not here. The duration options share one
 * helper that takes its bounds from the caller, while the others pair one test with one message.
 * No state is kept, so the checks can run in any order.
 */
#include "option_checks.hpp"

#include <cstdint>
#include <string_view>

#include "keys/key_set_rotation.hpp"
#include "program_defaults.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "value_parsers.hpp"

namespace quorvane::cli {

// The range in the message is literal text, so it must be changed together with parse_iterations.
std::string check_iterations(const std::string& text) {
  if (parse_iterations(text)) return {};
  return "invalid value '" + text +
         "' for '-i, --iterations <ITERATIONS>': "
         "expected a whole number from 0 to 4294967295";
}

std::string check_threads(const std::string& text) {
  if (parse_threads(text)) return {};
  return "invalid value '" + text + "' for '-t, --threads <THREADS>': expected a whole number from 1 to " +
         std::to_string(settings::kMaxThreads);
}

// Shares the '--alg' label with check_generated_key, but its list has no legacy.
std::string check_rotated_key(const std::string& text) {
  if (parse_jws_algorithm(text)) return {};
  return "invalid value '" + text + "' for '--alg <ALG>': expected EdDSA, HS256, ES256 or RS256";
}

std::string check_keep(const std::string& text) {
  if (parse_keep(text)) return {};
  return "invalid value '" + text + "' for '--keep <N>': expected a whole number from 0 to " +
         std::to_string(kMostRetiredKeys);
}

namespace {

// A duration out of range keeps the words it has always had when it is
// given in plain seconds; any other text is told the forms it may take.
std::string check_duration(const std::string& text, std::string_view option, std::int64_t least, std::int64_t most) {
  if (parse_duration(text, least, most)) return {};
  std::string message = "invalid value '" + text + "' for '" + std::string(option) +
                        "': expected a whole number from " + std::to_string(least) + " to " + std::to_string(most);
  // One leading '+' is dropped before looking for digits: "+0" for --ttl leaves "0" and gets the
  // short message, while "-5", "5x", "+" and empty text also get the list of units.
  const std::string_view digits = std::string_view(text).substr(text.starts_with('+') ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    message += " (seconds), or a whole number with one unit, s, m, h or d (such as 90s, 15m, 1h, 30d)";
  return message;
}

}  // namespace

// The lower bound of 1 refuses a lifetime of "0", which the other two durations accept.
std::string check_ttl(const std::string& text) {
  return check_duration(text, "--ttl <SECONDS>", 1, auth::kJwtMaxLifetimeSeconds);
}

std::string check_leeway(const std::string& text) {
  return check_duration(text, "--leeway <SECONDS>", 0, auth::kJwtMaxLeewaySeconds);
}

std::string check_not_before(const std::string& text) {
  // Below the lifetime too, which issuing checks once both are known.
  return check_duration(text, "--not-before <DURATION>", 0, auth::kJwtMaxLifetimeSeconds - 1);
}

std::string check_scope(const std::string& text) {
  if (auth::is_valid_scope(text)) return {};
  // Unlike the numeric checks, the scope messages do not repeat the text given.
  return "invalid value for '--scope <SCOPE>': expected scope-tokens one space apart (such as \"read write\"), each of "
         "printable ASCII characters but the space, '\"' and '\\'";
}

std::string check_scope_token(const std::string& text) {
  // "read write" is a valid scope but holds a space, so it fails here, while "read" passes both
  // tests.
  if (auth::is_valid_scope(text) && text.find(' ') == std::string::npos) return {};
  return "invalid value for '--scope <SCOPE>': expected one scope-token (such as read), of printable ASCII "
         "characters but the space, '\"' and '\\'; give --scope once for each";
}

std::string check_generated_key(const std::string& text) {
  if (parse_generated_key(text)) return {};
  return "invalid value '" + text + "' for '--alg <ALG>': expected EdDSA, HS256, ES256, RS256 or legacy";
}

std::string check_rsa_bits(const std::string& text) {
  if (parse_rsa_bits(text)) return {};
  return "invalid value '" + text + "' for '--bits <N>': expected 2048, 3072 or 4096";
}

}  // namespace quorvane::cli
