/*
 * Turns a token's text into JSON objects. The token's shape picks the path: a legacy token yields
 * only claims, a JWT yields header and claims, and a legacy refresh token or a text that is no
 * token is refused with a message. Each part goes through base64 decoding and then the JSON
 * reader, and the first step to fail ends the work with its error. No signature is checked here,
 * so the result shows what a token says, not that it is genuine.
 */
#include "quorvane_auth/token_decoding.hpp"

#include <string>
#include <utility>

#include "quorvane_auth/codec.hpp"

namespace quorvane::auth {

namespace {

// Why a token cannot be decoded.
constexpr std::string_view kLegacyRefreshToken =
    "this is a legacy refresh token, which holds no claims (only a digest of the user id): there is nothing to "
    "decode";
constexpr std::string_view kNoToken =
    "this is not a token: a JWT has three parts and a legacy token two, separated by dots";
constexpr std::string_view kLegacyClaimsNotBase64 = "the claims part of the legacy token is not base64";
constexpr std::string_view kHeaderNotBase64url = "the header part of the JWT is not base64url (unpadded, canonical)";
constexpr std::string_view kClaimsNotBase64url = "the claims part of the JWT is not base64url (unpadded, canonical)";
// The names of the parts, which begin the JSON reader's messages.
constexpr std::string_view kLegacyClaims = "the claims part of the legacy token";
constexpr std::string_view kJwtHeader = "the header part of the JWT";
constexpr std::string_view kJwtClaims = "the claims part of the JWT";

std::unexpected<AuthError> failure(std::string_view message) { return std::unexpected(AuthError(message)); }

}  // namespace

std::expected<DecodedToken, AuthError> decode_token(std::string_view token) {
  const TokenShape shape = token_shape(token);
  if (shape.format == TokenFormat::kLegacyRefresh) return failure(kLegacyRefreshToken);
  if (shape.format == TokenFormat::kNone) return failure(kNoToken);

  DecodedToken decoded;
  if (shape.format == TokenFormat::kLegacy) {
    std::string claims;
    if (!decode_base64(token.substr(0, shape.first_dot), claims)) return failure(kLegacyClaimsNotBase64);
    auto object = read_json_object(claims, kLegacyClaims);
    if (!object) return std::unexpected(std::move(object.error()));
    decoded.claims = std::move(*object);
    // The header keeps its default value, since only claims are read from this format.
    return decoded;
  }

  std::string header;
  std::string claims;
  if (!decode_base64url(token.substr(0, shape.first_dot), header)) return failure(kHeaderNotBase64url);
  // The length leaves out both dots: with dots at 4 and 10, five characters starting at 5 are
  // taken.
  if (!decode_base64url(token.substr(shape.first_dot + 1, shape.second_dot - shape.first_dot - 1), claims))
    return failure(kClaimsNotBase64url);
  // Both parts are decoded before either is parsed, so bad base64url in the claims is reported
  // ahead of bad JSON in the header.
  auto header_object = read_json_object(header, kJwtHeader);
  if (!header_object) return std::unexpected(std::move(header_object.error()));
  auto claims_object = read_json_object(claims, kJwtClaims);
  if (!claims_object) return std::unexpected(std::move(claims_object.error()));
  decoded.header = std::move(*header_object);
  decoded.claims = std::move(*claims_object);
  return decoded;
}

}  // namespace quorvane::auth
