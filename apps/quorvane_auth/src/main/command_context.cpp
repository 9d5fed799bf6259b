/*
 * Builds the engine a command runs on, from the key setting or from a list of key sets, and turns
 * what goes wrong on the way into a CommandFailure with the key setting code. The KeyNeed held by
 * the context decides what an absent key setting means: an error, or a key drawn for this run
 * alone. The setting is read anew on each request, and the service or engine built passes to the
 * caller.
 */
#include "command_context.hpp"

#include <cerrno>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fatal.hpp"
#include "key_set_loading.hpp"
#include "program_defaults.hpp"
#include "terminal/environment.hpp"

namespace quorvane::cli {

namespace {

std::expected<std::unique_ptr<TokenService>, auth::AuthError> standard(std::span<const auth::Jwk> keys) {
  auto engine = auth::JwtEngine::create(keys);
  if (!engine) return std::unexpected(engine.error().error());
  return standard_service(std::move(*engine));
}

// The result of configured_key() has two layers: an error when reading failed, and otherwise an
// optional that is empty when no key is set. A key that is set wins whatever `key` says; the need
// counts only without one.
std::expected<std::unique_ptr<TokenService>, auth::AuthError> configured_service(KeyNeed key) {
  const auto configured = configured_key();
  if (!configured) return std::unexpected(configured.error());
  if (*configured) {
    if (const auto* legacy = std::get_if<SecretKey>(&**configured)) return legacy_service(**legacy);
    return standard(std::get<std::vector<auth::Jwk>>(**configured));
  }
  if (key == KeyNeed::kKeySetting) return std::unexpected(auth::AuthError(kVerifyNeedsKey));
  // Keeps a one-off key from standing in for a need that did not ask for it.
  if (key != KeyNeed::kSettingOrOneOff) auth::fatal("a command that needs no engine asked for one");

  const auto one_off = draw_one_off_key();
  if (!one_off) return std::unexpected(one_off.error());
  write_error(std::string(kOneOffKeyNotice) + "\n");
  return legacy_service(**one_off);
}

// The key setting (or --jwks) could not give the run its engine.
std::unexpected<CommandFailure> key_setting_failure(auth::AuthError error) {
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
  // Which format the key has shows only once the service is built, so the options are checked
  // after it.
  if (jwk_only_options && (*service)->algorithm() == "legacy")
    return key_setting_failure(auth::AuthError(kLegacyKeyTakesNoClaimOptions));
  return std::move(*service);
}

std::expected<std::unique_ptr<TokenService>, CommandFailure> CommandContext::public_key_set_service(
    std::span<const KeySetSource> sources, const std::optional<std::string>& ca_file) {
  std::vector<std::vector<auth::Jwk>> sets;
  sets.reserve(sources.size());
  // The first source that fails ends the loading. Sets keep the order of their sources, so sets[1]
  // belongs to sources[1] below.
  for (const KeySetSource& source : sources) {
    auto keys = load_key_set(source, ca_file);
    if (!keys) return key_setting_failure(std::move(keys.error()));
    sets.push_back(std::move(*keys));
  }
  std::vector<auth::IssuerKeys> bound;
  bound.reserve(sets.size());
  for (std::size_t index = 0; index < sets.size(); ++index) {
    const auto& issuer = sources[index].issuer;
    // The issuer is a view into the caller's `sources`, which must therefore outlive `bound`.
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
  // Tested before the null check below, which would otherwise answer a legacy key with the
  // `no_key` message.
  if (*configured && std::holds_alternative<SecretKey>(**configured))
    return key_setting_failure(auth::AuthError(std::string(legacy_key_refused)));
  const auto* keys = *configured ? std::get_if<std::vector<auth::Jwk>>(&**configured) : nullptr;
  if (keys == nullptr) return key_setting_failure(auth::AuthError(std::string(no_key)));
  auto engine = auth::JwtEngine::create(*keys);
  if (!engine) return key_setting_failure(engine.error().error());
  return std::move(*engine);
}

}  // namespace quorvane::cli
