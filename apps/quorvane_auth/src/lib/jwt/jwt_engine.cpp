#include "quorvane_auth/jwt_engine.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/constant_time.hpp"
#include "core/token_random.hpp"
#include "jwt/asymmetric_key.hpp"
#include "jwt/jws_header_reader.hpp"
#include "jwt/jws_signature.hpp"
#include "jwt/jwt_claims_reader.hpp"
#include "jwt/jwt_claims_writer.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/secret.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "text/base64url.hpp"
#include "text/name_groups.hpp"

namespace quorvane::auth {

namespace {

// The label the refresh-token MAC key is derived under (the "info" of
// HKDF-SHA256), so that it is a key of its own, unrelated to the signing key
// as far as anyone without that key can tell.
constexpr std::string_view kRefreshKeyLabel = "quorvane-auth refresh token MAC key v1";

constexpr std::size_t kJtiBytes = 16;  // 128 random bits
constexpr std::size_t kHs256SignatureChars = detail::base64url_encoded_size(detail::kHmacSha256Size);
constexpr std::size_t kEdDsaSignatureChars = detail::base64url_encoded_size(detail::kEd25519SignatureSize);
// The longest signature of an RSA or EC key: that of an 8192-bit modulus.
constexpr std::size_t kLongestAsymmetricSignature = 1024;

enum class TokenKind { kAccess, kRefresh };

// The engine's messages, by the code they come with; the header names the
// others. None shows key material.

// The keys cannot build an engine (key_setting).
constexpr std::string_view kNoCrypto = "the cryptography library could not be initialised";
constexpr std::string_view kNoKey = "the key set holds no key";
constexpr std::string_view kIssuerEmpty = "a key set is bound to an empty issuer";
constexpr std::string_view kUnboundBesideBound =
    "a key set bound to no issuer cannot be held beside sets bound to issuers: it would verify any issuer's tokens";
constexpr std::string_view kKidTwice = "two keys of the set have the same kid";
constexpr std::string_view kKidEmpty = "a key has an empty kid";
constexpr std::string_view kKidNotUtf8 = "a key's kid is not valid UTF-8";
constexpr std::string_view kHs256NoSecret = "an HS256 key has no secret (k)";
constexpr std::string_view kHs256TooShort = "an HS256 key is shorter than 32 bytes";
constexpr std::string_view kHs256Placeholder = "an HS256 key (k) is zero bytes only, a placeholder rather than a key";
constexpr std::string_view kEdDsaSeedSize = "an EdDSA key's private part (d) is not 32 bytes";
constexpr std::string_view kEdDsaPlaceholder =
    "an EdDSA key's private part (d) is zero bytes only, a placeholder rather than a key";
constexpr std::string_view kEdDsaPairMismatch = "an EdDSA key's public part (x) does not match its private part (d)";
constexpr std::string_view kAsymmetricNoKey = "an RSA or EC key holds no key material";
constexpr std::string_view kAsymmetricWrongKind = "an RSA or EC key is not of the kind its algorithm (alg) signs with";
constexpr std::string_view kAsymmetricPrivateMismatch =
    "an RSA or EC key's private part (d) is not that of the key it comes with";
// What the caller asked for is out of range (input).
constexpr std::string_view kLeewayOutOfRange = "the leeway is outside 0 to 3600 seconds";
constexpr std::string_view kTtlOutOfRange = "the token lifetime is outside 1 to 31536000 seconds";
constexpr std::string_view kAccessTtlOutOfRange =
    "the session's access-token lifetime is outside 1 to 31536000 seconds";
constexpr std::string_view kNotBeforeOutOfRange =
    "the not-before delay is outside 0 to the token lifetime less 1 second";
constexpr std::string_view kScopeInvalid = "the scope is not scope-tokens one space apart";
constexpr std::string_view kCustomClaimsName = "the custom claims object";
constexpr std::string_view kIssuedTooLate = "the issue time is too late for an expiry time to follow it";
constexpr std::string_view kRefreshExpNotAfterIssue = "the refresh token's expiry time is not after the issue time";
constexpr std::string_view kNoRandomBytes = "the system's random source gave no random bytes";
constexpr std::string_view kNotSigned = "the cryptography library could not sign the token";
// The token is not one this engine reads (malformed).
constexpr std::string_view kHeaderNotBase64url = "Decode failed: the token's header is not canonical base64url";
constexpr std::string_view kClaimsNotBase64url = "Decode failed: the token's claims are not canonical base64url";
constexpr std::string_view kAccessTtlClaimOutOfRange =
    "the refresh token's access lifetime (access_ttl) is outside 1 to 31536000 seconds";
// Unsigned (bad_signature).
constexpr std::string_view kUnsigned = "the token is unsigned (alg \"none\"), which is never accepted";
// No key held verifies the token (unknown_key).
constexpr std::string_view kAlgUnknown =
    "the token's algorithm (alg) is none that this program verifies (EdDSA, HS256, RS256, RS384, RS512, PS256, PS384, "
    "PS512, ES256, ES384)";
constexpr std::string_view kKidUnknown = "no key held has the token's kid";
constexpr std::string_view kNoKeyForAlg = "no key held is for the token's algorithm";
constexpr std::string_view kKeyAmbiguous = "the token names no key (kid), and more than one key could have signed it";
constexpr std::string_view kAlgNotOfKey = "the token's algorithm (alg) is not that of its key";
constexpr std::string_view kNoRefreshKey = "the token's key holds no private part to check a refresh token with";
// A token of another kind (wrong_token_type).
constexpr std::string_view kRefreshForAccess = "a refresh token is not an access token";
constexpr std::string_view kTypNotAccess = "the token's type (typ) is not that of an access token";
constexpr std::string_view kNotRefresh = "the token is not a refresh token";
// The issuer or audience is not the one asked for (wrong_issuer, wrong_audience).
constexpr std::string_view kIssMissing = "the token names no issuer (iss), and one is required";
constexpr std::string_view kIssWrong = "the token's issuer (iss) is not the one required";
constexpr std::string_view kIssNotOfKey = "the token's issuer (iss) is not the one its key is bound to";
constexpr std::string_view kIssMissingForKey = "the token names no issuer (iss), and its key is bound to one";
constexpr std::string_view kAudMissing = "the token names no audience (aud), and one is required";
constexpr std::string_view kAudWrong = "the token's audience (aud) does not include the one required";
constexpr std::string_view kAudNoneOf = "the token's audience (aud) includes none of those allowed";
// The scope lacks one that is required (insufficient_scope).
constexpr std::string_view kScopeMissing = "the token has no scope (scope), and one is required";
constexpr std::string_view kScopeLacking = "the token's scope (scope) does not include \"";
constexpr std::string_view kScopeLackingOne = "the token's scope (scope) does not include every scope-token required";
constexpr std::string_view kAudUnchecked =
    "the token is meant for an audience (aud), and no audience was given to check it against";

using Code = JwtErrorCode;

std::unexpected<JwtError> failure(Code code, std::string_view message) {
  return std::unexpected(JwtError(code, message));
}

// Bytes that live on the stack when they fit, as they do for every ordinary
// token, and on the heap otherwise.
class Scratch {
 public:
  explicit Scratch(std::size_t size)
      : data_(size <= sizeof inline_ ? inline_ : (heap_ = std::make_unique_for_overwrite<char[]>(size)).get()) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] char* data() noexcept { return data_; }

