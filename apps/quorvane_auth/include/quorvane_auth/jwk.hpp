#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwt_error.hpp"
#include "quorvane_auth/secret.hpp"

namespace quorvane::auth {

/// The signature algorithms of standard tokens (RFC 7518, RFC 8037), in the
/// order of kJwsAlgorithms.
enum class JwsAlgorithm { kEdDSA, kHS256, kRS256, kRS384, kRS512, kPS256, kPS384, kPS512, kES256, kES384 };

/// The kind of key an algorithm signs with, as a JWK's "kty" (and "crv")
/// name it.
enum class JwsKeyType : std::uint8_t { kEd25519, kHmac, kRsa, kEcP256, kEcP384 };

/// The hash under an RSA or EC signature (HS256's is SHA-256, EdDSA hashes
/// as Ed25519 does).
enum class JwsDigest : std::uint8_t { kSha256, kSha384, kSha512 };

/// What the engine knows of one algorithm: every reader, writer and key
/// check derives from this row, so an algorithm is added here and in its
/// key code, nowhere else.
struct JwsAlgorithmTraits {
  JwsAlgorithm algorithm;
  std::string_view name;  ///< as a JWS header's "alg" spells it, compared case-sensitively
  JwsKeyType key_type;
  JwsDigest digest;
  bool pss;        ///< RSASSA-PSS rather than PKCS #1 v1.5 padding
  bool generated;  ///< offered when a key is made or rotated (`keys --alg`)
};

inline constexpr JwsAlgorithmTraits kJwsAlgorithms[] = {
    {JwsAlgorithm::kEdDSA, "EdDSA", JwsKeyType::kEd25519, JwsDigest::kSha512, false, true},
    {JwsAlgorithm::kHS256, "HS256", JwsKeyType::kHmac, JwsDigest::kSha256, false, true},
    {JwsAlgorithm::kRS256, "RS256", JwsKeyType::kRsa, JwsDigest::kSha256, false, true},
    {JwsAlgorithm::kRS384, "RS384", JwsKeyType::kRsa, JwsDigest::kSha384, false, false},
    {JwsAlgorithm::kRS512, "RS512", JwsKeyType::kRsa, JwsDigest::kSha512, false, false},
    {JwsAlgorithm::kPS256, "PS256", JwsKeyType::kRsa, JwsDigest::kSha256, true, false},
    {JwsAlgorithm::kPS384, "PS384", JwsKeyType::kRsa, JwsDigest::kSha384, true, false},
    {JwsAlgorithm::kPS512, "PS512", JwsKeyType::kRsa, JwsDigest::kSha512, true, false},
    {JwsAlgorithm::kES256, "ES256", JwsKeyType::kEcP256, JwsDigest::kSha256, false, true},
    {JwsAlgorithm::kES384, "ES384", JwsKeyType::kEcP384, JwsDigest::kSha384, false, false},
};

namespace detail {
[[nodiscard]] consteval bool rows_follow_the_enum() noexcept {
  std::size_t index = 0;
  for (const JwsAlgorithmTraits& row : kJwsAlgorithms) {
    if (static_cast<std::size_t>(row.algorithm) != index++) return false;
  }
  return true;
}
}  // namespace detail
// Rows are looked up by the enum's value.
static_assert(detail::rows_follow_the_enum());

[[nodiscard]] constexpr const JwsAlgorithmTraits& traits_of(JwsAlgorithm algorithm) noexcept {
  return kJwsAlgorithms[static_cast<std::size_t>(algorithm)];
}

/// The algorithm's name as a JWS header's "alg" spells it: "EdDSA", "HS256",
/// "RS256" and so on.
[[nodiscard]] constexpr std::string_view algorithm_name(JwsAlgorithm algorithm) noexcept {
  return traits_of(algorithm).name;
}

/// The algorithm that `name` spells exactly, nothing for any other text.
[[nodiscard]] constexpr std::optional<JwsAlgorithm> algorithm_named(std::string_view name) noexcept {
  for (const JwsAlgorithmTraits& row : kJwsAlgorithms) {
    if (row.name == name) return row.algorithm;
  }
  return std::nullopt;
}

/// Whether keys of `algorithm` are RSA or EC keys (RS*, PS*, ES*), whose
/// material an AsymmetricKey holds.
[[nodiscard]] constexpr bool is_asymmetric(JwsAlgorithm algorithm) noexcept {
  const JwsKeyType type = traits_of(algorithm).key_type;
  return type != JwsKeyType::kEd25519 && type != JwsKeyType::kHmac;
}

/// Whether keys of `algorithm` are RSA keys (RS*, PS*).
[[nodiscard]] constexpr bool is_rsa_algorithm(JwsAlgorithm algorithm) noexcept {
  return traits_of(algorithm).key_type == JwsKeyType::kRsa;
}

/// The sizes of RSA keys that generate_private_rsa_jwk makes, and the one of
/// generate_private_jwk.
inline constexpr std::uint32_t kRsaKeyBitsChoices[] = {2048, 3072, 4096};
inline constexpr std::uint32_t kDefaultRsaKeyBits = 3072;

/// An RSA or EC key as the engine's cryptography library holds it, checked
/// when it was read; its definition is the engine's own.
class AsymmetricKey;

/// The size of both parts of an Ed25519 key (RFC 8037): the seed d and the
/// public key x.
inline constexpr std::size_t kEd25519KeySize = 32;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519KeySize>;
/// The shortest HS256 key taken (the hash's size, RFC 7518 section 3.2), and
/// the size of those generated.
inline constexpr std::size_t kSmallestHmacKeySize = 32;
inline constexpr std::size_t kGeneratedHmacKeySize = 32;

/// The most bytes the text of a key set may have, in a setting or in a file
/// (the key setting's, a published set's, one that a rotation reads or
/// writes): 1 MiB, room for thousands of keys.
inline constexpr std::size_t kLargestKeySetSize = std::size_t{1} << 20;

/// One key of the standard format. For EdDSA `secret` is the 32-byte seed (d)
/// and is empty for a public-only key (from a published JWK Set);
/// `public_key` is x. For HS256 `secret` is k (at least 32 bytes) and
/// `public_key` is unused. For RSA and EC keys `asymmetric` holds the key,
/// and `secret` its d, big-endian and left-padded to the modulus's bytes
/// (RSA) or a coordinate's (EC), empty for a public key. `secret` is wiped
/// when the key goes away, and before it is replaced.
struct Jwk {
  JwsAlgorithm algorithm = JwsAlgorithm::kEdDSA;
  std::string kid;         // never empty once read: absent kid of an EdDSA key = RFC 7638 thumbprint
  bool kid_given = true;   // false when the JWK had no "kid" member
  // A vector rather than a string: no small-string buffer inside the object
  // that a move would copy and leave behind unwiped.
  std::vector<std::uint8_t> secret;
  std::array<std::uint8_t, 32> public_key{};
  std::shared_ptr<const AsymmetricKey> asymmetric;  // RSA and EC keys; immutable, so shared by copies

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
      asymmetric = other.asymmetric;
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
      asymmetric = std::move(other.asymmetric);
    }
    return *this;
  }
  ~Jwk() { wipe_secret(); }

  /// Overwrites the secret with zeros and frees it.
  void wipe_secret() noexcept {
    wipe(secret.data(), secret.size());
    std::vector<std::uint8_t>().swap(secret);
  }
};

