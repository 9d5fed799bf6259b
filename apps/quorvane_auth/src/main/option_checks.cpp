#include "option_checks.hpp"

#include "keys/key_set_rotation.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "settings.hpp"
#include "value_parsers.hpp"

namespace quorvane::cli {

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

std::string check_rotated_key(const std::string& text) {
  if (parse_jws_algorithm(text)) return {};
  return "invalid value '" + text + "' for '--alg <ALG>': expected EdDSA, HS256, ES256 or RS256";
}

std::string check_keep(const std::string& text) {
  if (parse_keep(text)) return {};
  return "invalid value '" + text + "' for '--keep <N>': expected a whole number from 0 to " +
         std::to_string(kMostRetiredKeys);
}

std::string check_ttl(const std::string& text) {
  if (parse_seconds(text, 1, auth::kJwtMaxLifetimeSeconds)) return {};
  return "invalid value '" + text + "' for '--ttl <SECONDS>': expected a whole number from 1 to " +
         std::to_string(auth::kJwtMaxLifetimeSeconds);
}

std::string check_leeway(const std::string& text) {
  if (parse_seconds(text, 0, auth::kJwtMaxLeewaySeconds)) return {};
  return "invalid value '" + text + "' for '--leeway <SECONDS>': expected a whole number from 0 to " +
         std::to_string(auth::kJwtMaxLeewaySeconds);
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