 private:
  char inline_[1536];
  std::unique_ptr<char[]> heap_;
  char* data_;
};

}  // namespace

namespace detail {

// A MAC key with the whole blocks of one of our headers and the dot after it
// hashed in once: every token we sign under that header, and every token we
// read that carries it byte for byte, starts with those bytes.
struct HeaderMac {
  HeaderMac(const HmacSha256Key& mac, std::string_view header)
      : key(mac.after(std::string(header) + '.')), absorbed(hmac_whole_blocks(header.size() + 1)) {}

  /// The tag of a signing input that starts with the header and its dot.
  [[nodiscard]] HmacSha256Tag mac(std::string_view signing_input) const noexcept {
    return key.mac(signing_input.substr(absorbed));
  }

  /// first.mac(first_input) and second.mac(second_input), side by side.
  [[nodiscard]] static std::pair<HmacSha256Tag, HmacSha256Tag> mac_pair(const HeaderMac& first,
                                                                        std::string_view first_input,
                                                                        const HeaderMac& second,
                                                                        std::string_view second_input) noexcept {
    return HmacSha256Key::mac_pair(first.key, first_input.substr(first.absorbed), second.key,
                                   second_input.substr(second.absorbed));
  }

  HmacSha256Key key;
  std::size_t absorbed;
};

// One key, ready to use: its MAC states or expanded Ed25519 key computed once,
// and the headers of the tokens it signs written once.
struct JwtKeyState {
  JwsAlgorithm algorithm = JwsAlgorithm::kEdDSA;
  std::string kid;
  std::optional<HmacSha256Key> hmac;                 // HS256
  std::optional<Ed25519Signer> signer;               // EdDSA, private
  Ed25519PublicKey public_key{};                     // EdDSA
  std::shared_ptr<const AsymmetricKey> asymmetric;   // RSA and EC
  std::size_t signature_chars = 0;                   // of the access tokens it signs
  std::optional<HmacSha256Key> refresh_mac;          // private keys
  std::string access_header;   // base64url, as we write it (and take without reading it again)
  std::string refresh_header;  // base64url, private keys
  std::optional<HeaderMac> access_header_mac;   // HS256
  std::optional<HeaderMac> refresh_header_mac;  // private keys
};

// The keys of one set, among the engine's, and the issuer it is bound to.
struct JwtKeySet {
  std::optional<std::string> issuer;
  std::span<const JwtKeyState> keys;
};

}  // namespace detail

struct JwtEngine::State {
  std::vector<detail::JwtKeyState> keys;  // of every set, one set after the other
  std::vector<detail::JwtKeySet> sets;
  const detail::JwtKeyState* signing = nullptr;
};

namespace {

using KeyState = detail::JwtKeyState;
using KeySet = detail::JwtKeySet;

std::expected<std::string, JwtError> encoded_header(std::string_view alg, std::string_view typ, std::string_view kid) {
  std::string json = R"({"alg":")";
  json.append(alg).append(R"(","typ":")").append(typ).append(R"(","kid":)");
  if (!detail::append_json_string(kid, json)) return failure(Code::kKeySetting, kKidNotUtf8);
  json += '}';
  std::string encoded;
  detail::base64url_append(json, encoded);
  return encoded;
}

