#include "key_set_loading.hpp"

#include <cstring>

#include "file_io.hpp"
#include "remote_key_set.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

// Keys that users are likely to give --jwks by mistake, named with what to
// give instead. Nothing of the key is shown.
std::expected<void, auth::AuthError> refuse_other_key_files(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
  const std::string_view content = first == std::string_view::npos ? std::string_view() : text.substr(first);
  if (content.starts_with("-----BEGIN")) return std::unexpected(auth::AuthError(std::string(kJwksGotPem)));
  const std::string_view digits = content.substr(0, content.find_first_of(" \t\n\v\f\r"));
  if (digits.size() == 64 && digits.size() == content.find_last_not_of(" \t\n\v\f\r") + 1 &&
      digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos)
    return std::unexpected(auth::AuthError(std::string(kJwksGotLegacyKey)));
  return {};
}

}  // namespace

// A published key set is public: no wiping, but a bound on its size all the
// same, so that a wrong path (a device, a huge file) cannot take all memory.
std::expected<std::string, auth::AuthError> read_key_set_file(const std::string& path) {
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

std::expected<std::vector<auth::Jwk>, auth::AuthError> read_key_set(const KeySetSource& source, std::string_view text) {
  if (!source.url) {
    if (auto mistake = refuse_other_key_files(text); !mistake) return std::unexpected(mistake.error());
  }
  auto keys = auth::read_public_jwks(
      text, source.url ? "the key set at " + shown_url(source.location) : std::string("the file given to --jwks"));
  if (!keys) return std::unexpected(keys.error().error());
  return std::move(*keys);
}

std::expected<std::vector<auth::Jwk>, auth::AuthError> load_key_set(const KeySetSource& source,
                                                                    const std::optional<std::string>& ca_file) {
  const auto text = source.url ? fetch_key_set(source.location, ca_file) : read_key_set_file(source.location);
  if (!text) return std::unexpected(text.error());
  return read_key_set(source, *text);
}

}  // namespace quorvane::cli
