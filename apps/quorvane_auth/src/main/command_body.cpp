#include "command_body.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "banner.hpp"
#include "benchmark_command.hpp"
#include "console.hpp"
#include "decode_command.hpp"
#include "fatal.hpp"
#include "issue_command.hpp"
#include "keys_command.hpp"
#include "overloaded.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "refresh_command.hpp"
#include "settings.hpp"
#include "signing_key.hpp"
#include "styled_text.hpp"
#include "verify_command.hpp"

namespace quorvane::cli {

namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::expected<std::optional<ConfiguredKey>, auth::AuthError> configured_key() {
  return read_key_setting(variable(settings::kSigningKeyVariable), variable(settings::kSigningKeyFileVariable));
}

// The engine of the run, under the configured key. Without one, `verify`
// cannot run, and the other commands sign with a key of their own that dies
// with the run, which the user is told about.
std::expected<auth::TokenEngine, auth::AuthError> build_engine(bool needs_configured_key) {
  const auto configured = configured_key();
  if (!configured) return std::unexpected(configured.error());
  if (*configured) {
    if (const auto* legacy = std::get_if<SecretKey>(&**configured)) return auth::TokenEngine(legacy->bytes);
    // Standard tokens get an engine of their own; until then a JWK is read
    // and checked, but cannot sign.
    return std::unexpected(auth::AuthError(std::string("the key setting holds a JWK, and this build signs with a "
                                                       "legacy key only")));
  }
  if (needs_configured_key) return std::unexpected(auth::AuthError(kVerifyNeedsKey));

  const auto one_off = draw_one_off_key();
  if (!one_off) return std::unexpected(one_off.error());
  write_error(std::string(kOneOffKeyNotice) + "\n");
  return auth::TokenEngine(one_off->bytes);
}

// Refresh tokens are standard tokens: the key setting must hold the JWK
// (or set) that issued them, and no one-off key will do.
std::expected<auth::JwtEngine, auth::AuthError> build_refresh_engine() {
  const auto configured = configured_key();
  if (!configured) return std::unexpected(configured.error());
  const auto* keys = *configured ? std::get_if<std::vector<auth::Jwk>>(&**configured) : nullptr;
  if (keys == nullptr) return std::unexpected(auth::AuthError(kRefreshNeedsJwk));
  return auth::JwtEngine::create(*keys);
}

// JSON output is the whole of standard output: no banner before it.
bool prints_banner(const CliCommand& command) {
  return std::visit(Overloaded{
                        [](const IssueArgs& args) { return !args.json; },
                        [](const BenchmarkArgs&) { return true; },
                        [](const VerifyArgs& args) { return !args.json; },
                        [](const KeysArgs&) { return false; },
                        [](const DecodeArgs&) { return false; },
                        [](const RefreshArgs& args) { return !args.json; },
                    },
                    command);
}

}  // namespace

std::expected<void, auth::AuthError> run_command_body(std::optional<CliCommand> command, Runtime& runtime) {
  const CliCommand chosen = command ? std::move(*command) : CliCommand{default_issue_args()};
  // Keys are made and published without an engine, and without a banner:
  // their output is meant for files and servers.
  if (const auto* keys = std::get_if<KeysArgs>(&chosen)) return run_keys(*keys, configured_key);

  // The colour decision holds for the whole run.
  Console console(colour_wanted(colour_variables_from_environment(), isatty(STDOUT_FILENO) == 1));
  if (prints_banner(chosen)) print_banner(console);

  // Decoding needs no key and reads none; its first line says that nothing
  // was verified, so no banner comes before it.
  if (const auto* decode = std::get_if<DecodeArgs>(&chosen)) return run_decode(*decode, console);
  if (const auto* refresh = std::get_if<RefreshArgs>(&chosen)) {
    const auto engine = build_refresh_engine();
    if (!engine) return std::unexpected(engine.error());
    return run_refresh(*engine, *refresh, console);
  }

  // The key is read here, after the banner, as part of building the engine.
  const auto engine = build_engine(std::holds_alternative<VerifyArgs>(chosen));
  if (!engine) return std::unexpected(engine.error());

  // The one place where a command line turns into a command.
  return std::visit(Overloaded{
                        [&](const IssueArgs& args) { return run_issue(*engine, args, console); },
                        [&](const BenchmarkArgs& args) { return run_benchmark(*engine, args, runtime, console); },
                        [&](const VerifyArgs& args) { return run_verify(*engine, args, console); },
                        [](const KeysArgs&) -> std::expected<void, auth::AuthError> {
                          auth::fatal("the keys commands run before an engine is built");
                        },
                        [](const DecodeArgs&) -> std::expected<void, auth::AuthError> {
                          auth::fatal("decode runs before an engine is built");
                        },
                        [](const RefreshArgs&) -> std::expected<void, auth::AuthError> {
                          auth::fatal("refresh runs with an engine of its own");
                        },
                    },
                    chosen);
}

}  // namespace quorvane::cli