std::expected<KeyState, JwtError> prepare_key(const Jwk& jwk) {
  KeyState key;
  key.algorithm = jwk.algorithm;
  key.kid = jwk.kid;
  if (key.kid.empty()) return failure(Code::kKeySetting, kKidEmpty);
  const std::span<const std::uint8_t> secret(jwk.secret);
  if (jwk.algorithm == JwsAlgorithm::kHS256) {
    if (secret.empty()) return failure(Code::kKeySetting, kHs256NoSecret);
    if (secret.size() < 32) return failure(Code::kKeySetting, kHs256TooShort);
    if (detail::is_all_zero(secret)) return failure(Code::kKeySetting, kHs256Placeholder);
    key.hmac.emplace(secret);
  } else if (is_asymmetric(jwk.algorithm)) {
    if (!jwk.asymmetric) return failure(Code::kKeySetting, kAsymmetricNoKey);
    const bool fits =
        is_rsa_algorithm(jwk.algorithm) ? jwk.asymmetric->is_rsa() : jwk.asymmetric->curve() == curve_of(jwk.algorithm);
    if (!fits) return failure(Code::kKeySetting, kAsymmetricWrongKind);
    if (jwk.asymmetric->is_private() == secret.empty()) return failure(Code::kKeySetting, kAsymmetricPrivateMismatch);
    key.asymmetric = jwk.asymmetric;
  } else {
    key.public_key = jwk.public_key;
    if (!secret.empty()) {
      if (secret.size() != detail::kEd25519SeedSize) return failure(Code::kKeySetting, kEdDsaSeedSize);
      if (detail::is_all_zero(secret)) return failure(Code::kKeySetting, kEdDsaPlaceholder);
      key.signer.emplace(secret.first<detail::kEd25519SeedSize>());
      if (sodium_memcmp(key.signer->public_key().data(), jwk.public_key.data(), detail::kEd25519PublicKeySize) != 0)
        return failure(Code::kKeySetting, kEdDsaPairMismatch);
    }
  }
  key.signature_chars = key.hmac         ? kHs256SignatureChars
                        : key.asymmetric ? detail::base64url_encoded_size(key.asymmetric->signature_size())
                                         : kEdDsaSignatureChars;
  auto access_header = encoded_header(algorithm_name(jwk.algorithm), "JWT", key.kid);
  if (!access_header) return std::unexpected(access_header.error());
  key.access_header = std::move(*access_header);
  if (key.hmac) key.access_header_mac.emplace(*key.hmac, key.access_header);
  if (!secret.empty()) {
    std::array<std::uint8_t, detail::kHmacSha256Size> refresh_key;
    if (key.asymmetric) {
      // d as the key itself holds it, big-endian and left-padded: the bytes
      // of the modulus (RSA) or of a coordinate (EC).
      std::vector<std::uint8_t> scalar(key.asymmetric->private_scalar_size());
      const bool exported = key.asymmetric->private_scalar(scalar);
      const bool same = exported && scalar.size() == secret.size() &&
                        detail::equal_in_constant_time({reinterpret_cast<const char*>(scalar.data()), scalar.size()},
                                                       {reinterpret_cast<const char*>(secret.data()), secret.size()});
      wipe(scalar.data(), scalar.size());
      if (!same) return failure(Code::kKeySetting, kAsymmetricPrivateMismatch);
    }
    detail::hkdf_sha256({}, secret, kRefreshKeyLabel, refresh_key);
    key.refresh_mac.emplace(refresh_key);
    wipe(refresh_key.data(), refresh_key.size());
    auto refresh_header = encoded_header("HS256", "refresh+jwt", key.kid);
    if (!refresh_header) return std::unexpected(refresh_header.error());
    key.refresh_header = std::move(*refresh_header);
    key.refresh_header_mac.emplace(*key.refresh_mac, key.refresh_header);
  }
  return key;
}

// Writes "<header>.<claims>." and leaves room after it for a signature of
// `signature_chars`, which sign() writes. `encoded_start` is the base64url
// text of the first encoded_start.size() / 4 * 3 bytes of the claims, when
// another token has it already.
std::string unsigned_token(std::string_view header, std::string_view claims_json, std::size_t signature_chars,
                           std::string_view encoded_start = {}) {
  const std::size_t size = header.size() + 1 + detail::base64url_encoded_size(claims_json.size()) + 1 + signature_chars;
  std::string token;
  token.resize_and_overwrite(size, [&](char* out, std::size_t) {
    char* p = std::copy(header.begin(), header.end(), out);
    *p++ = '.';
    p = std::copy(encoded_start.begin(), encoded_start.end(), p);
    p = detail::base64url_encode(claims_json.substr(encoded_start.size() / 4 * 3), p);
    *p = '.';
    return size;
  });
  return token;
}

// What a token's signature covers: everything before its last dot.
std::string_view signing_input(const std::string& token, std::size_t signature_chars) {
  return std::string_view(token).substr(0, token.size() - signature_chars - 1);
}

