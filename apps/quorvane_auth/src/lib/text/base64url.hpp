#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::auth::detail {

// The URL-safe alphabet of RFC 4648 section 5 without padding, as JWS and JWK
// use it. Only the canonical text of some bytes decodes: no "=", no length of
// 1 modulo 4, and zero in the bits the last character carries beyond the
// data, so that a token has exactly one spelling and a signature check covers
// every character.

/// Length of the unpadded base64url text of `bytes` bytes.
[[nodiscard]] constexpr std::size_t base64url_encoded_size(std::size_t bytes) noexcept {
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

/// Writes the base64url text of `bytes` to `out`, which has
/// base64url_encoded_size(bytes.size()) bytes of room, and returns the end of
/// what it wrote.
char* base64url_encode(std::string_view bytes, char* out) noexcept;

/// As base64url_encode, appending to `out`.
void base64url_append(std::string_view bytes, std::string& out);

/// Room that decoding `chars` characters of base64url text may need.
[[nodiscard]] constexpr std::size_t base64url_decoded_capacity(std::size_t chars) noexcept {
  return chars / 4 * 3 + chars % 4 * 3 / 4;
}

/// Decodes `text` into `out`, which has base64url_decoded_capacity(text.size())
/// bytes of room, if `text` is canonical unpadded base64url. Returns the
/// number of bytes decoded, or nothing on any deviation (what was written to
/// `out` is then meaningless).
[[nodiscard]] std::optional<std::size_t> base64url_decode(std::string_view text, char* out) noexcept;

/// base64url_encode and base64url_decode without the SSSE3 kernels, whatever
/// the processor: the twins that the tests hold the kernels to.
char* base64url_encode_scalar(std::string_view bytes, char* out) noexcept;
[[nodiscard]] std::optional<std::size_t> base64url_decode_scalar(std::string_view text, char* out) noexcept;

/// As base64url_decode, appending to `out`, which is left as it was on failure.
[[nodiscard]] bool base64url_decode_append(std::string_view text, std::string& out);

}  // namespace quorvane::auth::detail
