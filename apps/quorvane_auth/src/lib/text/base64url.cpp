/*
 * Binds the shared codec templates to the unpadded URL-safe alphabet. The plain and appending
 * calls pass on what the processor supports, while the scalar twins pass false, so that the table
 * code does all the work.
 */
#include "text/base64url.hpp"

#include "text/base64_codec.hpp"

namespace quorvane::auth::detail {

using base64_codec::kHasVectors;
using base64_codec::kUrl;

char* base64url_encode(std::string_view bytes, char* dst) noexcept {
  return base64_codec::encode<kUrl>(bytes, dst, kHasVectors);
}

char* base64url_encode_scalar(std::string_view bytes, char* dst) noexcept {
  return base64_codec::encode<kUrl>(bytes, dst, false);
}

// The size function makes the room: 4 bytes take 6 characters, 4 for the whole group and 2 for the
// odd byte.
void base64url_append(std::string_view bytes, std::string& out) {
  base64_codec::append<kUrl, base64url_encoded_size>(bytes, out);
}

std::optional<std::size_t> base64url_decode(std::string_view text, char* out) noexcept {
  return base64_codec::decode<kUrl>(text, out, kHasVectors);
}

std::optional<std::size_t> base64url_decode_scalar(std::string_view text, char* out) noexcept {
  return base64_codec::decode<kUrl>(text, out, false);
}

bool base64url_decode_append(std::string_view text, std::string& out) {
  return base64_codec::decode_append<kUrl, base64url_decoded_capacity>(text, out);
}

}  // namespace quorvane::auth::detail