void sign(std::string& token, std::span<const std::uint8_t> signature) {
  detail::base64url_encode({reinterpret_cast<const char*>(signature.data()), signature.size()},
                           token.data() + token.size() - detail::base64url_encoded_size(signature.size()));
}

// Signs the two tokens of a pair, which unsigned_token wrote: two MACs
// (HS256) side by side, or the access token's signature and the refresh
// token's MAC. False if the cryptography library fails.
bool sign_pair(const KeyState& key, TokenPair& pair) {
  const detail::HeaderMac& refresh_mac = *key.refresh_header_mac;
  const std::string_view access_input = signing_input(pair.access_token, key.signature_chars);
  const std::string_view refresh_input = signing_input(pair.refresh_token, kHs256SignatureChars);
  if (key.access_header_mac) {
    const auto [access_tag, refresh_tag] =
        detail::HeaderMac::mac_pair(*key.access_header_mac, access_input, refresh_mac, refresh_input);
    sign(pair.access_token, access_tag);
    sign(pair.refresh_token, refresh_tag);
  } else if (key.asymmetric) {
    std::array<std::uint8_t, kLongestAsymmetricSignature> signature;
    const auto written = std::span(signature).first(key.asymmetric->signature_size());
    if (!key.asymmetric->sign(key.algorithm, access_input, written)) return false;
    sign(pair.access_token, written);
    sign(pair.refresh_token, refresh_mac.mac(refresh_input));
  } else {
    sign(pair.access_token, key.signer->sign(access_input));
    sign(pair.refresh_token, refresh_mac.mac(refresh_input));
  }
  return true;
}

// The key a slow-path header names, for a token of `kind`.
std::expected<const KeyState*, JwtError> key_for_header(std::span<const KeyState> keys, const detail::JwsHeader& header,
                                                        TokenKind kind) {
  using Typ = detail::JwsHeader::Typ;
  // An access token where a refresh token belongs is told apart first, by
  // its type alone, so that its caller can say which token to give instead.
  if (kind == TokenKind::kRefresh && header.typ != Typ::kRefresh)
    return failure(Code::kWrongTokenType, kJwtNotRefreshToken);
  if (header.alg_none) return failure(Code::kBadSignature, kUnsigned);
  const std::optional<JwsAlgorithm> named_alg = header.alg;
  if (!named_alg) return failure(Code::kUnknownKey, kAlgUnknown);
  if (kind == TokenKind::kAccess) {
    if (header.typ == Typ::kRefresh) return failure(Code::kWrongTokenType, kRefreshForAccess);
    if (header.typ == Typ::kOther) return failure(Code::kWrongTokenType, kTypNotAccess);
  } else {
    if (named_alg != JwsAlgorithm::kHS256) return failure(Code::kWrongTokenType, kNotRefresh);
  }
  const JwsAlgorithm alg = *named_alg;

  const KeyState* key = nullptr;
  if (header.kid) {
    const auto named = std::ranges::find(keys, *header.kid, &KeyState::kid);
    if (named == keys.end()) return failure(Code::kUnknownKey, kKidUnknown);
    key = &*named;
  } else {
    // Without a kid the algorithm alone must single the key out.
    const auto fits = [&](const KeyState& k) {
      return kind == TokenKind::kAccess ? k.algorithm == alg : k.refresh_mac.has_value();
    };
    const auto count = std::ranges::count_if(keys, fits);
    if (count == 0) return failure(Code::kUnknownKey, kNoKeyForAlg);
    if (count > 1) return failure(Code::kUnknownKey, kKeyAmbiguous);
    key = &*std::ranges::find_if(keys, fits);
  }
  if (kind == TokenKind::kAccess && key->algorithm != alg) return failure(Code::kUnknownKey, kAlgNotOfKey);
  if (kind == TokenKind::kRefresh && !key->refresh_mac) return failure(Code::kUnknownKey, kNoRefreshKey);
  return key;
}

// `our_header`: the signing input starts with the key's own header for
// tokens of `kind`, whose blocks its header MAC has taken already.
bool signature_valid(const KeyState& key, TokenKind kind, std::string_view signing_input,
                     std::string_view signature_text, bool our_header) {
  if (kind == TokenKind::kRefresh || key.algorithm == JwsAlgorithm::kHS256) {
    std::array<char, detail::kHmacSha256Size + 1> decoded;
    if (signature_text.size() != kHs256SignatureChars) return false;
    if (detail::base64url_decode(signature_text, decoded.data()) != detail::kHmacSha256Size) return false;
    const bool refresh = kind == TokenKind::kRefresh;
    const detail::HmacSha256Tag expected =
        our_header ? (refresh ? key.refresh_header_mac : key.access_header_mac)->mac(signing_input)
                   : (refresh ? key.refresh_mac : key.hmac)->mac(signing_input);
    // Constant time: how much of a forged tag is right must not show.
    return detail::equal_in_constant_time({reinterpret_cast<const char*>(expected.data()), expected.size()},
                                          {decoded.data(), detail::kHmacSha256Size});
  }
  if (key.asymmetric) {
    std::array<std::uint8_t, kLongestAsymmetricSignature + 1> decoded;
    const std::size_t size = key.asymmetric->signature_size();
    if (signature_text.size() != key.signature_chars || size > kLongestAsymmetricSignature) return false;
    if (detail::base64url_decode(signature_text, reinterpret_cast<char*>(decoded.data())) != size) return false;
    // The key's own algorithm, never the header's (they are the same here).
    return key.asymmetric->verify(key.algorithm, signing_input, std::span(decoded).first(size));
  }
  std::array<std::uint8_t, detail::kEd25519SignatureSize + 1> decoded;
  if (signature_text.size() != kEdDsaSignatureChars) return false;
  if (detail::base64url_decode(signature_text, reinterpret_cast<char*>(decoded.data())) !=
      detail::kEd25519SignatureSize)
    return false;
  return detail::ed25519_verify(std::span(decoded).first<detail::kEd25519SignatureSize>(), signing_input,
                                key.public_key);
}

