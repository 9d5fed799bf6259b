#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvane_auth/jwk.hpp"

// OpenSSL's key type, named here without its headers, which only
// asymmetric_key.cpp includes.
struct evp_pkey_st;

namespace quorvane::auth {

/// The curves of the EC keys taken: P-256 (ES256) and P-384 (ES384).
enum class EcCurve : std::uint8_t { kP256, kP384 };

/// The curve of an EC algorithm's keys, nothing for an algorithm of another
/// kind.
[[nodiscard]] constexpr std::optional<EcCurve> curve_of(JwsAlgorithm algorithm) noexcept {
  switch (traits_of(algorithm).key_type) {
    case JwsKeyType::kEcP256: return EcCurve::kP256;
    case JwsKeyType::kEcP384: return EcCurve::kP384;
    default: return std::nullopt;
  }
}

/// The members of an RSA JWK, big-endian bytes as decoded from base64url.
/// The private ones are all empty for a public key.
struct RsaParts {
  std::span<const std::uint8_t> n, e;
  std::span<const std::uint8_t> d, p, q, dp, dq, qi;
};

/// The members of an EC JWK, big-endian bytes; `d` is empty for a public
/// key.
struct EcParts {
  EcCurve curve = EcCurve::kP256;
  std::span<const std::uint8_t> x, y, d;
};

/// An RSA or EC key held by OpenSSL's libcrypto (EVP), checked once when it
/// is made and immutable after that, so that one key may serve any number of
/// threads. The private parts are freed with the key, which clears them.
class AsymmetricKey {
 public:
  ~AsymmetricKey();
  AsymmetricKey(const AsymmetricKey&) = delete;
  AsymmetricKey& operator=(const AsymmetricKey&) = delete;

  /// An RSA key of 2048 to 8192 bits, odd e from 3 to 2^32 - 1; with `d`,
  /// the other private parts must be there and make one key with n and e.
  /// Fails with what is wrong with the key, in the words of the key reader
  /// (after "holds a key that"), never showing key material.
  [[nodiscard]] static std::expected<std::shared_ptr<const AsymmetricKey>, std::string> from_rsa(const RsaParts& parts);
  /// An EC key: x and y (and d) of the curve's coordinate size, the point on
  /// the curve, d the private key of that point. Fails as from_rsa.
  [[nodiscard]] static std::expected<std::shared_ptr<const AsymmetricKey>, std::string> from_ec(const EcParts& parts);

  /// A new private key from OpenSSL's random generator (seeded by the
  /// kernel): RSA of `rsa_bits` (e = 65537), or EC on `curve`. Nothing on a
  /// failure of the library.
  [[nodiscard]] static std::shared_ptr<const AsymmetricKey> generate_rsa(std::uint32_t rsa_bits);
  [[nodiscard]] static std::shared_ptr<const AsymmetricKey> generate_ec(EcCurve curve);

  [[nodiscard]] bool is_rsa() const noexcept { return !curve_; }
  [[nodiscard]] std::optional<EcCurve> curve() const noexcept { return curve_; }
  [[nodiscard]] bool is_private() const noexcept { return private_; }

  /// The size of the JWS signatures of this key: the modulus's bytes (RSA),
  /// or r || s of two coordinates (EC).
  [[nodiscard]] std::size_t signature_size() const noexcept { return signature_size_; }
  /// The size `d` is written in for the refresh key's derivation: the
  /// modulus's bytes (RSA), a coordinate's (EC).
  [[nodiscard]] std::size_t private_scalar_size() const noexcept;

  /// Signs `message` with `algorithm` (one of this key's kind) into `out`
  /// (signature_size() bytes): RS* PKCS #1 v1.5, PS* PSS with MGF1 over the
  /// same hash and a salt of the hash's size, ES* r || s, each left-padded
  /// to a coordinate. False if the library fails or the key is public.
  [[nodiscard]] bool sign(JwsAlgorithm algorithm, std::string_view message, std::span<std::uint8_t> out) const;

  /// True when `signature` is a valid JWS signature of `message` under this
  /// key with `algorithm`: exactly signature_size() bytes; for ES*, r and s
  /// each from 1 to the group order - 1 (never DER).
  [[nodiscard]] bool verify(JwsAlgorithm algorithm, std::string_view message,
                            std::span<const std::uint8_t> signature) const;

  /// Calls `member` with each JWK member of the key, its name and its
  /// big-endian bytes, in the order a JWK lists them: RSA n, e (minimal
  /// bytes), then with `with_private` d, p, q, dp, dq, qi; EC x, y (a
  /// coordinate each), then d. The bytes are wiped after each call. False if
  /// the library fails.
  using MemberSink = std::function<void(std::string_view name, std::span<const std::uint8_t> bytes)>;
  [[nodiscard]] bool export_members(bool with_private, const MemberSink& member) const;

  /// `d` big-endian, left-padded to private_scalar_size(), into `out`; false
  /// for a public key.
  [[nodiscard]] bool private_scalar(std::span<std::uint8_t> out) const;

 private:
  AsymmetricKey(evp_pkey_st* key, std::optional<EcCurve> curve, bool is_private) noexcept;

  evp_pkey_st* key_;
  std::optional<EcCurve> curve_;
  bool private_;
  std::size_t signature_size_;
};

/// The size of a coordinate (and of d) of `curve`: 32 or 48 bytes.
[[nodiscard]] constexpr std::size_t coordinate_size(EcCurve curve) noexcept {
  return curve == EcCurve::kP256 ? 32 : 48;
}

/// The curve's name as a JWK's "crv" spells it: "P-256" or "P-384".
[[nodiscard]] constexpr std::string_view curve_name(EcCurve curve) noexcept {
  return curve == EcCurve::kP256 ? "P-256" : "P-384";
}

}  // namespace quorvane::auth
