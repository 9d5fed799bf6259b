/*
 * Makes new private keys, publishes the public part of the configured key, and hands rotation on
 * to run_keys_rotate. read_keys turns parsed options into one alternative of a variant, and
 * run_keys visits it to pick the action. A generated key stays in a SecretText and goes straight
 * to a descriptor, while the public set goes through the ordinary output. Usage errors come back
 * from the readers as strings, and failures of a run as AuthError.
 */
#include "commands/keys_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <variant>

#include "commands/keys_rotate_command.hpp"
#include "file_io.hpp"
#include "option_checks.hpp"
#include "overloaded.hpp"
#include "program.hpp"
#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/secret.hpp"
#include "terminal/console.hpp"
#include "value_format.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

std::unexpected<auth::AuthError> failure(std::string_view message) { return std::unexpected(auth::AuthError(message)); }

// The default branch serves kEdDSA, but would take kLegacy as well, so new_key must sort out
// legacy keys before calling this.
auth::JwsAlgorithm algorithm_of(GeneratedKey kind) noexcept {
  switch (kind) {
    case GeneratedKey::kHS256: return auth::JwsAlgorithm::kHS256;
    case GeneratedKey::kES256: return auth::JwsAlgorithm::kES256;
    case GeneratedKey::kRS256: return auth::JwsAlgorithm::kRS256;
    default: return auth::JwsAlgorithm::kEdDSA;
  }
}

// Fills `key` only on success: both branches return the error before they touch it.
std::expected<void, auth::AuthError> new_key(GeneratedKey kind, std::uint32_t rsa_bits, auth::SecretText& key) {
  if (kind == GeneratedKey::kLegacy) {
    const auto legacy = draw_one_off_key();
    if (!legacy) return std::unexpected(legacy.error());
    // Two digits for each byte, and one place for the newline that generate appends: 32 bytes make
    // 64 digits and a reserve of 65. Growing later would copy the digits into a second buffer.
    key.text().reserve(2 * (*legacy)->size() + 1);
    auth::append_hex(key.text(), **legacy);
  } else {
    // The size goes along for every algorithm; read_bits lets --bits through for RS256 only, so
    // for the others it is the default.
    auto jwk = auth::generate_private_rsa_jwk(algorithm_of(kind), rsa_bits);
    if (!jwk) return std::unexpected(jwk.error());
    // Moved, not copied: the buffer changes hands and nothing is left behind.
    key = auth::SecretText(std::move(*jwk));
  }
  return {};
}

// The key straight to its file, or to standard output past the buffer the
// other output goes through, so that no stdio buffer keeps a copy.
std::expected<void, auth::AuthError> write_key(std::string_view key, const std::optional<std::string>& out) {
  if (!out) {
    // The key bypasses the output buffer, so text still waiting there would otherwise come out
    // after it.
    flush_output();
    if (auto written = write_all(STDOUT_FILENO, key); !written)
      return failure(std::string("could not write the key to standard output: ") + std::strerror(written.error()));
    return {};
  }
  // Private from the first instant, never through a symbolic link, never over
  // a file that is there (a key someone may still need).
  const int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // O_EXCL also reports EEXIST when the last part of the path is a symbolic link, even one that
    // points nowhere.
    if (errno == EEXIST) {
      const std::string path = visible_text(*out);
      return failure("--out names a file that exists already (" + path +
                     "), and keys generate never overwrites one; to add a new key to a key set there, run keys "
                     "rotate --file " +
                     path);
    }
    return failure(std::string("the file named by --out cannot be created: ") + std::strerror(errno));
  }
  auto written = write_all(fd, key);
  // Syncs only a complete write, and keeps errno at once, because the close below may change it.
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno);
  // The close stands first in the condition so that the descriptor is released even when the write
  // or the sync has failed.
  if (::close(fd) != 0 || !written) {
    // An earlier write or sync error wins; errno belongs to the close only when `written` still
    // holds a value.
    const int cause = written ? errno : written.error();
    // Half a key is worse than none.
    ::unlink(out->c_str());
    return failure(std::string("could not write the key to the file named by --out: ") + std::strerror(cause));
  }
  return {};
}

