#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <string.h>  // explicit_bzero

namespace quorvane::auth {

/// The signature algorithms of standard tokens (RFC 7518, RFC 8037).
enum class JwsAlgorithm { kEdDSA, kHS256 };

/// The algorithm's name as a JWS header's "alg" spells it: "EdDSA" or "HS256".
[[nodiscard]] inline std::string_view algorithm_name(JwsAlgorithm algorithm) noexcept {
  return algorithm == JwsAlgorithm::kEdDSA ? "EdDSA" : "HS256";
}

/// One key of the standard format. For EdDSA `secret` is the 32-byte seed (d)
/// and is empty for a public-only key (from a published JWK Set);
/// `public_key` is x. For HS256 `secret` is k (at least 32 bytes) and
/// `public_key` is unused. `secret` is wiped when the key goes away, and
/// before it is replaced.
struct Jwk {
  JwsAlgorithm algorithm = JwsAlgorithm::kEdDSA;
  std::string kid;         // never empty once read: absent kid of an EdDSA key = RFC 7638 thumbprint
  bool kid_given = true;   // false when the JWK had no "kid" member
  // A vector rather than a string: no small-string buffer inside the object
  // that a move would copy and leave behind unwiped.
  std::vector<std::uint8_t> secret;
  std::array<std::uint8_t, 32> public_key{};

  [[nodiscard]] bool is_private() const noexcept { return !secret.empty(); }

  Jwk() = default;
  Jwk(const Jwk&) = default;
  // A moved-from vector gives up its buffer, so nothing is left to wipe there.
  Jwk(Jwk&& other) noexcept = default;
  Jwk& operator=(const Jwk& other) {
    if (this != &other) {
      wipe_secret();
      algorithm = other.algorithm;
      kid = other.kid;
      kid_given = other.kid_given;
      secret = other.secret;
      public_key = other.public_key;
    }
    return *this;
  }
  Jwk& operator=(Jwk&& other) noexcept {
    if (this != &other) {
      wipe_secret();
      algorithm = other.algorithm;
      kid = std::move(other.kid);
      kid_given = other.kid_given;
      secret = std::move(other.secret);
      public_key = other.public_key;
    }
    return *this;
  }
  ~Jwk() { wipe_secret(); }

  /// Overwrites the secret with zeros and frees it.
  void wipe_secret() noexcept {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    std::vector<std::uint8_t>().swap(secret);
  }
};

}  // namespace quorvane::auth