std::expected<void, JwtError> check_claims(std::int64_t now, const JwtClaims& claims, const JwtChecks& checks,
                                           TokenKind kind) {
  // In 128 bits, so that no exp, nbf or leeway can overflow.
  __extension__ using Wide = __int128;
  if (Wide{now} >= Wide{claims.exp} + checks.leeway) return failure(Code::kExpired, kTokenExpired);
  if (claims.nbf && Wide{now} < Wide{*claims.nbf} - checks.leeway) return failure(Code::kNotYetValid, kJwtNotYetValid);
  if (checks.iss) {
    if (!claims.iss) return failure(Code::kWrongIssuer, kIssMissing);
    if (*claims.iss != *checks.iss) return failure(Code::kWrongIssuer, kIssWrong);
  }
  // Only the issuer reads a refresh token, under a key only it holds: the
  // audience it names is the one its next access token is for.
  const bool audience_checked = !(claims.aud && kind == TokenKind::kRefresh && checks.aud.empty());
  if (audience_checked && claims.aud) {
    if (checks.aud.empty()) return failure(Code::kWrongAudience, kAudUnchecked);
    if (!std::ranges::any_of(*claims.aud, [&](const std::string& aud) { return checks.aud.contains(aud); }))
      return failure(Code::kWrongAudience, checks.aud.size() == 1 ? kAudWrong : kAudNoneOf);
  } else if (audience_checked && !checks.aud.empty()) {
    return failure(Code::kWrongAudience, kAudMissing);
  }
  for (std::size_t i = 0; i < checks.scopes.size(); ++i) {
    if (!claims.scope) return failure(Code::kInsufficientScope, kScopeMissing);
    const std::string_view required = checks.scopes[i];
    if (!scope_has(*claims.scope, required)) {
      // The caller's scope-token is named; anything else is not repeated.
      const bool named = is_valid_scope(required) && required.find(' ') == std::string_view::npos;
      if (!named) return failure(Code::kInsufficientScope, kScopeLackingOne);
      return failure(Code::kInsufficientScope, std::string(kScopeLacking).append(required).append("\""));
    }
  }
  return {};
}

// Where the search for a token's key stands, across the sets: its header,
// once read, and what the sets searched so far said.
struct KeySearch {
  std::optional<detail::JwsHeader> header;  // read when a set holds no key that wrote it byte for byte
  std::optional<JwtError> refused;          // why no key of those sets could have signed the token
  bool signature_checked = false;
};

// The one key of `keys` that the token's header names: a header byte for
// byte as we write it names its key without being read.
std::expected<const KeyState*, JwtError> key_in_set(std::span<const KeyState> keys, std::string_view header_text,
                                                    TokenKind kind, KeySearch& search, bool& our_header) {
  for (const KeyState& candidate : keys) {
    const std::string_view ours = kind == TokenKind::kAccess ? candidate.access_header : candidate.refresh_header;
    if (header_text == ours && (kind == TokenKind::kAccess || candidate.refresh_mac)) {
      our_header = true;
      return &candidate;
    }
  }
  our_header = false;
  if (!search.header) {
    std::string header_json;
    if (!detail::base64url_decode_append(header_text, header_json))
      return failure(Code::kMalformed, kHeaderNotBase64url);
    auto header = detail::read_jws_header(header_json);
    if (!header) return std::unexpected(JwtError(Code::kMalformed, header.error()));
    search.header = std::move(*header);
  }
  return key_for_header(keys, *search.header, kind);
}

// The parts of a token that its signature is checked with.
struct SignedParts {
  std::string_view header;         // base64url
  std::string_view signing_input;  // header and claims, with the dot between them
  std::string_view signature;      // base64url
};

// The first of sets[from..] with a key that the header names and whose
// signature the token carries, or sets.size(): at most one signature check
// a set. Fails at once on what no set's keys change (a malformed header, an
// unsigned token, a token of another kind).
std::expected<std::size_t, JwtError> first_signing_set(std::span<const KeySet> sets, std::size_t from,
                                                       const SignedParts& parts, TokenKind kind, KeySearch& search) {
  for (std::size_t index = from; index < sets.size(); ++index) {
    bool our_header = false;
    const auto key = key_in_set(sets[index].keys, parts.header, kind, search, our_header);
    if (!key) {
      if (key.error().code() != Code::kUnknownKey) return std::unexpected(key.error());
      // Of several sets, the one that came closest says why.
      if (!search.refused || search.refused->message() == kKidUnknown || search.refused->message() == kNoKeyForAlg)
        search.refused = key.error();
      continue;
    }
    search.signature_checked = true;
    if (signature_valid(**key, kind, parts.signing_input, parts.signature, our_header)) return index;
  }
  return sets.size();
}

