#pragma once

// Building standard tokens and keys by hand, for tests and fuzz targets that
// need headers and claims issuing would never write, correctly signed or not.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jwt/jws_signature.hpp"
#include "quorvane_auth/jwk.hpp"
#include "text/base64url.hpp"

namespace quorvane::auth::forging {

inline std::string b64url(std::string_view bytes) {
  std::string text;
  detail::base64url_append(bytes, text);
  return text;
}

template <std::size_t N>
std::string b64url(const std::array<std::uint8_t, N>& bytes) {
  return b64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

/// An HS256 key with secret `k`.
inline Jwk hs256_key(std::string_view kid, std::string_view k) {
  Jwk key;
  key.algorithm = JwsAlgorithm::kHS256;
  key.kid = kid;
  key.secret = bytes_of(k);
  return key;
}

/// An EdDSA key from its seed, private or only its public part.
inline Jwk eddsa_key(std::string_view kid, const std::array<std::uint8_t, 32>& seed, bool with_private = true) {
  Jwk key;
  key.algorithm = JwsAlgorithm::kEdDSA;
  key.kid = kid;
  key.public_key = detail::Ed25519Signer(seed).public_key();
  if (with_private) key.secret.assign(seed.begin(), seed.end());
  return key;
}

/// "<header>.<claims>" in base64url, the bytes a signature covers.
inline std::string signing_input(std::string_view header_json, std::string_view claims_json) {
  return b64url(header_json) + "." + b64url(claims_json);
}

/// A token signed with HMAC-SHA256 under `k`.
inline std::string hs256_token(std::string_view k, std::string_view header_json, std::string_view claims_json) {
  const std::string input = signing_input(header_json, claims_json);
  const auto tag = detail::HmacSha256Key(bytes_of(k)).mac(input);
  return input + "." + b64url(tag);
}

/// A token signed with Ed25519 under `seed`.
inline std::string eddsa_token(const std::array<std::uint8_t, 32>& seed, std::string_view header_json,
                               std::string_view claims_json) {
  const std::string input = signing_input(header_json, claims_json);
  return input + "." + b64url(detail::Ed25519Signer(seed).sign(input));
}

}  // namespace quorvane::auth::forging
