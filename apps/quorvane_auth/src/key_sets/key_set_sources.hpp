#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::cli {

/// A public key set that `verify --jwks` names: a file or a URL, bound to
/// the issuer whose tokens it verifies, or to none.
struct KeySetSource {
  std::optional<std::string> issuer;
  std::string location;  ///< a file's path or a URL
  bool url = false;

  friend bool operator==(const KeySetSource&, const KeySetSource&) = default;
};

/// The sets that the values of --jwks name, in their order. A value is
/// ISSUER=FILE|URL when it holds a '=' and the text before its first '=' is
/// not empty; "=FILE" or "=URL" names a set bound to no issuer whose file or
/// URL holds a '=', and a value without '=' one bound to none as well. The
/// rule reads the text alone, never the file system, so that no file made
/// by anyone can turn a binding into none. A location that begins with a
/// scheme and "://" is a URL. At most one set is bound to none, and then
/// it is the only one: beside bound sets it would verify any issuer's
/// tokens. `ca_given`: whether --jwks-ca is, which needs a URL to serve.
/// Fails with the usage error.
[[nodiscard]] std::expected<std::vector<KeySetSource>, std::string> read_key_set_sources(
    std::span<const std::string> values, bool ca_given);

}  // namespace quorvane::cli