std::expected<void, auth::AuthError> generate(const KeysGenerateArgs& args) {
  auth::SecretText key;
  if (auto made = new_key(args.kind, args.bits.value_or(auth::kDefaultRsaKeyBits), key); !made) return made;
  // Ends the key's line in the same buffer, so key and newline leave in one write_all call.
  key.append("\n");
  return write_key(key.view(), args.out);
}

std::expected<void, auth::AuthError> publish(KeySettingReader read_key_setting) {
  const auto configured = read_key_setting();
  if (!configured) return std::unexpected(configured.error());
  // Never a one-off key: its public part would verify nothing.
  if (!*configured) return failure(std::string(kPublicNeedsKey));
  // The first star opens the expected, the second the optional; get_if then gives null when the
  // setting holds something other than a list of JWKs.
  const auto* keys = std::get_if<std::vector<auth::Jwk>>(&**configured);
  const auto is_public_key = [](const auth::Jwk& key) { return key.algorithm != auth::JwsAlgorithm::kHS256; };
  // One asymmetric key is enough: a set of an HS256 and an EdDSA key passes, while a set of HS256
  // keys alone, or an empty list, is refused.
  if (keys == nullptr || std::none_of(keys->begin(), keys->end(), is_public_key))
    return failure(std::string(kNoPublicPart));
  write_output(auth::public_jwks_json(*keys) + "\n");
  return {};
}

}  // namespace

// The reader is passed on uncalled, and only the public action calls it, so a key setting that
// cannot be read does not stop generate or rotate.
std::expected<void, auth::AuthError> run_keys(const KeysArgs& args, KeySettingReader read_key_setting) {
  return std::visit(Overloaded{
                        [](const KeysGenerateArgs& generate_args) { return generate(generate_args); },
                        [&](const KeysPublicArgs&) { return publish(read_key_setting); },
                        [](const KeysRotateArgs& rotate_args) { return run_keys_rotate(rotate_args); },
                    },
                    args.action);
}

namespace {

// Below the help of keys.
std::string keys_footer() {
  const std::string command(kCommandName);
  return "keys public reads the key: " + std::string(kKeySettingNames) +
         ". Make one with keys generate:\n"
         "  " +
         command +
         " keys generate --out ~/.quorvane-jwk && export QUORVANE_SIGNING_KEY_FILE=~/.quorvane-jwk\n"
         "  export QUORVANE_SIGNING_KEY=\"$(" +
         command + " keys generate)\"";
}

// --bits sizes an RSA key, and means nothing for any other.
std::expected<std::optional<std::uint32_t>, std::string> read_bits(const OptionValues& values,
                                                                   const std::optional<std::string>& algorithm) {
  const auto& bits = values.value("bits");
  if (!bits) return std::nullopt;
  // An absent algorithm compares unequal too, so `keys rotate --bits 4096` without --alg is
  // refused, whatever the algorithm of the signing key in the file.
  if (algorithm != "RS256") return std::unexpected(std::string(kBitsWithoutRsa));
  // check_rsa_bits stands beside this option in keys_syntax; it and parse_rsa_bits must accept the
  // same values.
  return checked(parse_rsa_bits(*bits), "a key size passed its check but does not convert");
}

std::expected<KeysRotateArgs, std::string> read_rotate(const OptionValues& values) {
  auto file = values.required("file");
  if (!file) return std::unexpected(std::move(file.error()));
  KeysRotateArgs args{std::move(*file), std::nullopt};
  // Stays absent without --alg, which is how rotation is told to use the signing key's algorithm.
  if (const auto& algorithm = values.value("alg")) args.algorithm = parse_jws_algorithm(*algorithm);
  auto bits = read_bits(values, values.value("alg"));
  if (!bits) return std::unexpected(std::move(bits.error()));
  args.bits = *bits;
  // keys_syntax gives --keep a default, so the user need not type it.
  const auto keep = values.required("keep");
  if (!keep) return std::unexpected(keep.error());
  args.keep = checked(parse_keep(*keep), "a count of retired keys passed its check but does not convert");
  return args;
}

}  // namespace

