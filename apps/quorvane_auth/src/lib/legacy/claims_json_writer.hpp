#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/claims_model.hpp"
#include "quorvane_auth/auth_error.hpp"

namespace quorvane::auth::detail {

/// Room that writing the document of `claims` may need: every text byte
/// escaped to six.
[[nodiscard]] std::size_t claims_json_capacity(const ClaimsView& claims) noexcept;

/// Writes the compact document of `claims` to `out`, which has
/// claims_json_capacity bytes of room, and returns the end of what it wrote:
/// the members in the order of the claims list, no white space, texts escaped as
/// JSON requires and otherwise copied byte for byte. Fails, naming the claim,
/// when a text is not valid UTF-8, since no reader would accept the document.
[[nodiscard]] std::expected<char*, AuthError> write_claims_json(const ClaimsView& claims, char* out);

/// As write_claims_json, appending to `out`.
[[nodiscard]] std::expected<void, AuthError> append_claims_json(const ClaimsView& claims, std::string& out);

}  // namespace quorvane::auth::detail