std::expected<JwtClaims, JwtError> verify(std::span<const KeySet> sets, std::int64_t now, std::string_view token,
                                          const JwtChecks& checks, TokenKind kind) {
  if (checks.leeway < 0 || checks.leeway > kJwtMaxLeewaySeconds) return failure(Code::kInput, kLeewayOutOfRange);

  const TokenShape shape = token_shape(token);
  if (shape.format == TokenFormat::kLegacy) return failure(Code::kWrongTokenType, kJwtLegacyToken);
  if (shape.format != TokenFormat::kStandard) return failure(Code::kMalformed, kJwtNotStandardToken);
  const std::size_t first_dot = shape.first_dot;
  const std::size_t second_dot = shape.second_dot;
  const std::string_view payload_text = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const SignedParts parts{token.substr(0, first_dot), token.substr(0, second_dot), token.substr(second_dot + 1)};
  if (parts.header.size() > detail::base64url_encoded_size(kJwtMaxHeaderBytes))
    return failure(Code::kMalformed, kJwtHeaderTooLong);

  // The signature is proved before anything reads the claims, so content
  // under a wrong signature is never looked at.
  KeySearch search;
  auto signing_set = first_signing_set(sets, 0, parts, kind, search);
  if (!signing_set) return std::unexpected(signing_set.error());
  if (*signing_set == sets.size()) {
    if (search.signature_checked) return failure(Code::kBadSignature, kSignatureMismatch);
    return std::unexpected(*std::move(search.refused));
  }

  Scratch payload(detail::base64url_decoded_capacity(payload_text.size()) + 1);  // + the reader's end mark
  const auto payload_size = detail::base64url_decode(payload_text, payload.data());
  if (!payload_size) return failure(Code::kMalformed, kClaimsNotBase64url);
  auto claims = detail::read_jwt_claims_in_place(payload.data(), *payload_size, checks.keep_claims_json);
  if (!claims) return std::unexpected(JwtError(Code::kMalformed, std::move(claims.error())));
  // A key bound to an issuer verifies that issuer's tokens alone (RFC 8725
  // section 3.8); a later set, bound to the token's issuer, may hold the
  // same key.
  while (sets[*signing_set].issuer && claims->iss != sets[*signing_set].issuer) {
    signing_set = first_signing_set(sets, *signing_set + 1, parts, kind, search);
    if (!signing_set) return std::unexpected(signing_set.error());
    if (*signing_set == sets.size()) return failure(Code::kWrongIssuer, claims->iss ? kIssNotOfKey : kIssMissingForKey);
  }
  if (auto checked = check_claims(now, *claims, checks, kind); !checked) return std::unexpected(checked.error());
  return std::move(*claims);
}

}  // namespace

std::expected<JwtEngine, JwtError> JwtEngine::create(std::span<const Jwk> keys) {
  const IssuerKeys set{std::nullopt, keys};
  return create(std::span(&set, 1));
}

std::expected<JwtEngine, JwtError> JwtEngine::create(std::span<const IssuerKeys> sets) {
  if (!detail::crypto_ready()) return failure(Code::kKeySetting, kNoCrypto);
  if (sets.empty()) return failure(Code::kKeySetting, kNoKey);
  auto state = std::make_unique<State>();
  std::size_t key_count = 0;
  for (const IssuerKeys& set : sets) {
    if (set.keys.empty()) return failure(Code::kKeySetting, kNoKey);
    if (set.issuer && set.issuer->empty()) return failure(Code::kKeySetting, kIssuerEmpty);
    if (sets.size() > 1 && !set.issuer) return failure(Code::kKeySetting, kUnboundBesideBound);
    detail::NameGroups kids;
    kids.open();
    for (const Jwk& jwk : set.keys) kids.add(jwk.kid);
    if (kids.close()) return failure(Code::kKeySetting, kKidTwice);
    key_count += set.keys.size();
  }
  state->keys.reserve(key_count);
  for (const IssuerKeys& set : sets) {
    for (const Jwk& jwk : set.keys) {
      auto key = prepare_key(jwk);
      if (!key) return std::unexpected(key.error());
      state->keys.push_back(std::move(*key));
    }
  }
  // Set once the vector no longer moves.
  std::span<const KeyState> rest(state->keys);
  for (const IssuerKeys& set : sets) {
    state->sets.push_back(
        {set.issuer ? std::optional<std::string>(*set.issuer) : std::nullopt, rest.first(set.keys.size())});
    rest = rest.subspan(set.keys.size());
  }
  for (const KeyState& key : state->keys) {
    if (key.signer || key.hmac || (key.asymmetric && key.asymmetric->is_private())) {
      state->signing = &key;
      break;
    }
  }
  return JwtEngine(std::move(state));
}

