#pragma once

#include <string>
#include <string_view>

namespace quorvane::auth {

/// Appends the bytes of `text` to `out` if it is canonical padded base64
/// (RFC 4648 section 4), as legacy access tokens carry their claims; leaves
/// `out` as it was and returns false on any deviation.
[[nodiscard]] bool decode_base64(std::string_view text, std::string& out);

/// The same for canonical unpadded base64url (RFC 4648 section 5), as the
/// parts of a JWT are written.
[[nodiscard]] bool decode_base64url(std::string_view text, std::string& out);

/// Appends the unpadded base64url text of `bytes` to `out`: the one encoder
/// of the program, as the engine writes the parts of a JWT with it.
void encode_base64url(std::string_view bytes, std::string& out);

}  // namespace quorvane::auth
