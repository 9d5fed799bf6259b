/*
 * Turns key material into a token engine, or into a failure that carries the key_setting code. Two
 * sources feed it: the key setting in the environment, read by configured_key() for service() and
 * jwt_engine(), and the files or URLs of --jwks, read by public_key_set_service(), which touches
 * no context and so is static. Helpers report a plain AuthError; the public methods wrap it
 * through key_setting_failure. Nothing is cached, so each call reads its keys anew.
 */
#include "command_context.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fatal.hpp"
#include "file_io.hpp"
#include "keys/remote_key_set.hpp"
#include "settings.hpp"
#include "terminal/environment.hpp"
#include "terminal/visible_text.hpp"

namespace quorvane::cli {

namespace {

// A published key set is public: no wiping, but a bound on its size all the
// same, so that a wrong path (a device, a huge file) cannot take all memory.
std::expected<std::string, auth::AuthError> read_jwks_file(const std::string& path) {
  const auto failed = [&path](std::string_view reason) {
    return std::unexpected(auth::AuthError("--jwks names a file that cannot be read (" + visible_text(path) +
                                           "): " + std::string(reason)));
  };
  const auto file = open_regular_file(path.c_str());
  if (!file) {
    // An error number of 0 means that no system call failed but the path names something other
    // than a regular file, so strerror would have nothing to say.
    if (file.error().error != 0) return failed(std::strerror(file.error().error));
    return failed("not a regular file");
  }
  std::string text;
  if (auto read = read_appending(file->get(), text, kLargestKeySetFile); !read)
    return failed(std::strerror(read.error()));
  // A text of exactly kLargestKeySetFile bytes still passes; this check, not the read above, is
  // what reports a longer one.
  if (text.size() > kLargestKeySetFile) return failed("longer than " + std::to_string(kLargestKeySetFile) + " bytes");
  return text;
}

// Keys that users are likely to give --jwks by mistake, named with what to
// give instead. Nothing of the key is shown.
std::expected<void, auth::AuthError> refuse_other_key_files(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
  // A file that is empty or all white space gives an empty view, matches neither mistake and is
  // left to the JWKS reader to judge.
  const std::string_view content = first == std::string_view::npos ? std::string_view() : text.substr(first);
  if (content.starts_with("-----BEGIN")) return std::unexpected(auth::AuthError(std::string(kJwksGotPem)));
  const std::string_view digits = content.substr(0, content.find_first_of(" \t\n\v\f\r"));
  // The first word must be 64 long and also the last: 64 digits and a line feed give 64 == 63 + 1
  // and are refused here, while 64 digits, a space and "x" give 64 against 66 and go on to the
  // JWKS reader.
  if (digits.size() == 64 && digits.size() == content.find_last_not_of(" \t\n\v\f\r") + 1 &&
      digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos)
    return std::unexpected(auth::AuthError(std::string(kJwksGotLegacyKey)));
  return {};
}

std::expected<std::unique_ptr<TokenService>, auth::AuthError> standard(std::span<const auth::Jwk> keys) {
  auto engine = auth::JwtEngine::create(keys);
  // Only the inner AuthError is kept; the engine's own code is dropped, since the caller sets
  // key_setting.
  if (!engine) return std::unexpected(engine.error().error());
  return standard_service(std::move(*engine));
}

// An unreadable setting is an error for every KeyNeed; only a setting that is absent lets `key`
// decide between failing and a one-off key.
std::expected<std::unique_ptr<TokenService>, auth::AuthError> configured_service(KeyNeed key) {
  const auto configured = configured_key();
  if (!configured) return std::unexpected(configured.error());
  if (*configured) {
    if (const auto* legacy = std::get_if<SecretKey>(&**configured)) return legacy_service(**legacy);
    return standard(std::get<std::vector<auth::Jwk>>(**configured));
  }
  if (key == KeyNeed::kKeySetting) return std::unexpected(auth::AuthError(kVerifyNeedsKey));
  if (key != KeyNeed::kSettingOrOneOff) auth::fatal("a command that needs no engine asked for one");

  const auto one_off = draw_one_off_key();
  if (!one_off) return std::unexpected(one_off.error());
  // Written after the draw has succeeded, so a failed draw reports its error without announcing a
  // key.
  write_error(std::string(kOneOffKeyNotice) + "\n");
  return legacy_service(**one_off);
}

// The key setting (or --jwks) could not give the run its engine.
std::unexpected<CommandFailure> key_setting_failure(auth::AuthError error) {
  // With a code set, failure_json does not look the message up in failure_code, which would call
  // an unknown text malformed.
  return std::unexpected(CommandFailure(std::move(error), failure_codes::kKeySetting));
}

}  // namespace

std::expected<std::optional<ConfiguredKey>, auth::AuthError> configured_key() {
  return read_key_setting(environment_variable(settings::kSigningKeyVariable),
                          environment_variable(settings::kSigningKeyFileVariable));
}

std::expected<std::unique_ptr<TokenService>, CommandFailure> CommandContext::service(bool jwk_only_options) const {
  auto service = configured_service(key_);
  if (!service) return key_setting_failure(std::move(service.error()));
  // Asks the engine rather than the setting, so a one-off legacy key refuses these options too.
  if (jwk_only_options && (*service)->algorithm() == "legacy")
    return key_setting_failure(auth::AuthError(kLegacyKeyTakesNoClaimOptions));
  return std::move(*service);
}

std::expected<std::unique_ptr<TokenService>, CommandFailure> CommandContext::public_key_set_service(
    std::span<const KeySetSource> sources, const std::optional<std::string>& ca_file) {
  std::vector<std::vector<auth::Jwk>> sets;
  sets.reserve(sources.size());
  for (const KeySetSource& source : sources) {
    const auto text = source.url ? fetch_key_set(source.location, ca_file) : read_jwks_file(source.location);
    if (!text) return key_setting_failure(text.error());
    if (!source.url) {
      // Runs before the JWKS reader, so that a PEM or legacy key gets advice instead of a parse
      // error. Text from a URL skips it, as the advice is about --jwks files.
      if (auto mistake = refuse_other_key_files(*text); !mistake) return key_setting_failure(mistake.error());
    }
    auto keys = auth::read_public_jwks(
        *text, source.url ? "the key set at " + shown_url(source.location) : std::string("the file given to --jwks"));
    if (!keys) return key_setting_failure(keys.error().error());
    sets.push_back(std::move(*keys));
  }
  std::vector<auth::IssuerKeys> bound;
  bound.reserve(sets.size());
  // Each source has added exactly one set or ended the call, so sets[index] belongs to
  // sources[index]. The issuer is passed as a view into `sources`, not a copy.
  for (std::size_t index = 0; index < sets.size(); ++index) {
    const auto& issuer = sources[index].issuer;
    bound.push_back({issuer ? std::optional<std::string_view>(*issuer) : std::nullopt, sets[index]});
  }
  auto engine = auth::JwtEngine::create(bound);
  if (!engine) return key_setting_failure(engine.error().error());
  return standard_service(std::move(*engine));
}

// Refresh tokens are standard tokens: the key setting must hold the JWK
// (or set) that issued them, and no one-off key will do.
std::expected<auth::JwtEngine, CommandFailure> CommandContext::jwt_engine(std::string_view legacy_key_refused,
                                                                          std::string_view no_key) const {
  if (key_ != KeyNeed::kJwk) auth::fatal("a command that needs no JWK asked for its engine");
  const auto configured = configured_key();
  if (!configured) return key_setting_failure(configured.error());
  // Tested apart from a missing key, so that each case gets the caller's own wording.
  if (*configured && std::holds_alternative<SecretKey>(**configured))
    return key_setting_failure(auth::AuthError(std::string(legacy_key_refused)));
  const auto* keys = *configured ? std::get_if<std::vector<auth::Jwk>>(&**configured) : nullptr;
  if (keys == nullptr) return key_setting_failure(auth::AuthError(std::string(no_key)));
  auto engine = auth::JwtEngine::create(*keys);
  if (!engine) return key_setting_failure(engine.error().error());
  return std::move(*engine);
}

}  // namespace quorvane::cli
