#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_engine.hpp"
#include "command_failure.hpp"
#include "key_set_sources.hpp"
#include "keys/signing_key.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "terminal/console.hpp"
#include "worker_threads.hpp"

namespace quorvane::cli {

/// The key a command needs before it runs.
enum class KeyNeed {
  kNone,             ///< none, or the command reads the key setting itself
  kKeySetting,       ///< the key setting; without one the command cannot run
  kJwk,              ///< a JWK or JWK Set in the key setting (standard tokens only)
  kSettingOrOneOff,  ///< the key setting, or else a legacy key of the run's own
};

/// Whether a command prints the banner before it runs.
enum class Banner {
  kNever,       ///< its output is meant for files and servers
  kUnlessJson,  ///< JSON output is the whole of standard output
};

/// Where a command's failure is reported.
enum class FailureReport {
  kStandardError,  ///< "Error: ..." on standard error
  kAlsoJson,       ///< with --json, also as one line of JSON on standard output (see failure_json)
};

using CommandResult = std::expected<void, CommandFailure>;

/// Reads the key setting from the environment; called only by the
/// commands that need it.
[[nodiscard]] std::expected<std::optional<ConfiguredKey>, auth::AuthError> configured_key();

/// What a command gets to run with: the run's runtime and console, and its
/// key, read (after the banner) when the command asks for it. Failures to
/// read a key carry the key_setting code.
class CommandContext {
 public:
  CommandContext(KeyNeed key, Runtime& runtime, Console& console) noexcept
      : key_(key), runtime_(runtime), console_(console) {}

  [[nodiscard]] Runtime& runtime() const noexcept { return runtime_; }
  [[nodiscard]] Console& console() const noexcept { return console_; }

  /// The engine of the configured key: 64 hexadecimal digits for the legacy
  /// format, a JWK (or JWK Set) for standard tokens. Without one, a
  /// kSettingOrOneOff command signs with a legacy key of its own that dies
  /// with the run, which the user is told about, and a kKeySetting command
  /// fails. `jwk_only_options`: whether the command line gives options only
  /// standard tokens take, which a legacy key refuses.
  [[nodiscard]] std::expected<std::unique_ptr<TokenService>, CommandFailure> service(bool jwk_only_options) const;

  /// The engine of the public key sets in files or at URLs (`--jwks`), each
  /// bound to its issuer or the one set to none, which verifies with those
  /// keys alone, as a service would, and never reads the key setting.
  /// `ca_file`: the CA certificates that replace the system's for the URLs.
  [[nodiscard]] static std::expected<std::unique_ptr<TokenService>, CommandFailure> public_key_set_service(
      std::span<const KeySetSource> sources, const std::optional<std::string>& ca_file);

  /// The standard-token engine of the JWK (or set) in the key setting, for
  /// a kJwk command, which words why a legacy key or none will not do.
  [[nodiscard]] std::expected<auth::JwtEngine, CommandFailure> jwt_engine(std::string_view legacy_key_refused,
                                                                          std::string_view no_key) const;

 private:
  KeyNeed key_;
  Runtime& runtime_;
  Console& console_;
};

}  // namespace quorvane::cli
