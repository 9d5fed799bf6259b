#include "keys/signing_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "file_io.hpp"
#include "keys/key_file.hpp"
#include "program_defaults.hpp"
#include "quorvane_auth/secret.hpp"
#include "terminal/console.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

// Far more than 64 digits and any white space around them.
constexpr std::size_t kLargestKeyFile = 4096;

// Room for the largest key set and one byte more, to tell a file that is
// too long. Only what was read into it is wiped when it goes away: the rest
// was never written, and is never touched.
class FileText {
 public:
  FileText() : bytes_(std::make_unique_for_overwrite<char[]>(kCapacity)) {}
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() { auth::wipe(bytes_.get(), size_); }

  static constexpr std::size_t kCapacity = kLargestKeySetFile + 1;
  /// Reads all of `fd`, or the first kCapacity bytes of a longer file. A
  /// read that fails may have filled any part of the buffer, which is then
  /// wiped whole.
  std::expected<void, int> read(int fd) noexcept {
    const auto got = read_into(fd, {bytes_.get(), kCapacity});
    size_ = got ? *got : kCapacity;
    if (!got) return std::unexpected(got.error());
    return {};
  }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

std::unexpected<auth::AuthError> failure(std::string_view message) { return std::unexpected(auth::AuthError(message)); }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key in 64 hexadecimal digits. `subject` is what the messages call the
// text; they say what is wrong with it, never what it is.
std::expected<SecretKey, auth::AuthError> parse_hex_key(std::string_view text, const std::string& subject) {
  const std::string rule = subject + " must hold 64 hexadecimal digits, but ";
  if (text.empty()) return failure(rule + "it is empty");
  if (text.size() != 2 * auth::kSigningKeySize)
    return failure(rule + "it is " + std::to_string(text.size()) + " bytes long");
  SecretKey key;
  for (std::size_t i = 0; i < key->size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return failure(rule + "it holds a character that is not a hexadecimal digit");
    (*key)[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

std::string_view trimmed(std::string_view text) noexcept {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Standard keys are JSON, legacy keys hexadecimal digits: a brace first
// tells them apart.
bool is_json_key(std::string_view text) noexcept { return trimmed(text).starts_with('{'); }

std::expected<ConfiguredKey, auth::AuthError> configured(std::expected<SecretKey, auth::AuthError> key) {
  if (!key) return std::unexpected(std::move(key.error()));
  return ConfiguredKey(std::move(*key));
}

std::expected<ConfiguredKey, auth::AuthError> configured(std::expected<std::vector<auth::Jwk>, auth::JwtError> keys) {
  if (!keys) return std::unexpected(keys.error().error());
  return ConfiguredKey(std::move(*keys));
}

// A private JWK or JWK Set. The published set is what a user is likely to
// give in its place, and is told so. It is read as one only when it cannot
// hold a secret (no member "d" or "k", not even spelt with escapes), since
// the reader of public sets does not wipe what it reads.
std::expected<ConfiguredKey, auth::AuthError> private_key_set(std::string_view text, const std::string& subject) {
  auto keys = auth::read_private_jwks(text, subject);
  const bool holds_no_secret = text.find("\"d\"") == std::string_view::npos &&
                               text.find("\"k\"") == std::string_view::npos &&
                               text.find('\\') == std::string_view::npos;
  if (!keys && holds_no_secret && auth::read_public_jwks(text, subject))
    return failure(subject + " holds no private key; " + std::string(kPublicKeySetNotPrivate));
  return configured(std::move(keys));
}

// The PEM keys of other tools are text, and would otherwise be refused as
// hexadecimal digits of the wrong length.
std::expected<void, auth::AuthError> refuse_pem(std::string_view text, const std::string& subject) {
  if (trimmed(text).starts_with("-----BEGIN"))
    return failure(subject + " holds a PEM key; " + std::string(kPemKeyNotRead));
  return {};
}

// Written once per run, however many key files the run reads.
void warn_once(const std::string& text) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) write_error("Warning: " + text + "\n");
}

// The group a system service reads its key through: the package installs
// the key as 0640 root:quorvane-auth.
constexpr std::string_view kServiceGroup = "quorvane-auth";

// Whether the group and others have no access to the file but the service's
// group reading it.
bool read_by_the_service_group_alone(int fd, mode_t mode) {
  if ((mode & (S_IRWXG | S_IRWXO)) != S_IRGRP) return false;
  struct stat status{};
  return ::fstat(fd, &status) == 0 && group_name(status.st_gid) == kServiceGroup;
}

// Whether a path given as a key file may itself be a key, set in the
// variable of the file by mistake: a component of 32 or more characters of
// the hexadecimal, base64 and base64url alphabets, or JSON. Such a path is
// never repeated.
bool may_be_a_key(std::string_view path) noexcept {
  constexpr std::size_t kShortestKeyLike = 32;
  if (path.find_first_of("{\"") != std::string_view::npos) return true;
  std::size_t run = 0;
  for (const char c : path) {
    const bool key_character = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                               c == '_' || c == '+' || c == '=';
    run = key_character ? run + 1 : 0;
    if (run >= kShortestKeyLike) return true;
  }
  return false;
}

// "SETTING names a file that cannot be read (PATH): ", without the path when
// it may be a key.
std::string cannot_read_text(std::string_view path, const std::string& setting) {
  std::string text = setting + " names a file that cannot be read";
  if (!may_be_a_key(path)) text += " (" + visible_text(path) + ")";
  return text + ": ";
}

// Opens a key file for reading, or says why it cannot be read. Only a
// regular file (or a link to one) will do. A file that others can read is
// used, since secret volumes are often mounted that way, but its user is
// warned; a file that the service's group alone reads is the service's own
// layout.
std::expected<Descriptor, auth::AuthError> open_key_file(std::string_view path, const std::string& setting) {
  const std::string cannot_read = cannot_read_text(path, setting);
  mode_t mode = 0;
  auto file = open_regular_file(std::string(path).c_str(), &mode);
  if (!file) {
    if (file.error().error != 0) return failure(cannot_read + std::strerror(file.error().error));
    return failure(cannot_read + std::string(kind_of_file(file.error().mode)));
  }
  if ((mode & (S_IRGRP | S_IROTH)) != 0 && !read_by_the_service_group_alone(file->get(), mode))
    warn_once(setting + " names a file that other users can read; keep it readable by its owner alone (chmod 600)");
  return std::move(*file);
}

std::expected<ConfiguredKey, auth::AuthError> read_key_file(std::string_view path) {
  const std::string setting = settings::kSigningKeyFileVariable;
  const auto file = open_key_file(path, setting);
  if (!file) return std::unexpected(file.error());

  FileText content;
  if (auto read = content.read(file->get()); !read)
    return failure(cannot_read_text(path, setting) + std::strerror(read.error()));
  const std::string_view text = content.view();
  const std::size_t size = text.size();
  if (is_json_key(text)) {
    if (size > kLargestKeySetFile)
      return failure(setting + " names a file of more than " + std::to_string(kLargestKeySetFile) +
                     " bytes, too long to hold a key set");
    return private_key_set(text, "the file named by " + setting);
  }
  if (auto pem = refuse_pem(text, "the file named by " + setting); !pem) return std::unexpected(pem.error());
  if (size > kLargestKeyFile)
    return failure(setting + " names a file of more than " + std::to_string(kLargestKeyFile) +
                   " bytes, too long to hold a key");
  return configured(parse_hex_key(trimmed(text), "the file named by " + setting));
}

// A key of nothing but zero bytes is what an unfilled template or an empty
// secret store hands over: a placeholder, not a key, and one that every
// attacker tries first. The engine takes any 32 bytes, so the setting is
// where it is refused. Every byte is looked at, whatever the first ones are.
std::expected<void, auth::AuthError> refuse_placeholder_key(std::span<const std::uint8_t> key,
                                                            const std::string& subject) {
  std::uint8_t any_bit = 0;
  for (const std::uint8_t byte : key) any_bit |= byte;
  if (any_bit == 0)
    return failure(subject +
                   " holds an all-zero key, which is a placeholder, not a key; make one with "
                   "`quorvane-auth keys generate --alg legacy`");
  return {};
}

}  // namespace

std::expected<std::optional<ConfiguredKey>, auth::AuthError> read_key_setting(
    std::optional<std::string_view> key_text, std::optional<std::string_view> key_file) {
  const std::string variable = settings::kSigningKeyVariable;
  if (key_text && key_file)
    return failure(variable + " and " + settings::kSigningKeyFileVariable + " are both set; set only one of them");
  std::expected<ConfiguredKey, auth::AuthError> key;
  std::string subject;
  if (key_text && is_json_key(*key_text)) {
    key = private_key_set(*key_text, variable);
    subject = variable;
  } else if (key_text) {
    if (auto pem = refuse_pem(*key_text, variable); !pem) return std::unexpected(pem.error());
    key = configured(parse_hex_key(*key_text, variable));
    subject = variable;
  } else if (key_file) {
    key = read_key_file(*key_file);
    subject = std::string("the file named by ") + settings::kSigningKeyFileVariable;
  } else {
    return std::nullopt;
  }
  if (!key) return std::unexpected(std::move(key.error()));
  if (const auto* legacy = std::get_if<SecretKey>(&*key)) {
    if (auto usable = refuse_placeholder_key(**legacy, subject); !usable) return std::unexpected(usable.error());
  }
  return std::optional<ConfiguredKey>(std::move(*key));
}

std::expected<SecretKey, auth::AuthError> draw_one_off_key() {
  SecretKey key;
  if (!auth::draw_random_bytes(*key))
    return failure(std::string("could not draw a random signing key: ") + std::strerror(errno));
  return key;
}

}  // namespace quorvane::cli