// The short names here, such as "alg" and "keep", are the ones read_keys and its helpers look
// values up by, so a rename must be made in both places.
CommandSyntax keys_syntax() {
  using enum OptionKind;
  // Static, so that the text outlives this call however the option table holds it.
  static const std::string keep = decimal(std::uint64_t{kDefaultRetiredKeys});
  SubcommandSyntax generate{
      "generate",
      "Print a new private key: a JWK on one line, or 64 hexadecimal digits for the legacy format",
      {{kValue, "alg", "--alg", "ALG", "EdDSA, HS256, ES256 (P-256), RS256 (RSA) or legacy", "EdDSA",
        check_generated_key, "EdDSA HS256 ES256 RS256 legacy"},
       {kValue, "bits", "--bits", "N", "The size of an RS256 key: 2048, 3072 or 4096 bits (default 3072)", "",
        check_rsa_bits, "2048 3072 4096"},
       {kValue, "out", "--out", "FILE", "Write the key to this new file (mode 0600), never over an existing one"}}};
  SubcommandSyntax publish{
      "public", "Print the public JWK Set of the configured key on one line, to serve as /.well-known/jwks.json", {}};
  // Unlike generate, --alg has an empty default here, so that leaving it out can be told from
  // asking for EdDSA, and legacy is not among its values.
  SubcommandSyntax rotate{
      "rotate",
      "Add a new key to a private key set, second, and let the key that was second sign; print its kid",
      {{kRequired, "file", "--file", "FILE", "The file of the private JWK Set (or JWK), rewritten in place"},
       {kValue, "alg", "--alg", "ALG", "EdDSA, HS256, ES256 or RS256; the signing key's when left out", "",
        check_rotated_key, "EdDSA HS256 ES256 RS256"},
       {kValue, "bits", "--bits", "N", "The size of a new RS256 key: 2048, 3072 or 4096 bits (default 3072)", "",
        check_rsa_bits, "2048 3072 4096"},
       {kValue, "keep", "--keep", "N", "Retired keys to keep, the most recent first", keep, check_keep}}};
  // The empty first list means that `keys` itself takes no options outside its subcommands.
  return {{}, {std::move(generate), std::move(publish), std::move(rotate)}, keys_footer()};
}

// Names two subcommands and treats whatever remains as generate, so a new subcommand needs its own
// branch before that point.
std::expected<KeysArgs, std::string> read_keys(const OptionValues& values) {
  if (values.subcommand() == "public") return KeysArgs{KeysPublicArgs{}};
  if (values.subcommand() == "rotate") {
    auto rotate = read_rotate(values);
    if (!rotate) return std::unexpected(std::move(rotate.error()));
    return KeysArgs{std::move(*rotate)};
  }
  const auto kind = values.required("alg");
  if (!kind) return std::unexpected(kind.error());
  // --alg defaults to EdDSA here, so `keys generate --bits 4096` alone is a usage error: the size
  // needs --alg RS256 beside it.
  auto bits = read_bits(values, *kind);
  if (!bits) return std::unexpected(std::move(bits.error()));
  return KeysArgs{
      KeysGenerateArgs{checked(parse_generated_key(*kind), "a key kind passed its check but does not convert"),
                       values.value("out"), *bits}};
}

// Leaves the context unused and passes configured_key as a function, not its result, so that the
// setting is read only on demand.
CommandResult run_keys_command(const KeysArgs& args, CommandContext&) {
  auto ran = run_keys(args, configured_key);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

}  // namespace quorvane::cli