/// The keys of a private JWK (RFC 7517: Ed25519 as RFC 8037 has it, an HS256
/// "oct" key, an RSA key of 2048 to 8192 bits with all its private parts but
/// "oth", or an EC key on P-256 or P-384), or of a private JWK Set
/// {"keys":[...]}, whose first key signs; kids in a set are distinct. Each
/// key is for one algorithm: its "alg", or without one EdDSA, HS256, RS256
/// (RSA), ES256 (P-256) or ES384 (P-384). A key without "kid" is named by its
/// RFC 7638 thumbprint, an HMAC key without one by a MAC of a fixed text
/// under the key. Fails on anything else, a `d` or `k` of zero bytes only
/// among it (a placeholder, not a key), with a message that begins with
/// `source` (the setting the text came from) and never shows key material;
/// its code is always JwtErrorCode::kKeySetting.
[[nodiscard]] std::expected<std::vector<Jwk>, JwtError> read_private_jwks(std::string_view json,
                                                                          std::string_view source);

/// The public keys of a published JWK Set, to verify with: Ed25519, RSA and
/// EC keys, each for one algorithm as read_private_jwks has it (PS256, PS384
/// and PS512 only from a key whose "alg" names them). Keys of other kinds or
/// uses are passed over; a set that holds any private part ("d", "p", "q",
/// "dp", "dq", "qi", "oth" or "k"), or no key to verify with, is refused, and
/// so is a key of ours that is not a valid one (an RSA key of fewer than
/// 2048 bits, a point off its curve). Messages as for read_private_jwks.
[[nodiscard]] std::expected<std::vector<Jwk>, JwtError> read_public_jwks(std::string_view json,
                                                                         std::string_view source);

