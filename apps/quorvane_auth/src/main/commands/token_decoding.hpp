#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_auth/auth_error.hpp"

namespace quorvane::cli {

/// One member of a decoded JSON object.
struct DecodedMember {
  std::string name;                    ///< as the object spells it, unescaped
  std::string value_json;              ///< compact JSON
  std::optional<std::string> text;     ///< the value, when it is a string, unescaped
  std::optional<std::int64_t> number;  ///< the value, when it is an integer within 64 bits
};

/// A JSON object read from a token: compact, and member by member.
struct DecodedObject {
  std::string json;
  std::vector<DecodedMember> members;
};

/// What a token says about itself, none of it checked.
struct DecodedToken {
  std::optional<DecodedObject> header;  ///< absent for a legacy token, which has none
  DecodedObject claims;
};

/// Reads the header and claims of a JWT (three parts, base64url) or the
/// claims of a legacy token (two parts, base64) without checking its
/// signature or any claim. Fails when the token has another shape, a part
/// does not decode, or is no JSON object (or one nested too deeply to show).
[[nodiscard]] std::expected<DecodedToken, auth::AuthError> decode_token(std::string_view token);

/// The header of a JWT alone, read as decode_token reads it, and nothing of
/// its claims; nothing when the token has not three parts, or its header is
/// longer than a verifier reads (auth::kJwtMaxHeaderBytes), is not base64url
/// or not a JSON object.
[[nodiscard]] std::optional<DecodedObject> decode_jwt_header(std::string_view token);

}  // namespace quorvane::cli