JwtEngine::JwtEngine(std::unique_ptr<const State> state) noexcept : state_(std::move(state)) {}
JwtEngine::JwtEngine(JwtEngine&&) noexcept = default;
JwtEngine& JwtEngine::operator=(JwtEngine&&) noexcept = default;
JwtEngine::~JwtEngine() = default;

JwsAlgorithm JwtEngine::algorithm() const noexcept {
  return state_->signing ? state_->signing->algorithm : state_->keys.front().algorithm;
}

bool JwtEngine::can_issue() const noexcept { return state_->signing != nullptr; }

std::expected<TokenPair, JwtError> JwtEngine::issue_pair(const JwtIssueClaims& claims) const {
  return issue_pair_at(unix_now(), claims);
}

namespace {

// What issuing is asked for, checked before anything is drawn or written;
// the custom claims, when there are any, read again, strictly, whoever made
// them: nothing but one object of the caller's own claims goes into a token.
std::expected<std::optional<JwtCustomClaims>, JwtError> checked_issue(std::int64_t now, const JwtIssueClaims& claims) {
  if (claims.ttl < 1 || claims.ttl > kJwtMaxLifetimeSeconds) return failure(Code::kInput, kTtlOutOfRange);
  const std::int64_t access_ttl = claims.access_ttl.value_or(claims.ttl);
  if (access_ttl < 1 || access_ttl > kJwtMaxLifetimeSeconds) return failure(Code::kInput, kAccessTtlOutOfRange);
  if (now > std::numeric_limits<std::int64_t>::max() - kJwtRefreshLifetimeSeconds)
    return failure(Code::kInput, kIssuedTooLate);
  if (claims.refresh_exp && *claims.refresh_exp <= now) return failure(Code::kInput, kRefreshExpNotAfterIssue);
  if (claims.not_before && (*claims.not_before < 0 || *claims.not_before >= claims.ttl))
    return failure(Code::kInput, kNotBeforeOutOfRange);
  if (claims.scope && !is_valid_scope(*claims.scope)) return failure(Code::kInput, kScopeInvalid);
  if (claims.custom_claims.empty()) return std::nullopt;
  auto read = read_custom_claims(claims.custom_claims, kCustomClaimsName);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*read);
}

}  // namespace

std::expected<TokenPair, JwtError> JwtEngine::issue_pair_at(std::int64_t now, const JwtIssueClaims& claims) const {
  std::expected<TokenPair, JwtError> pair(std::in_place);
  if (auto issued = issue_into(now, claims, *pair, nullptr); !issued) return std::unexpected(std::move(issued.error()));
  return pair;
}

std::expected<JwtIssued, JwtError> JwtEngine::issue_at(std::int64_t now, const JwtIssueClaims& claims) const {
  std::expected<JwtIssued, JwtError> issued(std::in_place);
  if (auto done = issue_into(now, claims, issued->pair, &issued->ids); !done)
    return std::unexpected(std::move(done.error()));
  return issued;
}

std::expected<void, JwtError> JwtEngine::issue_into(std::int64_t now, const JwtIssueClaims& claims, TokenPair& pair,
                                                    JwtIssuedIds* ids) const {
  static_assert(JwtIssuedIds::kJtiChars == detail::base64url_encoded_size(kJtiBytes));
  const KeyState* key = state_->signing;
  if (key == nullptr) return failure(Code::kKeySetting, kJwtNoSigningKey);
  const auto custom = checked_issue(now, claims);
  if (!custom) return std::unexpected(custom.error());
  const std::int64_t access_ttl = claims.access_ttl.value_or(claims.ttl);

  // Two token ids from one draw, encoded side by side.
  std::array<std::uint8_t, 2 * kJtiBytes> random;
  if (!detail::fill_random(random)) return failure(Code::kInput, kNoRandomBytes);
  constexpr std::size_t kJtiChars = detail::base64url_encoded_size(kJtiBytes);
  std::array<char, 2 * kJtiChars> jti;
  detail::base64url_encode({reinterpret_cast<const char*>(random.data()), kJtiBytes}, jti.data());
  detail::base64url_encode({reinterpret_cast<const char*>(random.data()) + kJtiBytes, kJtiBytes},
                           jti.data() + kJtiChars);

  detail::JwtClaimsView view;
#define QUORVANE_JWT_GIVEN_caller(name) view.name = claims.name;
#define QUORVANE_JWT_GIVEN_option(name) view.name = claims.name;
#define QUORVANE_JWT_GIVEN_engine(name)
#define QUORVANE_JWT_GIVEN(kind, name, source) QUORVANE_JWT_GIVEN_##source(name)
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_GIVEN)
#undef QUORVANE_JWT_GIVEN
#undef QUORVANE_JWT_GIVEN_engine
#undef QUORVANE_JWT_GIVEN_option
#undef QUORVANE_JWT_GIVEN_caller
  view.iat = now;
  view.exp = now + claims.ttl;
  view.jti = std::string_view(jti.data(), kJtiChars);
  if (claims.not_before) view.nbf = now + *claims.not_before;
  if (*custom) view.others = (*custom)->json;
  // Room for both tokens' claims, one after the other.
  const std::size_t capacity = detail::jwt_claims_capacity(view);
  Scratch json(2 * capacity + detail::kJwtClaimsAgainRoom);
  detail::JwtClaimsMarks marks;
  const auto access_end = detail::write_jwt_claims(view, json.data(), &marks);
  if (!access_end) return std::unexpected(JwtError(Code::kInput, access_end.error()));
  const std::string_view access_claims(json.data(), static_cast<std::size_t>(*access_end - json.data()));

  pair.expires_in = claims.ttl;
  const std::size_t access_chars = key->signature_chars;
  pair.access_token = unsigned_token(key->access_header, access_claims, access_chars);

  // The refresh token's claims differ from the access token's only from exp
  // on, so they are copied up to there, and so is their base64url text, of
  // the whole groups of three bytes before exp. A session of the default
  // lifetime, which a refresh token without access_ttl means, writes none:
  // its tokens are as long and as quick to sign as ever.
  char* const refresh_start = json.data() + capacity;
  const char* const refresh_end = detail::write_jwt_claims_again(
      access_claims, marks, claims.refresh_exp.value_or(now + kJwtRefreshLifetimeSeconds),
      std::string_view(jti.data() + kJtiChars, kJtiChars),
      access_ttl == kJwtDefaultLifetimeSeconds ? std::nullopt : std::optional(access_ttl), refresh_start);
  const std::string_view shared_text =
      std::string_view(pair.access_token).substr(key->access_header.size() + 1, marks.exp / 3 * 4);
  pair.refresh_token =
      unsigned_token(key->refresh_header, {refresh_start, static_cast<std::size_t>(refresh_end - refresh_start)},
                     kHs256SignatureChars, shared_text);

  if (!sign_pair(*key, pair)) return failure(Code::kKeySetting, kNotSigned);
  if (ids != nullptr) {
    std::copy_n(jti.data(), kJtiChars, ids->access_jti_text.data());
    std::copy_n(jti.data() + kJtiChars, kJtiChars, ids->refresh_jti_text.data());
    ids->iat = now;
    ids->access_exp = now + claims.ttl;
    ids->refresh_exp = claims.refresh_exp.value_or(now + kJwtRefreshLifetimeSeconds);
  }
  return {};
}

