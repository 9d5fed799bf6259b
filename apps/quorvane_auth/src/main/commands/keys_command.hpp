#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "command_context.hpp"
#include "command_options.hpp"
#include "commands/keys_rotate_command.hpp"
#include "keys/signing_key.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "value_parsers.hpp"

namespace quorvane::cli {

/// `keys generate`: a new private key.
struct KeysGenerateArgs {
  GeneratedKey kind = GeneratedKey::kEdDSA;
  std::optional<std::string> out;  ///< a file to create; standard output when absent
  std::optional<std::uint32_t> bits = std::nullopt;  ///< of an RSA key; auth::kDefaultRsaKeyBits when absent

  friend bool operator==(const KeysGenerateArgs&, const KeysGenerateArgs&) = default;
};

/// `keys public`: the public JWK Set of the configured key.
struct KeysPublicArgs {
  friend bool operator==(const KeysPublicArgs&, const KeysPublicArgs&) = default;
};

/// `keys`: making and publishing keys. Never prints the banner.
struct KeysArgs {
  std::variant<KeysGenerateArgs, KeysPublicArgs, KeysRotateArgs> action;

  friend bool operator==(const KeysArgs&, const KeysArgs&) = default;
};

/// Reads the key setting; called only by the commands that need it.
using KeySettingReader = std::expected<std::optional<ConfiguredKey>, auth::AuthError> (*)();

/// What `keys public` says when the configured key has no public part.
inline constexpr std::string_view kNoPublicPart =
    "the configured key is a shared secret (an HS256 or legacy key), and a shared secret has no public part: "
    "services verify its tokens with the secret itself";

/// The usage error of --bits without --alg RS256.
inline constexpr std::string_view kBitsWithoutRsa =
    "--bits <N> sets the size of an RSA key, and goes with --alg RS256 only";

/// Why `keys public` cannot run without a configured key.
inline constexpr std::string_view kPublicNeedsKey =
    "keys public prints the public part of the configured key: set QUORVANE_SIGNING_KEY or "
    "QUORVANE_SIGNING_KEY_FILE";

/// `keys generate` writes a new private key (a JWK, or 64 hexadecimal digits
/// for the legacy format) to standard output or to a new file of mode 0600;
/// it never reads the key setting. `keys public` writes the public JWK Set
/// of the configured key. Neither prints a banner.
[[nodiscard]] std::expected<void, auth::AuthError> run_keys(const KeysArgs& args, KeySettingReader read_key_setting);

/// The subcommands of `keys` and their options, and their values read from
/// a parsed command line.
[[nodiscard]] CommandSyntax keys_syntax();
[[nodiscard]] std::expected<KeysArgs, std::string> read_keys(const OptionValues& values);

/// `keys` in the command table: run_keys, which reads the key setting
/// itself where it needs it.
[[nodiscard]] CommandResult run_keys_command(const KeysArgs& args, CommandContext& context);

}  // namespace quorvane::cli
