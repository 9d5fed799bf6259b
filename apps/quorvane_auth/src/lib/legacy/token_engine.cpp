#include "quorvane_auth/token_engine.hpp"
#include "quorvane_auth/secret.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "core/constant_time.hpp"
#include "core/fatal.hpp"
#include "legacy/claims_json_reader.hpp"
#include "legacy/claims_json_writer.hpp"
#include "legacy/digest.hpp"
#include "legacy/md5_pair.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "text/base64.hpp"

namespace quorvane::auth {

namespace {

// The signing key followed by room for the bytes it signs: on the stack when
// they fit, as they do for every ordinary token, and on the heap otherwise.
// The copy of the key is wiped when the buffer goes away.
class KeyedScratch {
 public:
  KeyedScratch(const SigningKey& key, std::size_t room)
      : data_(kSigningKeySize + room <= sizeof inline_
                  ? inline_
                  : (heap_ = std::make_unique_for_overwrite<char[]>(kSigningKeySize + room)).get()) {
    std::copy(key.begin(), key.end(), data_);
  }
  ~KeyedScratch() { wipe(data_, kSigningKeySize); }

  KeyedScratch(const KeyedScratch&) = delete;
  KeyedScratch& operator=(const KeyedScratch&) = delete;

  [[nodiscard]] const char* data() const noexcept { return data_; }
  /// Where the signed bytes go, right after the key.
  [[nodiscard]] char* room() noexcept { return data_ + kSigningKeySize; }

 private:
  char inline_[1024];
  std::unique_ptr<char[]> heap_;
  char* data_;
};

}  // namespace

TokenEngine::TokenEngine(const SigningKey& signing_key) noexcept : signing_key_(signing_key) {}

// Leaves no copy of the key behind in freed memory.
TokenEngine::~TokenEngine() { wipe(signing_key_.data(), signing_key_.size()); }

std::expected<TokenPair, AuthError> TokenEngine::issue_token(std::string_view user_id, std::string_view email,
                                                             std::string_view role, std::string_view tenant_id) const {
  return issue_token_at(unix_now(), user_id, email, role, tenant_id);
}

std::expected<TokenPair, AuthError> TokenEngine::issue_token_at(std::int64_t now, std::string_view user_id,
                                                                std::string_view email, std::string_view role,
                                                                std::string_view tenant_id) const {
  if (now > std::numeric_limits<std::int64_t>::max() - kTokenLifetimeSeconds)
    fatal("overflow when adding the token lifetime to the issue time");
  const detail::ClaimsView claims{user_id, email, role, tenant_id, now, now + kTokenLifetimeSeconds, {}};

  // The key and the claims JSON after it, in one buffer: what the signature covers.
  KeyedScratch scratch(signing_key_, detail::claims_json_capacity(claims));
  const auto json_end = detail::write_claims_json(claims, scratch.room());
  if (!json_end) return std::unexpected(json_end.error());
  const std::string_view signed_bytes(scratch.data(), static_cast<std::size_t>(*json_end - scratch.data()));
  const std::string_view json = signed_bytes.substr(kSigningKeySize);

  // The signature and the refresh token's digest do not depend on each
  // other, so they are computed together.
  const auto [signature_digest, refresh_digest] = detail::md5_pair(signed_bytes, user_id);

  // The tokens are written in place. (GCC 12's resize_and_overwrite may hand
  // the callback more room than asked for, so each returns its own length.)
  std::expected<TokenPair, AuthError> pair(std::in_place);
  const std::size_t access_size = detail::base64_encoded_size(json.size()) + 1 + detail::kMd5HexSize;
  pair->access_token.resize_and_overwrite(access_size, [&](char* out, std::size_t) {
    out = detail::base64_encode(json, out);
    *out++ = '.';
    const detail::Md5Hex signature = detail::to_hex(signature_digest);
    std::copy(signature.begin(), signature.end(), out);
    return access_size;
  });
  constexpr std::size_t kRefreshSize = kRefreshTokenPrefix.size() + detail::kMd5HexSize;
  pair->refresh_token.resize_and_overwrite(kRefreshSize, [&](char* out, std::size_t) {
    out = std::copy(kRefreshTokenPrefix.begin(), kRefreshTokenPrefix.end(), out);
    const detail::Md5Hex digest = detail::to_hex(refresh_digest);
    std::copy(digest.begin(), digest.end(), out);
    return kRefreshSize;
  });
  return pair;
}

std::expected<AuthClaims, AuthError> TokenEngine::verify_token(std::string_view token) const {
  auto claims = read_signed_claims(token);
  if (claims && claims->exp < unix_now()) claims = std::unexpected(AuthError(JwtErrorCode::kExpired, kTokenExpired));
  return claims;
}

std::expected<AuthClaims, AuthError> TokenEngine::verify_token_at(std::int64_t now, std::string_view token) const {
  auto claims = read_signed_claims(token);
  if (claims && claims->exp < now) claims = std::unexpected(AuthError(JwtErrorCode::kExpired, kTokenExpired));
  return claims;
}

std::expected<AuthClaims, AuthError> TokenEngine::read_signed_claims(std::string_view token) const {
  const TokenShape shape = token_shape(token);
  if (shape.format != TokenFormat::kLegacy) return std::unexpected(AuthError(kInvalidTokenStructure));
  const std::size_t dot = shape.first_dot;
  const std::string_view payload_text = token.substr(0, dot);
  const std::string_view signature = token.substr(dot + 1);

  // The digest input is the key followed by the decoded payload, in one buffer.
  KeyedScratch scratch(signing_key_, detail::base64_decoded_capacity(payload_text.size()));
  const auto payload_size = detail::base64_decode(payload_text, scratch.room());
  if (!payload_size) return std::unexpected(AuthError(kBase64DecodeFailed));
  const std::string_view signed_bytes(scratch.data(), kSigningKeySize + *payload_size);

  // The signature is proved before anything reads the payload, so content
  // under a wrong signature is never looked at, and the comparison takes the
  // same time however much of a forged signature is right.
  const detail::Md5Hex expected = detail::to_hex(detail::md5_single(signed_bytes));
  if (!detail::equal_in_constant_time(detail::view(expected), signature))
    return std::unexpected(AuthError(JwtErrorCode::kBadSignature, kSignatureMismatch));

  return detail::read_claims_json(signed_bytes.substr(kSigningKeySize));
}

}  // namespace quorvane::auth
