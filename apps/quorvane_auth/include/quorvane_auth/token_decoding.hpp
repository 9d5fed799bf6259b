#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "auth_error.hpp"
#include "json.hpp"
#include "token_pair.hpp"

namespace quorvane::auth {

/// Which format a token is written in, by its shape alone: nothing in it is
/// decoded or checked.
enum class TokenFormat : std::uint8_t {
  kNone,           ///< no token of either format
  kLegacy,         ///< a legacy access token: two parts, one dot
  kLegacyRefresh,  ///< a legacy refresh token: no dot, kRefreshTokenPrefix first
  kStandard,       ///< a standard token (JWS): three parts, two dots
};

/// A token's format, and where its parts end.
struct TokenShape {
  TokenFormat format = TokenFormat::kNone;
  std::size_t first_dot = std::string_view::npos;   ///< the first dot, when there is one
  std::size_t second_dot = std::string_view::npos;  ///< the second dot, when there is one
};

/// The one place where a token's format is told, for both engines and their
/// callers. It reads the token once, to its end, and inline, since verifying
/// either format begins with it.
[[nodiscard]] constexpr TokenShape token_shape(std::string_view token) noexcept {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos)
    return {token.starts_with(kRefreshTokenPrefix) ? TokenFormat::kLegacyRefresh : TokenFormat::kNone};
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return {TokenFormat::kLegacy, first};
  if (token.find('.', second + 1) != std::string_view::npos) return {TokenFormat::kNone, first, second};
  return {TokenFormat::kStandard, first, second};
}

/// What a token says about itself, none of it checked.
struct DecodedToken {
  std::optional<JsonObject> header;  ///< absent for a legacy token, which has none
  JsonObject claims;
};

/// Reads the header and claims of a standard token (three parts, base64url)
/// or the claims of a legacy token (two parts, base64) without checking its
/// signature or any claim. Fails when the token has another shape, a part
/// does not decode, or is no JSON object (or one nested too deeply to show:
/// see read_json_object).
[[nodiscard]] std::expected<DecodedToken, AuthError> decode_token(std::string_view token);

}  // namespace quorvane::auth
