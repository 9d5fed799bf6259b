#pragma once

// Building tokens by hand, for tests and fuzz targets that need payloads
// issuing would never write, correctly signed or not.

#include <optional>
#include <string>
#include <string_view>

#include "legacy/digest.hpp"
#include "quorvane_auth/token_engine.hpp"
#include "text/base64.hpp"

namespace quorvane::auth::forging {

inline std::string base64(std::string_view bytes) {
  std::string text;
  detail::base64_append(bytes, text);
  return text;
}

/// The bytes of base64 `text`, or nothing when it does not decode. (Tests
/// take .value(), which fails the test by an exception when it is empty.)
inline std::optional<std::string> decoded(std::string_view text) {
  std::string bytes;
  if (!detail::base64_decode_append(text, bytes)) return std::nullopt;
  return bytes;
}

inline std::string_view key_bytes(const SigningKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

/// A token whose payload is `payload`, correctly signed under `key`.
inline std::string signed_token(const SigningKey& key, std::string_view payload) {
  return base64(payload) + "." + std::string(detail::view(detail::md5_hex(key_bytes(key), payload)));
}

}  // namespace quorvane::auth::forging
