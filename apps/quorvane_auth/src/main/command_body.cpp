#include "command_body.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "terminal/banner.hpp"
#include "commands/benchmark_command.hpp"
#include "command_failure.hpp"
#include "terminal/console.hpp"
#include "commands/decode_command.hpp"
#include "terminal/environment.hpp"
#include "fatal.hpp"
#include "file_io.hpp"
#include "commands/issue_command.hpp"
#include "commands/keys_command.hpp"
#include "overloaded.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "commands/refresh_command.hpp"
#include "settings.hpp"
#include "keys/signing_key.hpp"
#include "terminal/styled_text.hpp"
#include "token_service.hpp"
#include "commands/verify_command.hpp"
#include "terminal/visible_text.hpp"

namespace quorvane::cli {

namespace {

std::expected<std::optional<ConfiguredKey>, auth::AuthError> configured_key() {
  return read_key_setting(environment_variable(settings::kSigningKeyVariable),
                          environment_variable(settings::kSigningKeyFileVariable));
}

// A published key set is public: no wiping, but a bound on its size all the
// same, so that a wrong path (a device, a huge file) cannot take all memory.
std::expected<std::string, auth::AuthError> read_jwks_file(const std::string& path) {
  const auto failed = [&path](std::string_view reason) {
    return std::unexpected(auth::AuthError("--jwks names a file that cannot be read (" + visible_text(path) +
                                           "): " + std::string(reason)));
  };
  const auto file = open_regular_file(path.c_str());
  if (!file) {
    if (file.error().error != 0) return failed(std::strerror(file.error().error));
    return failed("not a regular file");
  }
  std::string text;
  if (auto read = read_appending(file->get(), text, kLargestKeySetFile); !read)
    return failed(std::strerror(read.error()));
  if (text.size() > kLargestKeySetFile) return failed("longer than " + std::to_string(kLargestKeySetFile) + " bytes");
  return text;
}

// Keys that users are likely to give --jwks by mistake, named with what to
// give instead. Nothing of the key is shown.
std::expected<void, auth::AuthError> refuse_other_key_files(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
  const std::string_view content = first == std::string_view::npos ? std::string_view() : text.substr(first);
  if (content.starts_with("-----BEGIN"))
    return std::unexpected(auth::AuthError(std::string(kJwksGotPem)));
  const std::string_view digits = content.substr(0, content.find_first_of(" \t\n\v\f\r"));
  if (digits.size() == 64 && digits.size() == content.find_last_not_of(" \t\n\v\f\r") + 1 &&
      digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos)
    return std::unexpected(auth::AuthError(std::string(kJwksGotLegacyKey)));
  return {};
}

std::expected<std::unique_ptr<TokenService>, auth::AuthError> standard(std::span<const auth::Jwk> keys) {
  auto engine = auth::JwtEngine::create(keys);
  if (!engine) return std::unexpected(engine.error().error());
  return standard_service(std::move(*engine));
}

// The engine of the run. `verify --jwks FILE` verifies with that public key
// set alone, as a service would, and never reads the key setting. Otherwise
// the configured key decides: 64 hexadecimal digits for the legacy format, a
// JWK (or JWK Set) for standard tokens. Without one, `verify` cannot run,
// and the other commands sign with a legacy key of their own that dies with
// the run, which the user is told about.
std::expected<std::unique_ptr<TokenService>, auth::AuthError> build_service(const CliCommand& command) {
  const auto* verify = std::get_if<VerifyArgs>(&command);
  if (verify != nullptr && verify->jwks) {
    const auto text = read_jwks_file(*verify->jwks);
    if (!text) return std::unexpected(text.error());
    if (auto mistake = refuse_other_key_files(*text); !mistake) return std::unexpected(mistake.error());
    const auto keys = auth::read_public_jwks(*text, "the file given to --jwks");
    if (!keys) return std::unexpected(keys.error().error());
    return standard(*keys);
  }

  const auto configured = configured_key();
  if (!configured) return std::unexpected(configured.error());
  if (*configured) {
    if (const auto* legacy = std::get_if<SecretKey>(&**configured)) return legacy_service(legacy->bytes);
    return standard(std::get<std::vector<auth::Jwk>>(**configured));
  }
  if (verify != nullptr) return std::unexpected(auth::AuthError(kVerifyNeedsKey));

  const auto one_off = draw_one_off_key();
  if (!one_off) return std::unexpected(one_off.error());
  write_error(std::string(kOneOffKeyNotice) + "\n");
  return legacy_service(one_off->bytes);
}

// Whether the command line asks for what only standard tokens have.
bool uses_standard_options(const CliCommand& command) {
  return std::visit(Overloaded{
                        [](const IssueArgs& args) { return args.tenant_id || args.ttl || args.iss || args.aud; },
                        [](const BenchmarkArgs&) { return false; },
                        [](const VerifyArgs& args) { return args.leeway || args.iss || args.aud; },
                        [](const KeysArgs&) { return false; },
                        [](const DecodeArgs&) { return false; },
                        [](const RefreshArgs&) { return false; },
                    },
                    command);
}

// Refresh tokens are standard tokens: the key setting must hold the JWK
// (or set) that issued them, and no one-off key will do.
std::expected<auth::JwtEngine, auth::AuthError> build_refresh_engine() {
  const auto configured = configured_key();
  if (!configured) return std::unexpected(configured.error());
  if (*configured && std::holds_alternative<SecretKey>(**configured))
    return std::unexpected(auth::AuthError(kRefreshGotLegacyKey));
  const auto* keys = *configured ? std::get_if<std::vector<auth::Jwk>>(&**configured) : nullptr;
  if (keys == nullptr) return std::unexpected(auth::AuthError(kRefreshNeedsJwk));
  auto engine = auth::JwtEngine::create(*keys);
  if (!engine) return std::unexpected(engine.error().error());
  return std::move(*engine);
}

// JSON output is the whole of standard output: no banner before it.
bool prints_banner(const CliCommand& command) {
  return std::visit(Overloaded{
                        [](const IssueArgs& args) { return !args.json; },
                        [](const BenchmarkArgs& args) { return !args.json; },
                        [](const VerifyArgs& args) { return !args.json; },
                        [](const KeysArgs&) { return false; },
                        [](const DecodeArgs&) { return false; },
                        [](const RefreshArgs& args) { return !args.json; },
                    },
                    command);
}

// Scripts that ask for JSON read failures from standard output as well.
bool reports_failure_as_json(const CliCommand& command) {
  if (const auto* verify = std::get_if<VerifyArgs>(&command)) return verify->json;
  if (const auto* decode = std::get_if<DecodeArgs>(&command)) return decode->json;
  if (const auto* refresh = std::get_if<RefreshArgs>(&command)) return refresh->json;
  return false;
}

using CommandResult = std::expected<void, CommandFailure>;

// The key setting (or --jwks) could not give the run its engine.
std::unexpected<CommandFailure> key_setting_failure(auth::AuthError error) {
  return std::unexpected(CommandFailure(std::move(error), failure_codes::kKeySetting));
}

CommandResult run_command(const CliCommand& chosen, Runtime& runtime, Console& console) {
  // Decoding needs no key and reads none; its first line says that nothing
  // was verified, so no banner comes before it.
  if (const auto* decode = std::get_if<DecodeArgs>(&chosen)) return run_decode(*decode, console);
  if (const auto* refresh = std::get_if<RefreshArgs>(&chosen)) {
    const auto engine = build_refresh_engine();
    if (!engine) return key_setting_failure(engine.error());
    return run_refresh(*engine, *refresh, console);
  }

  // The key is read here, after the banner, as part of building the engine.
  const auto service = build_service(chosen);
  if (!service) return key_setting_failure(service.error());
  const TokenService& engine = **service;
  if (engine.algorithm() == "legacy" && uses_standard_options(chosen))
    return key_setting_failure(auth::AuthError(kLegacyKeyTakesNoClaimOptions));

  // The one place where a command line turns into a command.
  return std::visit(Overloaded{
                        [&](const IssueArgs& args) -> CommandResult { return run_issue(engine, args, console); },
                        [&](const BenchmarkArgs& args) -> CommandResult {
                          return run_benchmark(engine, args, runtime, console);
                        },
                        [&](const VerifyArgs& args) { return run_verify(engine, args, console); },
                        [](const KeysArgs&) -> CommandResult {
                          auth::fatal("the keys commands run before an engine is built");
                        },
                        [](const DecodeArgs&) -> CommandResult {
                          auth::fatal("decode runs before an engine is built");
                        },
                        [](const RefreshArgs&) -> CommandResult {
                          auth::fatal("refresh runs with an engine of its own");
                        },
                    },
                    chosen);
}

}  // namespace

std::expected<void, CommandFailure> run_command_body(std::optional<CliCommand> command, Runtime& runtime) {
  const CliCommand chosen = command ? std::move(*command) : CliCommand{default_issue_args()};
  // Keys are made and published without an engine, and without a banner:
  // their output is meant for files and servers.
  if (const auto* keys = std::get_if<KeysArgs>(&chosen)) return run_keys(*keys, configured_key);

  // The colour decision holds for the whole run.
  Console console(colour_wanted(colour_variables_from_environment(), isatty(STDOUT_FILENO) == 1));
  if (prints_banner(chosen)) print_banner(console);

  auto ran = run_command(chosen, runtime, console);
  // Beside the report on standard error, which stays as it is. The one place
  // where a failure gets its code.
  if (!ran && reports_failure_as_json(chosen)) console.line(failure_json(ran.error()));
  return ran;
}

}  // namespace quorvane::cli
