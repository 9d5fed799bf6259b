#include "quorvane_auth/jwt_engine.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/constant_time.hpp"
#include "core/token_random.hpp"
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

enum class TokenKind { kAccess, kRefresh };

// The engine's messages, by the code they come with; the header names the
// others. None shows key material.

// The keys cannot build an engine (key_setting).
constexpr std::string_view kNoCrypto = "the cryptography library could not be initialised";
constexpr std::string_view kNoKey = "the key set holds no key";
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
// The token is not one this engine reads (malformed).
constexpr std::string_view kHeaderNotBase64url = "Decode failed: the token's header is not canonical base64url";
constexpr std::string_view kClaimsNotBase64url = "Decode failed: the token's claims are not canonical base64url";
constexpr std::string_view kAccessTtlClaimOutOfRange =
    "the refresh token's access lifetime (access_ttl) is outside 1 to 31536000 seconds";
// Unsigned (bad_signature).
constexpr std::string_view kUnsigned = "the token is unsigned (alg \"none\"), which is never accepted";
// No key held verifies the token (unknown_key).
constexpr std::string_view kAlgUnknown = "the token's algorithm (alg) is neither EdDSA nor HS256";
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
  std::optional<HmacSha256Key> refresh_mac;          // private keys
  std::string access_header;   // base64url, as we write it (and take without reading it again)
  std::string refresh_header;  // base64url, private keys
  std::optional<HeaderMac> access_header_mac;   // HS256
  std::optional<HeaderMac> refresh_header_mac;  // private keys
};

}  // namespace detail

struct JwtEngine::State {
  std::vector<detail::JwtKeyState> keys;
  const detail::JwtKeyState* signing = nullptr;
};