/// The public JWK Set of the Ed25519, RSA and EC keys among `keys`, in their
/// order, on one line, never with a private member:
/// {"keys":[{"kty":"OKP","crv":"Ed25519","x":..,"kid":..,"alg":"EdDSA","use":"sig"},
/// {"kty":"RSA","n":..,"e":..,"kid":..,"alg":"RS256","use":"sig"},
/// {"kty":"EC","crv":"P-256","x":..,"y":..,"kid":..,"alg":"ES256","use":"sig"},...]}.
[[nodiscard]] std::string public_jwks_json(std::span<const Jwk> keys);

/// The RFC 7638 thumbprint of an Ed25519 public key: base64url of the
/// SHA-256 of {"crv":"Ed25519","kty":"OKP","x":"..."}.
[[nodiscard]] std::string ed25519_thumbprint(const Ed25519PublicKey& x);

/// A new private JWK on one line, "use" "sig", from the kernel's random
/// source (OpenSSL's generator, which the kernel seeds, for RSA and EC): for
/// EdDSA, RSA (kDefaultRsaKeyBits) and EC named by its thumbprint, for HS256
/// (32 bytes) by 128 random bits, since an HMAC key's thumbprint would be a
/// hash of the secret. The caller wipes the text when done with it.
[[nodiscard]] std::expected<std::string, AuthError> generate_private_jwk(JwsAlgorithm algorithm);

/// As generate_private_jwk, with an RSA key of `rsa_bits` (one of
/// kRsaKeyBitsChoices) for the RS and PS algorithms.
[[nodiscard]] std::expected<std::string, AuthError> generate_private_rsa_jwk(JwsAlgorithm algorithm,
                                                                             std::uint32_t rsa_bits);

/// Makes a new private JWK, one line of JSON: generate_private_jwk, or
/// another source of keys where one is wanted (in tests).
using PrivateJwkGenerator = std::function<std::expected<std::string, AuthError>(JwsAlgorithm)>;

/// A key set after a rotation, and the kid of the key it gained.
struct RotatedKeySet {
  SecretText json;
  std::string new_kid;
};

/// Rotates the private JWK Set (or single private JWK) `current`: a new key of
/// `algorithm` (the signing key's when absent) goes second, where it is
/// published but does not sign yet; the key that was second, if there was
/// one, moves first and signs; the former signer follows them, retired,
/// before the keys retired earlier, of which at most `keep` stay in all.
/// So [k1] gives [k1, k2], and [k1, k2] gives [k2, k3, k1]. Each key keeps its
/// members as written, and other members of the set stay; the set is written
/// one key a line. The key set is read once, as read_private_jwks reads it,
/// and the result is one it would read. Fails when `current` or the new key
/// is no valid private key (messages begin with `source`, or "the new key"),
/// or the result would not be a valid key set (a kid twice, nesting too deep)
/// or would be longer than kLargestKeySetSize.
[[nodiscard]] std::expected<RotatedKeySet, AuthError> rotate_private_jwks(
    std::string_view current, std::optional<JwsAlgorithm> algorithm, std::uint32_t keep, std::string_view source,
    const PrivateJwkGenerator& generate = generate_private_jwk);

}  // namespace quorvane::auth
