#include "commands/keys_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <variant>

#include "terminal/console.hpp"
#include "file_io.hpp"
#include "commands/keys_rotate_command.hpp"
#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/secret.hpp"
#include "overloaded.hpp"

namespace quorvane::cli {

namespace {

std::unexpected<auth::AuthError> failure(std::string message) {
  return std::unexpected(auth::AuthError(std::move(message)));
}

std::expected<void, auth::AuthError> new_key(GeneratedKey kind, auth::SecretText& key) {
  if (kind == GeneratedKey::kLegacy) {
    const auto legacy = draw_one_off_key();
    if (!legacy) return std::unexpected(legacy.error());
    key.text().reserve(2 * legacy->bytes.size() + 1);
    auth::append_hex(key.text(), legacy->bytes);
  } else {
    auto jwk = auth::generate_private_jwk(kind == GeneratedKey::kEdDSA ? auth::JwsAlgorithm::kEdDSA
                                                                       : auth::JwsAlgorithm::kHS256);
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
    flush_output();
    if (auto written = write_all(STDOUT_FILENO, key); !written)
      return failure(std::string("could not write the key to standard output: ") + std::strerror(written.error()));
    return {};
  }
  // Private from the first instant, never through a symbolic link, never over
  // a file that is there (a key someone may still need).
  const int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return failure("the file named by --out exists already, and keys generate never overwrites one");
    return failure(std::string("the file named by --out cannot be created: ") + std::strerror(errno));
  }
  auto written = write_all(fd, key);
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno);
  if (::close(fd) != 0 || !written) {
    const int cause = written ? errno : written.error();
    // Half a key is worse than none.
    ::unlink(out->c_str());
    return failure(std::string("could not write the key to the file named by --out: ") + std::strerror(cause));
  }
  return {};
}

std::expected<void, auth::AuthError> generate(const KeysGenerateArgs& args) {
  auth::SecretText key;
  if (auto made = new_key(args.kind, key); !made) return made;
  key.append("\n");
  return write_key(key.view(), args.out);
}

std::expected<void, auth::AuthError> publish(KeySettingReader read_key_setting) {
  const auto configured = read_key_setting();
  if (!configured) return std::unexpected(configured.error());
  // Never a one-off key: its public part would verify nothing.
  if (!*configured) return failure(std::string(kPublicNeedsKey));
  const auto* keys = std::get_if<std::vector<auth::Jwk>>(&**configured);
  const auto is_public_key = [](const auth::Jwk& key) { return key.algorithm == auth::JwsAlgorithm::kEdDSA; };
  if (keys == nullptr || std::none_of(keys->begin(), keys->end(), is_public_key))
    return failure(std::string(kNoPublicPart));
  write_output(auth::public_jwks_json(*keys) + "\n");
  return {};
}

}  // namespace

std::expected<void, auth::AuthError> run_keys(const KeysArgs& args, KeySettingReader read_key_setting) {
  return std::visit(Overloaded{
                        [](const KeysGenerateArgs& generate_args) { return generate(generate_args); },
                        [&](const KeysPublicArgs&) { return publish(read_key_setting); },
                        [](const KeysRotateArgs& rotate_args) { return run_keys_rotate(rotate_args); },
                    },
                    args.action);
}

}  // namespace quorvane::cli
