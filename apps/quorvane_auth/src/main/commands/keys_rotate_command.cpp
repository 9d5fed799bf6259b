/*
 * Rotates a key set inside a callback given to rewrite_file, which supplies the current text and
 * takes back the new one. The new kid leaves the callback through a captured string.
 */
#include "commands/keys_rotate_command.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "keys/key_file.hpp"
#include "quorvane_auth/jwk.hpp"
#include "terminal/console.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

std::expected<void, auth::AuthError> run_keys_rotate(const KeysRotateArgs& args) {
  const std::string source = "the key file " + visible_text(args.file);
  std::string new_kid;
  const auto rewritten =
      rewrite_file(args.file, [&](std::string_view current) -> std::expected<SecretText, auth::AuthError> {
    // A legacy key has no successor: tokens name no key, so two could not
    // verify side by side.
        const std::size_t first = current.find_first_not_of(" \t\n\v\f\r");
        // An empty or blank file gives npos, which must be ruled out before it is used as an
        // index.
        if (first == std::string_view::npos || current[first] != '{')
          return std::unexpected(auth::AuthError(
              source +
              " holds no JWK or JWK Set; only those can be rotated (a legacy key cannot: make a JWK with "
              "`quorvane-auth keys generate`)"));
        // Binds the RSA size here, so that rotation need only name an algorithm.
        const auth::PrivateJwkGenerator generate = [&args](auth::JwsAlgorithm algorithm) {
          return auth::generate_private_rsa_jwk(algorithm, args.bits.value_or(auth::kDefaultRsaKeyBits));
        };
        auto rotated = auth::rotate_private_jwks(current, args.algorithm, args.keep, source, generate);
        if (!rotated) return std::unexpected(std::move(rotated.error()));
        new_kid = std::move(rotated->new_kid);
        return std::move(rotated->json);
      });
  if (!rewritten) return std::unexpected(rewritten.error());
  // Printed only after the rewrite succeeded, so a kid on the output names a key that is in the
  // file.
  write_output(new_kid + "\n");
  return {};
}

}  // namespace quorvane::cli
