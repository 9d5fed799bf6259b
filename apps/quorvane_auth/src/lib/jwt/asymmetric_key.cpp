/*
 * Builds RSA and EC keys on OpenSSL from the raw numbers of a JWK or by generating them, then
 * signs, verifies and exports with them. The two from_ functions check the parts first, hand them
 * to the library as parameters, and wrap the result in a shared, constant AsymmetricKey that frees
 * it at the end. Numbers cross this boundary as big-endian bytes, and the helpers at the top
 * convert, compare and wipe them. For EC, signing and verifying also translate between the
 * library's DER signatures and the fixed-size r and s of a JWS. Key building reports a refusal as
 * a message, while signing, verifying and exporting just return false.
 */
#include "jwt/asymmetric_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "core/message_form.hpp"
#include "jwt/jwk_messages.hpp"
#include "quorvane_auth/secret.hpp"

namespace quorvane::auth {

namespace {

using namespace detail::jwk_messages;

// Both bounds are inclusive and apply to the modulus without its leading zero bytes, so zero
// padding cannot lift a short modulus over the lower one.
constexpr std::uint32_t kSmallestRsaBits = 2048;
constexpr std::uint32_t kLargestRsaBits = 8192;

// These deleters let any early return free what the library allocated. A finished key leaves its
// KeyPointer through release(), after which AsymmetricKey's destructor is its only owner.
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
// Every number here may be a private part: cleared before it is freed.
struct NumberFree {
  void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
};
struct NumberContextFree {
  void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};
struct SignatureFree {
  void operator()(ECDSA_SIG* signature) const noexcept { ECDSA_SIG_free(signature); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
using ContextPointer = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;
using DigestContextPointer = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using Number = std::unique_ptr<BIGNUM, NumberFree>;
using NumberContext = std::unique_ptr<BN_CTX, NumberContextFree>;
using SignaturePointer = std::unique_ptr<ECDSA_SIG, SignatureFree>;

// Copies the text into a string, so the result does not depend on the constant's storage, and
// converts to whichever std::expected the caller returns.
std::unexpected<std::string> problem(std::string_view text) { return std::unexpected(std::string(text)); }

// Bytes that may be key material, wiped when they go away.
class WipedBytes {
 public:
  // The size is fixed here and the vector never grows, so no reallocation can leave an unwiped
  // copy behind. The bytes start as zeros.
  explicit WipedBytes(std::size_t size) : bytes_(size) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { wipe(bytes_.data(), bytes_.size()); }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// An integer parameter as OSSL_PARAM_construct_BN takes it: in the
// processor's byte order, which for big-endian JWK bytes means reversed here.
class NativeInteger {
 public:
  // An absent part still gets one zero byte, so data() is a real address and the value is 0. On a
  // little-endian processor the bytes 01 02 are stored as 02 01.
  explicit NativeInteger(std::span<const std::uint8_t> big_endian)
      : bytes_(std::max<std::size_t>(big_endian.size(), 1)) {
    std::copy(big_endian.begin(), big_endian.end(), bytes_.data());
    if constexpr (std::endian::native == std::endian::little)
      std::reverse(bytes_.data(), bytes_.data() + big_endian.size());
  }
  // The parameter points into bytes_ and copies nothing, so this object must stay alive until the
  // library has read the parameter.
  [[nodiscard]] OSSL_PARAM param(const char* name) {
    return OSSL_PARAM_construct_BN(name, bytes_.data(), bytes_.size());
  }

 private:
  WipedBytes bytes_;
};

// Returns a view into the same memory, empty when the input is empty or all zeros.
std::span<const std::uint8_t> without_leading_zeros(std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
  return bytes;
}

// Counts from the highest set bit: 00 01 00 01 loses its leading zero, and the remaining three
// bytes give 2 * 8 + 1 = 17 bits. Empty or all-zero input gives 0.
std::size_t bit_length(std::span<const std::uint8_t> bytes) noexcept {
  bytes = without_leading_zeros(bytes);
  if (bytes.empty()) return 0;
  return (bytes.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(bytes.front()));
}

// The result is null if the library cannot allocate it, so callers test it before use.
Number number_of(std::span<const std::uint8_t> bytes) {
  return Number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The digests, fetched once: a fetch on every signature would cost more
// than the hashing of a token.
const EVP_MD* digest_of(JwsAlgorithm algorithm) noexcept {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (traits_of(algorithm).digest) {
    case JwsDigest::kSha384: return sha384;
    case JwsDigest::kSha512: return sha512;
    case JwsDigest::kSha256: break;
  }
  return sha256;
}

bool is_pss(JwsAlgorithm algorithm) noexcept { return traits_of(algorithm).pss; }

// The group order of a curve, big-endian in a coordinate's bytes, read from
// the library once.
struct CurveOrder {
  // Sized for P-384. A P-256 order fills only the first 32 bytes, and comparisons stop there
  // because they use the value's own length.
  std::array<std::uint8_t, 48> bytes{};
  bool known = false;
};

// The function-local statics make the first caller read both orders, even with threads racing, and
// later calls only pick one.
const CurveOrder& order_of(EcCurve curve) {
  static const auto read = [](int nid, std::size_t size) {
    CurveOrder order;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    if (group != nullptr) {
      const BIGNUM* n = EC_GROUP_get0_order(group);
      // BN_bn2binpad returns the count of bytes written, or -1 if the number does not fit. Unless
      // that count is exact, known stays false and in_scalar_range refuses every value for the
      // curve.
      order.known =
          n != nullptr && BN_bn2binpad(n, order.bytes.data(), static_cast<int>(size)) == static_cast<int>(size);
      EC_GROUP_free(group);
    }
    return order;
  };
  static const CurveOrder p256 = read(NID_X9_62_prime256v1, coordinate_size(EcCurve::kP256));
  static const CurveOrder p384 = read(NID_secp384r1, coordinate_size(EcCurve::kP384));
  return curve == EcCurve::kP256 ? p256 : p384;
}

// 1 <= value < the curve's order, for a value of a coordinate's bytes.
bool in_scalar_range(EcCurve curve, std::span<const std::uint8_t> value) {
  const CurveOrder& order = order_of(curve);
  if (!order.known) return false;
  const bool zero = std::ranges::all_of(value, [](std::uint8_t byte) { return byte == 0; });
  // Byte order equals numeric order here because both numbers are big-endian and equally long.
  // That is why the value must be padded to exactly one coordinate.
  return !zero && std::memcmp(value.data(), order.bytes.data(), value.size()) < 0;
}

// The selection says whether params describe a public key or a whole pair. The library copies the
// numbers into the key, so params and the buffers behind them need to last only for this call.
// Null means that it refused them.
KeyPointer key_from(const char* type, int selection, OSSL_PARAM* params) {
  const ContextPointer context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, selection, params) != 1)
    return nullptr;
  return KeyPointer(key);
}

// p q = n, e d = 1 modulo p - 1 and q - 1, dp and dq are d modulo those,
// qi q = 1 modulo p: the private parts make one key with n and e. Whether p
// and q are prime is the key's maker's business, and would cost tens of
// milliseconds at every start.
bool rsa_parts_agree(const RsaParts& parts) {
  // A small key that passes: p = 11, q = 5, n = 55, e = 3, d = 27, dp = 7, dq = 3, qi = 9. Here e
  // d = 81, which leaves 1 both modulo 10 and modulo 4, and qi q = 45 leaves 1 modulo 11.
  const NumberContext context(BN_CTX_new());
  Number n = number_of(parts.n), e = number_of(parts.e), d = number_of(parts.d), p = number_of(parts.p),
         q = number_of(parts.q), dp = number_of(parts.dp), dq = number_of(parts.dq), qi = number_of(parts.qi);
  Number product(BN_new()), p1(BN_new()), q1(BN_new()), scratch(BN_new());
  // One test covers all the allocations above, so nothing below has to expect a null number.
  if (!context || !n || !e || !d || !p || !q || !dp || !dq || !qi || !product || !p1 || !q1 || !scratch) return false;
  // With p or q equal to 1, p - 1 or q - 1 would be zero and could not serve as a modulus below.
  if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0) return false;
  if (BN_mul(product.get(), p.get(), q.get(), context.get()) != 1 || BN_cmp(product.get(), n.get()) != 0) return false;
  // The congruences alone would also accept larger values of d. Staying below n also means that d
  // fits the modulus-sized buffer private_scalar() fills.
  if (BN_cmp(d.get(), n.get()) >= 0) return false;
  if (BN_sub(p1.get(), p.get(), BN_value_one()) != 1 || BN_sub(q1.get(), q.get(), BN_value_one()) != 1) return false;
  // Testing the two moduli separately accepts d whether it was reduced by (p - 1)(q - 1) or by
  // their least common multiple: in the small key above, d = 7 passes as well as d = 27.
  for (BIGNUM* modulus : {p1.get(), q1.get()}) {
    if (BN_mod_mul(scratch.get(), d.get(), e.get(), modulus, context.get()) != 1 || !BN_is_one(scratch.get()))
      return false;
  }
  if (BN_mod(scratch.get(), d.get(), p1.get(), context.get()) != 1 || BN_cmp(scratch.get(), dp.get()) != 0)
    return false;
  if (BN_mod(scratch.get(), d.get(), q1.get(), context.get()) != 1 || BN_cmp(scratch.get(), dq.get()) != 0)
    return false;
  // Without this bound qi + p would pass too: 20 * 5 = 100 also leaves 1 modulo 11.
  if (BN_cmp(qi.get(), p.get()) >= 0) return false;
  return BN_mod_mul(scratch.get(), qi.get(), q.get(), p.get(), context.get()) == 1 && BN_is_one(scratch.get());
}

// The public check validates the public part by itself, for EC that the point lies on the curve.
// The pairwise check ties the private part to the public one. The library answers 1 for success,
// and zero or a negative value both count as failure.
bool key_checks(EVP_PKEY* key, bool pairwise) {
  const ContextPointer context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!context) return false;
  return (pairwise ? EVP_PKEY_pairwise_check(context.get()) : EVP_PKEY_public_check(context.get())) == 1;
}

}  // namespace

// Takes over the caller's reference to the key. An EC signature is two coordinates, 64 bytes for
// P-256 and 96 for P-384, while an RSA signature is as long as the modulus, 256 bytes for 2048
// bits.
AsymmetricKey::AsymmetricKey(evp_pkey_st* key, std::optional<EcCurve> curve, bool is_private) noexcept
    : key_(key),
      curve_(curve),
      private_(is_private),
      signature_size_(curve ? 2 * coordinate_size(*curve) : static_cast<std::size_t>(EVP_PKEY_get_size(key))) {}

AsymmetricKey::~AsymmetricKey() { EVP_PKEY_free(key_); }

// The RSA private exponent is below the modulus, so the modulus size, which is also the signature
// size, always holds it.
std::size_t AsymmetricKey::private_scalar_size() const noexcept {
  return curve_ ? coordinate_size(*curve_) : signature_size_;
}

std::expected<std::shared_ptr<const AsymmetricKey>, std::string> AsymmetricKey::from_rsa(const RsaParts& parts) {
  const std::size_t bits = bit_length(parts.n);
  // This check must come first: it also turns away an empty modulus, on which back() below would
  // be undefined.
  if (bits < kSmallestRsaBits || bits > kLargestRsaBits)
    return problem(detail::filled(kRsaModulusSize, {std::to_string(bits)}));
  if ((parts.n.back() & 1U) == 0) return problem(kRsaModulusEven);
  const std::span<const std::uint8_t> e = without_leading_zeros(parts.e);
  // Accepts odd exponents from 3 up to 32 bits, such as 01 00 01 (65537). The emptiness test
  // stands before back() and front() because an exponent of zero has no bytes left by now.
  if (e.size() > 4 || (e.empty() || (e.back() & 1U) == 0) || (e.size() == 1 && e.front() < 3))
    return problem(kRsaExponent);

  // The presence of d alone decides that this is a private key. The other private parts are then
  // judged together by rsa_parts_agree.
  const bool is_private = !parts.d.empty();
  if (is_private && !rsa_parts_agree(parts)) return problem(kRsaPartsDisagree);
  // These own the buffers that the parameters point into, so they are declared at function level
  // to outlive key_from. For a public key the private ones hold a single zero and are never passed
  // on.
  NativeInteger n(parts.n), exponent(parts.e), d(parts.d), p(parts.p), q(parts.q), dp(parts.dp), dq(parts.dq),
      qi(parts.qi);
  std::vector<OSSL_PARAM> params = {n.param(OSSL_PKEY_PARAM_RSA_N), exponent.param(OSSL_PKEY_PARAM_RSA_E)};
  if (is_private) {
    params.insert(params.end(), {d.param(OSSL_PKEY_PARAM_RSA_D), p.param(OSSL_PKEY_PARAM_RSA_FACTOR1),
                                 q.param(OSSL_PKEY_PARAM_RSA_FACTOR2), dp.param(OSSL_PKEY_PARAM_RSA_EXPONENT1),
                                 dq.param(OSSL_PKEY_PARAM_RSA_EXPONENT2), qi.param(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)});
  }
  // The library reads the list until this marker, so it must be added after the optional private
  // parts.
  params.push_back(OSSL_PARAM_construct_end());
  KeyPointer key = key_from("RSA", is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.data());
  if (!key) return problem(kNotALibraryKey);
  return std::shared_ptr<const AsymmetricKey>(new AsymmetricKey(key.release(), std::nullopt, is_private));
}

std::expected<std::shared_ptr<const AsymmetricKey>, std::string> AsymmetricKey::from_ec(const EcParts& parts) {
  const std::size_t size = coordinate_size(parts.curve);
  // A modifiable copy, because the parameter takes a non-const pointer. The size of 0 passed with
  // it below makes the library measure the terminated string itself.
  std::string group(curve_name(parts.curve));
  // An uncompressed point: 04 || x || y.
  std::vector<std::uint8_t> point(1 + 2 * size);
  // For P-256 the point has 65 bytes: the marker, x in bytes 1 to 32 and y in bytes 33 to 64. The
  // copies rely on x and y each being exactly one coordinate long.
  point[0] = 0x04;
  std::ranges::copy(parts.x, point.begin() + 1);
  std::ranges::copy(parts.y, point.begin() + 1 + static_cast<std::ptrdiff_t>(size));
  // Two end markers: the third entry is overwritten with the private scalar for a key pair, and
  // the fourth then ends the list.
  std::array<OSSL_PARAM, 4> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  // The public half is built and checked alone even for a key pair, so that a bad point is
  // reported as such and not as a pair that does not match.
  KeyPointer key = key_from("EC", EVP_PKEY_PUBLIC_KEY, params.data());
  if (!key || !key_checks(key.get(), false)) return problem(kEcPointOffCurve);
  const bool is_private = !parts.d.empty();
  if (is_private) {
    if (!in_scalar_range(parts.curve, parts.d)) return problem(kEcNotKeyPair);
    NativeInteger d(parts.d);
    params[2] = d.param(OSSL_PKEY_PARAM_PRIV_KEY);
    // Replaces the public-only key, which the assignment frees. The pairwise check then confirms
    // that d really yields the given point.
    key = key_from("EC", EVP_PKEY_KEYPAIR, params.data());
    if (!key || !key_checks(key.get(), true)) return problem(kEcNotKeyPair);
  }
  return std::shared_ptr<const AsymmetricKey>(new AsymmetricKey(key.release(), parts.curve, is_private));
}

std::shared_ptr<const AsymmetricKey> AsymmetricKey::generate_rsa(std::uint32_t rsa_bits) {
  // The key size is a variadic argument that the library reads back as size_t, so the cast is
  // required: a 32-bit argument there would be undefined behaviour.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(rsa_bits));
  if (key == nullptr) return nullptr;
  return std::shared_ptr<const AsymmetricKey>(new AsymmetricKey(key, std::nullopt, true));
}

std::shared_ptr<const AsymmetricKey> AsymmetricKey::generate_ec(EcCurve curve) {
  // For EC the variadic argument is the group's name as a C string instead of a size.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve == EcCurve::kP256 ? "P-256" : "P-384");
  if (key == nullptr) return nullptr;
  return std::shared_ptr<const AsymmetricKey>(new AsymmetricKey(key, curve, true));
}

bool AsymmetricKey::sign(JwsAlgorithm algorithm, std::string_view message, std::span<std::uint8_t> out) const {
  // The buffer must be exactly one signature long, and the algorithm's family must match the
  // key's. After a later failure the buffer may be partly written.
  if (!private_ || out.size() != signature_size_ || is_rsa_algorithm(algorithm) != is_rsa()) return false;
  const DigestContextPointer context(EVP_MD_CTX_new());
  // Set by the init call and owned by the digest context, so it is not freed here.
  EVP_PKEY_CTX* key_context = nullptr;
  const EVP_MD* digest = digest_of(algorithm);
  if (!context || EVP_DigestSignInit(context.get(), &key_context, digest, nullptr, key_) != 1) return false;
  // The padding mode comes first, because the library accepts a PSS salt length and MGF1 hash only
  // once the context is in PSS mode.
  if (is_pss(algorithm) && (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
                            EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                            EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, digest) != 1))
    return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (is_rsa()) {
    // Goes in as the buffer's capacity and comes back as the bytes written, which must fill the
    // buffer.
    std::size_t size = out.size();
    return EVP_DigestSign(context.get(), out.data(), &size, bytes, message.size()) == 1 && size == out.size();
  }
  // The library writes DER; a JWS carries r and s side by side, each
  // left-padded to a coordinate (RFC 7518 section 3.4).
  std::array<unsigned char, 2 * 48 + 16> der{};
  // The buffer has 112 bytes. The longest case, P-384, needs 104: two integers of up to 2 + 1 + 48
  // bytes, the 1 being a sign byte, and a 2-byte sequence header.
  std::size_t der_size = der.size();
  if (EVP_DigestSign(context.get(), der.data(), &der_size, bytes, message.size()) != 1) return false;
  // Parsing advances the pointer it is given, so it gets a separate one.
  const unsigned char* read = der.data();
  const SignaturePointer signature(d2i_ECDSA_SIG(nullptr, &read, static_cast<long>(der_size)));
  if (!signature) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to the signature object, so they are not freed here and must be used
  // while it lives.
  ECDSA_SIG_get0(signature.get(), &r, &s);
  // For P-256 each half is 32 bytes, so an r that needs only 31 gets one leading zero.
  const int half = static_cast<int>(out.size() / 2);
  return BN_bn2binpad(r, out.data(), half) == half && BN_bn2binpad(s, out.data() + half, half) == half;
}