namespace {

using KeyState = detail::JwtKeyState;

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
  auto access_header = encoded_header(algorithm_name(jwk.algorithm), "JWT", key.kid);
  if (!access_header) return std::unexpected(access_header.error());
  key.access_header = std::move(*access_header);
  if (key.hmac) key.access_header_mac.emplace(*key.hmac, key.access_header);
  if (!secret.empty()) {
    std::array<std::uint8_t, detail::kHmacSha256Size> refresh_key;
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

template <std::size_t N>
void sign(std::string& token, const std::array<std::uint8_t, N>& signature) {
  detail::base64url_encode({reinterpret_cast<const char*>(signature.data()), N},
                           token.data() + token.size() - detail::base64url_encoded_size(N));
}

// The key a slow-path header names, for a token of `kind`.
std::expected<const KeyState*, JwtError> key_for_header(const std::vector<KeyState>& keys,
                                                        const detail::JwsHeader& header, TokenKind kind) {
  using Alg = detail::JwsHeader::Alg;
  using Typ = detail::JwsHeader::Typ;
  // An access token where a refresh token belongs is told apart first, by
  // its type alone, so that its caller can say which token to give instead.
  if (kind == TokenKind::kRefresh && header.typ != Typ::kRefresh)
    return failure(Code::kWrongTokenType, kJwtNotRefreshToken);
  if (header.alg == Alg::kNone) return failure(Code::kBadSignature, kUnsigned);
  if (header.alg == Alg::kOther) return failure(Code::kUnknownKey, kAlgUnknown);
  if (kind == TokenKind::kAccess) {
    if (header.typ == Typ::kRefresh) return failure(Code::kWrongTokenType, kRefreshForAccess);
    if (header.typ == Typ::kOther) return failure(Code::kWrongTokenType, kTypNotAccess);
  } else {
    if (header.alg != Alg::kHS256) return failure(Code::kWrongTokenType, kNotRefresh);
  }
  const JwsAlgorithm alg = header.alg == Alg::kEdDSA ? JwsAlgorithm::kEdDSA : JwsAlgorithm::kHS256;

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

std::expected<JwtClaims, JwtError> verify(const std::vector<KeyState>& keys, std::int64_t now, std::string_view token,
                                          const JwtChecks& checks, TokenKind kind) {
  if (checks.leeway < 0 || checks.leeway > kJwtMaxLeewaySeconds) return failure(Code::kInput, kLeewayOutOfRange);

  const TokenShape shape = token_shape(token);
  if (shape.format == TokenFormat::kLegacy) return failure(Code::kWrongTokenType, kJwtLegacyToken);
  if (shape.format != TokenFormat::kStandard) return failure(Code::kMalformed, kJwtNotStandardToken);
  const std::size_t first_dot = shape.first_dot;
  const std::size_t second_dot = shape.second_dot;
  const std::string_view header_text = token.substr(0, first_dot);
  const std::string_view payload_text = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_text = token.substr(second_dot + 1);
  if (header_text.size() > detail::base64url_encoded_size(kJwtMaxHeaderBytes))
    return failure(Code::kMalformed, kJwtHeaderTooLong);

  // A header byte for byte as we write it names its key without being read.
  const KeyState* key = nullptr;
  for (const KeyState& candidate : keys) {
    const std::string_view ours = kind == TokenKind::kAccess ? candidate.access_header : candidate.refresh_header;
    if (header_text == ours && (kind == TokenKind::kAccess || candidate.refresh_mac)) {
      key = &candidate;
      break;
    }
  }
  const bool our_header = key != nullptr;
  if (key == nullptr) {
    std::string header_json;
    if (!detail::base64url_decode_append(header_text, header_json))
      return failure(Code::kMalformed, kHeaderNotBase64url);
    const auto header = detail::read_jws_header(header_json);
    if (!header) return std::unexpected(JwtError(Code::kMalformed, header.error()));
    const auto named = key_for_header(keys, *header, kind);
    if (!named) return std::unexpected(named.error());
    key = *named;
  }

  // The signature is proved before anything reads the claims, so content
  // under a wrong signature is never looked at.
  if (!signature_valid(*key, kind, token.substr(0, second_dot), signature_text, our_header))
    return failure(Code::kBadSignature, kSignatureMismatch);

  Scratch payload(detail::base64url_decoded_capacity(payload_text.size()) + 1);  // + the reader's end mark
  const auto payload_size = detail::base64url_decode(payload_text, payload.data());
  if (!payload_size) return failure(Code::kMalformed, kClaimsNotBase64url);
  auto claims = detail::read_jwt_claims_in_place(payload.data(), *payload_size, checks.keep_claims_json);
  if (!claims) return std::unexpected(JwtError(Code::kMalformed, std::move(claims.error())));
  if (auto checked = check_claims(now, *claims, checks, kind); !checked) return std::unexpected(checked.error());
  return std::move(*claims);
}

}  // namespace

std::expected<JwtEngine, JwtError> JwtEngine::create(std::span<const Jwk> keys) {
  if (!detail::crypto_ready()) return failure(Code::kKeySetting, kNoCrypto);
  if (keys.empty()) return failure(Code::kKeySetting, kNoKey);
  auto state = std::make_unique<State>();
  state->keys.reserve(keys.size());
  detail::NameGroups kids;
  kids.open();
  for (const Jwk& jwk : keys) kids.add(jwk.kid);
  if (kids.close()) return failure(Code::kKeySetting, kKidTwice);
  for (const Jwk& jwk : keys) {
    auto key = prepare_key(jwk);
    if (!key) return std::unexpected(key.error());
    state->keys.push_back(std::move(*key));
  }
  // Set once the vector no longer moves.
  for (const KeyState& key : state->keys) {
    if (key.signer || key.hmac) {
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

  std::expected<TokenPair, JwtError> pair(std::in_place);
  pair->expires_in = claims.ttl;
  const bool hmac = key->access_header_mac.has_value();
  const std::size_t access_chars = hmac ? kHs256SignatureChars : kEdDsaSignatureChars;
  pair->access_token = unsigned_token(key->access_header, access_claims, access_chars);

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
      std::string_view(pair->access_token).substr(key->access_header.size() + 1, marks.exp / 3 * 4);
  pair->refresh_token =
      unsigned_token(key->refresh_header, {refresh_start, static_cast<std::size_t>(refresh_end - refresh_start)},
                     kHs256SignatureChars, shared_text);

  // Two MACs (HS256) are computed side by side.
  const detail::HeaderMac& refresh_mac = *key->refresh_header_mac;
  const std::string_view access_input = signing_input(pair->access_token, access_chars);
  const std::string_view refresh_input = signing_input(pair->refresh_token, kHs256SignatureChars);
  if (hmac) {
    const auto [access_tag, refresh_tag] =
        detail::HeaderMac::mac_pair(*key->access_header_mac, access_input, refresh_mac, refresh_input);
    sign(pair->access_token, access_tag);
    sign(pair->refresh_token, refresh_tag);
  } else {
    sign(pair->access_token, key->signer->sign(access_input));
    sign(pair->refresh_token, refresh_mac.mac(refresh_input));
  }
  return pair;
}

std::expected<JwtClaims, JwtError> JwtEngine::verify_access_token(std::string_view token,
                                                                  const JwtChecks& checks) const {
  return verify(state_->keys, unix_now(), token, checks, TokenKind::kAccess);
}

std::expected<JwtClaims, JwtError> JwtEngine::verify_access_token_at(std::int64_t now, std::string_view token,
                                                                     const JwtChecks& checks) const {
  return verify(state_->keys, now, token, checks, TokenKind::kAccess);
}

std::expected<JwtClaims, JwtError> JwtEngine::verify_refresh_token(std::string_view token,
                                                                   const JwtChecks& checks) const {
  return verify_refresh_token_at(unix_now(), token, checks);
}

std::expected<JwtClaims, JwtError> JwtEngine::verify_refresh_token_at(std::int64_t now, std::string_view token,
                                                                      const JwtChecks& checks) const {
  auto claims = verify(state_->keys, now, token, checks, TokenKind::kRefresh);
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

}  // namespace quorvane::auth
