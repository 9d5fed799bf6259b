/*
 * Turns the --jwks values into key set entries in one pass over their text, then judges the list
 * as a whole: how many sets have no issuer, and whether a CA file has a URL to serve. The first
 * problem found ends the reading, so a caller gets every set in order or one message. No file is
 * opened and nothing is fetched.
 */
#include "key_set_sources.hpp"

#include <algorithm>
#include <string_view>

#include "remote_key_set.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

constexpr std::string_view kOption = "'--jwks <[ISSUER=]FILE|URL>'";

}  // namespace

std::expected<std::vector<KeySetSource>, std::string> read_key_set_sources(std::span<const std::string> values,
                                                                           bool ca_given) {
  std::vector<KeySetSource> sources;
  sources.reserve(values.size());
  for (const std::string& value : values) {
    KeySetSource source;
    const std::size_t equals = value.find('=');
    if (equals == std::string::npos) {
      source.location = value;
    } else {
      if (equals > 0) source.issuer = value.substr(0, equals);
      source.location = value.substr(equals + 1);
    }
    source.url = is_url(source.location);
    if (source.location.empty())
      return std::unexpected("invalid value '" + visible_text(value) + "' for " + std::string(kOption) +
                             ": no file or URL after '='");
    if (source.url) {
      // The message carries shown_url() and not the raw value, since a URL may hold a password.
      if (const std::string refused = refused_url(source.location); !refused.empty())
        return std::unexpected("invalid value for " + std::string(kOption) + ": " + shown_url(source.location) + ": " +
                               refused);
    }
    sources.push_back(std::move(source));
  }
  const auto unbound = std::ranges::count_if(sources, [](const KeySetSource& source) { return !source.issuer; });
  if (unbound > 1)
    return std::unexpected(
        "--jwks without an issuer may be given once: bind each set to the issuer it verifies, "
        "--jwks ISSUER=FILE|URL");
  if (unbound == 1 && sources.size() > 1)
    return std::unexpected(
        "--jwks without an issuer cannot be given beside sets bound to issuers "
        "(ISSUER=FILE|URL): it would verify any issuer's tokens");
  if (ca_given && std::ranges::none_of(sources, &KeySetSource::url))
    return std::unexpected("--jwks-ca names the CA certificates of a --jwks URL, and no --jwks is one");
  return sources;
}

}  // namespace quorvane::cli