bool AsymmetricKey::verify(JwsAlgorithm algorithm, std::string_view message,
                           std::span<const std::uint8_t> signature) const {
  // The exact length also guarantees that each EC half below is one whole coordinate, as
  // in_scalar_range needs.
  if (signature.size() != signature_size_ || is_rsa_algorithm(algorithm) != is_rsa()) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::array<unsigned char, 2 * 48 + 16> der{};
  // RSA signatures go to the library as they came. For EC this is pointed at the DER form in der,
  // which is why that buffer is declared outside the branch.
  std::span<const unsigned char> presented = signature;
  if (!is_rsa()) {
    const std::size_t half = signature.size() / 2;
    const auto r_bytes = signature.first(half);
    const auto s_bytes = signature.subspan(half);
    if (!in_scalar_range(*curve_, r_bytes) || !in_scalar_range(*curve_, s_bytes)) return false;
    SignaturePointer pair(ECDSA_SIG_new());
    Number r = number_of(r_bytes);
    Number s = number_of(s_bytes);
    // The signature takes r and s over, and cannot fail to with both there.
    if (!pair || !r || !s || ECDSA_SIG_set0(pair.get(), r.release(), s.release()) != 1) return false;
    // Called with null, the encoder only measures. This has to precede the real call, which writes
    // without knowing the buffer's capacity.
    if (i2d_ECDSA_SIG(pair.get(), nullptr) > static_cast<int>(der.size())) return false;
    // The encoder moves this pointer past what it wrote, so the start is taken from der
    // afterwards.
    unsigned char* write = der.data();
    const int size = i2d_ECDSA_SIG(pair.get(), &write);
    if (size <= 0) return false;
    presented = std::span<const unsigned char>(der.data(), static_cast<std::size_t>(size));
  }
  const DigestContextPointer context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_context = nullptr;
  const EVP_MD* digest = digest_of(algorithm);
  if (!context || EVP_DigestVerifyInit(context.get(), &key_context, digest, nullptr, key_) != 1) return false;
  // Exactly PSS as RFC 7518 section 3.5 has it: MGF1 over the same hash, a
  // salt of the hash's size, which the library then requires.
  if (is_pss(algorithm) && (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
                            EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                            EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, digest) != 1))
    return false;
  // Only 1 means a match. Zero for a wrong signature and negative values for errors both give
  // false.
  return EVP_DigestVerify(context.get(), presented.data(), presented.size(), bytes, message.size()) == 1;
}