std::expected<JwtClaims, JwtError> JwtEngine::verify_access_token(std::string_view token,
                                                                  const JwtChecks& checks) const {
  return verify(state_->sets, unix_now(), token, checks, TokenKind::kAccess);
}

std::expected<JwtClaims, JwtError> JwtEngine::verify_access_token_at(std::int64_t now, std::string_view token,
                                                                     const JwtChecks& checks) const {
  return verify(state_->sets, now, token, checks, TokenKind::kAccess);
}

std::expected<JwtClaims, JwtError> JwtEngine::verify_refresh_token(std::string_view token,
                                                                   const JwtChecks& checks) const {
  return verify_refresh_token_at(unix_now(), token, checks);
}

std::expected<JwtClaims, JwtError> JwtEngine::verify_refresh_token_at(std::int64_t now, std::string_view token,
                                                                      const JwtChecks& checks) const {
  auto claims = verify(state_->sets, now, token, checks, TokenKind::kRefresh);
  // Here, so that access tokens pay nothing for it.
  if (!claims) return claims;
  if (!claims->access_ttl) {
    claims->access_ttl = kJwtDefaultLifetimeSeconds;
  } else if (*claims->access_ttl < 1 || *claims->access_ttl > kJwtMaxLifetimeSeconds) {
    return failure(Code::kMalformed, kAccessTtlClaimOutOfRange);
  }
  return claims;
}

JwtIssueClaims carried_claims(const JwtClaims& claims) noexcept {
  JwtIssueClaims carried;
  const auto borrow = [](const auto& claim, auto& given) {
    using Given = std::remove_cvref_t<decltype(given)>;
    if constexpr (std::is_same_v<Given, std::string_view>) {
      given = claim ? std::string_view(*claim) : std::string_view();
    } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(claim)>,
                                        std::optional<std::vector<std::string>>>) {
      if (claim) given = JwtTextList(*claim);
    } else if (claim) {
      given = *claim;
    }
  };
#define QUORVANE_JWT_CARRY_caller(name) borrow(claims.name, carried.name);
#define QUORVANE_JWT_CARRY_option(name) borrow(claims.name, carried.name);
#define QUORVANE_JWT_CARRY_engine(name)
#define QUORVANE_JWT_CARRY(kind, name, source) QUORVANE_JWT_CARRY_##source(name)
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_JWT_CARRY)
#undef QUORVANE_JWT_CARRY
#undef QUORVANE_JWT_CARRY_engine
#undef QUORVANE_JWT_CARRY_option
#undef QUORVANE_JWT_CARRY_caller
  carried.custom_claims = claims.others;
  return carried;
}

JwtIssueClaims refreshed_claims(const JwtClaims& claims, std::int64_t now, std::optional<std::int64_t> ttl) noexcept {
  JwtIssueClaims refreshed = carried_claims(claims);
  refreshed.refresh_exp = claims.exp;
  const std::int64_t session_ttl = claims.access_ttl.value_or(kJwtDefaultLifetimeSeconds);
  refreshed.access_ttl = session_ttl;
  refreshed.ttl = std::min(ttl.value_or(session_ttl), claims.exp - now);
  return refreshed;
}

}  // namespace quorvane::auth
