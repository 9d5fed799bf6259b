#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_context.hpp"
#include "command_engine.hpp"
#include "command_failure.hpp"
#include "command_options.hpp"
#include "key_set_sources.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "store.hpp"
#include "terminal/console.hpp"

namespace quorvane::cli {

/// `verify`: the access token to verify.
struct VerifyArgs {
  std::optional<std::string> token;  ///< read from standard input when absent
  bool json = false;                 ///< the claims as one line of JSON, without the banner
  std::vector<KeySetSource> jwks{};  ///< public JWK Sets: the only keys, in place of the key setting
  std::optional<std::string> jwks_ca{};  ///< CA certificates in place of the system's, for --jwks URLs
  // Standard tokens only (a JWK key or --jwks): absent when not given.
  std::optional<std::int64_t> leeway{};  ///< seconds of clock skew allowed, 0 to 3600
  std::optional<std::string> iss{};
  std::vector<std::string> aud{};    ///< the token must name one of them
  std::vector<std::string> scope{};  ///< each must be one of the token's scope-tokens
  std::optional<std::string> store{};  ///< --store, in place of QUORVANE_STORE

  friend bool operator==(const VerifyArgs&, const VerifyArgs&) = default;
};

/// The line that follows "Error: Invalid token structure" when a legacy key
/// was given a token of three parts.
inline constexpr std::string_view kStandardTokenUnderLegacyKey =
    "Hint: this looks like a standard token (a JWT, three parts), and the key setting holds a legacy key, which "
    "verifies legacy tokens only: set the JWK the token was issued under, or verify with `--jwks FILE`";

/// Why a verified token is refused by the store, by store::Denial.
inline constexpr std::string_view kTokenRevoked =
    "this token is revoked (quorvane-auth revoke): it verified, but is refused";
inline constexpr std::string_view kSessionRevoked =
    "this token's session is revoked (by revoke, by a sign-out or for a refresh token used twice): it verified, but "
    "is refused";
inline constexpr std::string_view kSignedOut =
    "this token was issued no later than its user was signed out everywhere (revoke --sub): it verified, but is "
    "refused";

/// Verifies the token given, or the one on standard input, and prints the
/// verified claims: as labelled lines, or as one line of claims JSON.
/// Returns the engine's error, unchanged, when the token does not verify,
/// with kStandardTokenUnderLegacyKey as its hint where that is the likely cause.
/// With a store, a token that verifies is also refused when the store
/// denies it (code failure_codes::kRevoked), before any claim is printed.
[[nodiscard]] std::expected<void, CommandFailure> run_verify(const TokenService& engine, const VerifyArgs& args,
                                                             store::Store* store, Console& console);

/// Unix seconds as written in the verify output: the number, then the UTC
/// date and time in parentheses when the year has four digits.
[[nodiscard]] std::string timestamp_text(std::int64_t unix_seconds);

/// The options of `verify`, and their values read from a parsed command line.
[[nodiscard]] CommandSyntax verify_syntax();
[[nodiscard]] std::expected<VerifyArgs, std::string> read_verify(const OptionValues& values);

/// `verify` in the command table: run_verify with the engine of the key
/// setting, or of the public key sets --jwks names, and for standard tokens
/// the store of QUORVANE_STORE if set.
[[nodiscard]] CommandResult run_verify_command(const VerifyArgs& args, CommandContext& context);

}  // namespace quorvane::cli