// Calls the sink once per member, in table order. A failure midway returns false after earlier
// members were already delivered, so the caller must then discard what it received.
bool AsymmetricKey::export_members(bool with_private, const MemberSink& member) const {
  struct Member {
    std::string_view name;
    const char* param;
    bool is_private;
  };
  static constexpr Member kRsaMembers[] = {
      {"n", OSSL_PKEY_PARAM_RSA_N, false},         {"e", OSSL_PKEY_PARAM_RSA_E, false},
      {"d", OSSL_PKEY_PARAM_RSA_D, true},          {"p", OSSL_PKEY_PARAM_RSA_FACTOR1, true},
      {"q", OSSL_PKEY_PARAM_RSA_FACTOR2, true},    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1, true},
      {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2, true}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1, true}};
  static constexpr Member kEcMembers[] = {{"x", OSSL_PKEY_PARAM_EC_PUB_X, false},
                                          {"y", OSSL_PKEY_PARAM_EC_PUB_Y, false},
                                          {"d", OSSL_PKEY_PARAM_PRIV_KEY, true}};
  // The two tables are arrays of different lengths, so one side is converted to a span explicitly
  // to give the conditional a common type.
  const std::span<const Member> members = is_rsa() ? std::span<const Member>(kRsaMembers) : kEcMembers;
  for (const Member& wanted : members) {
    // Asking for private members of a public key is not an error: they are skipped and the result
    // is still true.
    if (wanted.is_private && (!with_private || !private_)) continue;
    // Starting from null makes the library allocate the number, which is then ours to free.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key_, wanted.param, &value) != 1) return false;
    const Number owned(value);
    // Base64urlUInt, the fewest bytes, for RSA (RFC 7518 section 6.3); a
    // whole coordinate for EC (section 6.2).
    const std::size_t size = curve_ ? coordinate_size(*curve_) : static_cast<std::size_t>(BN_num_bytes(value));
    // The exponent 65537 comes out as three bytes, while a P-256 coordinate keeps its leading
    // zeros and has 32. The span given to the sink is valid only during that call, since the
    // buffer is wiped after each member.
    WipedBytes bytes(std::max<std::size_t>(size, 1));
    if (BN_bn2binpad(value, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
      return false;
    member(wanted.name, bytes.span());
  }
  return true;
}

// Writes the EC scalar or the RSA private exponent big-endian, left-padded with zeros to
// private_scalar_size(), for example 256 bytes for a 2048-bit RSA key. The library's temporary
// copy is cleared on return, but the bytes in out are the caller's to wipe.
bool AsymmetricKey::private_scalar(std::span<std::uint8_t> out) const {
  if (!private_ || out.size() != private_scalar_size()) return false;
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key_, curve_ ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_RSA_D, &value) != 1) return false;
  const Number owned(value);
  return BN_bn2binpad(value, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

}  // namespace quorvane::auth
