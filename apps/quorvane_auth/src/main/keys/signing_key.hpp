#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/secret.hpp"
#include "quorvane_auth/token_engine.hpp"

namespace quorvane::cli {

/// Key bytes that wipe themselves when they go away, so that no copy made on
/// the way to the engine outlives it.
using SecretKey = auth::Wiped<auth::SigningKey>;

/// The configured key: the legacy format's 32 bytes, or the keys of a JWK or
/// JWK Set for standard tokens (never empty; the first key signs).
using ConfiguredKey = std::variant<SecretKey, std::vector<auth::Jwk>>;

/// What a run without a configured key tells its user, on one line.
inline constexpr std::string_view kOneOffKeyNotice =
    "Note: no signing key is set, so this run signs legacy tokens with a one-off random key and they verify "
    "only within this run. To keep a key, make one with `quorvane-auth keys generate --out FILE` (Ed25519, for "
    "standard JWTs) and set QUORVANE_SIGNING_KEY_FILE to FILE, or QUORVANE_SIGNING_KEY to the key it holds; "
    "`keys generate --alg legacy` makes a key for the legacy format, kept for compatibility.";

/// Where the signing key comes from, for the help of the commands that read it.
inline constexpr std::string_view kKeySettingNames =
    "QUORVANE_SIGNING_KEY_FILE names a file that holds it, or QUORVANE_SIGNING_KEY holds it (set one of the two)";

/// Why `verify` cannot run without a configured key.
inline constexpr std::string_view kVerifyNeedsKey =
    "verify needs the signing key the token was issued under: set QUORVANE_SIGNING_KEY or "
    "QUORVANE_SIGNING_KEY_FILE";

/// What a key setting that holds a key of another kind is told to do
/// instead.
inline constexpr std::string_view kPemKeyNotRead =
    "PEM keys are not read: make a key with `keys generate`, or give a JWK";
inline constexpr std::string_view kPublicKeySetNotPrivate =
    "this is a public key set: verify with `--jwks FILE`; to sign, set the private key it was published from";

/// The key setting, from the values of QUORVANE_SIGNING_KEY (64 hexadecimal
/// digits, either case, or a private JWK or JWK Set in JSON, told apart by
/// its first non-blank character `{`) and QUORVANE_SIGNING_KEY_FILE (the
/// path of a file holding either, white space around it ignored); nullopt
/// when neither is set. Fails when both are set, or the one that is set does
/// not give a key, naming the setting and the problem but never the text given.
/// A key file must be a regular file (or a link to one); one that group or
/// others can read is used, with a warning on standard error. An all-zero
/// legacy key is refused; a PEM key and a public key set are refused with
/// kPemKeyNotRead and kPublicKeySetNotPrivate.
[[nodiscard]] std::expected<std::optional<ConfiguredKey>, auth::AuthError> read_key_setting(
    std::optional<std::string_view> key_text, std::optional<std::string_view> key_file);

/// A key for this run alone, from the kernel's random source (getrandom(2)).
[[nodiscard]] std::expected<SecretKey, auth::AuthError> draw_one_off_key();

}  // namespace quorvane::cli
