/*
 * Binds the shared codec templates to the standard alphabet. The last argument of encode and
 * decode chooses whether vector code may run, so the scalar variants differ from the ordinary ones
 * only there.
 */
#include "text/base64.hpp"

#include "text/base64_codec.hpp"

namespace quorvane::auth::detail {

using base64_codec::kHasVectors;
using base64_codec::kStandard;

char* base64_encode(std::string_view bytes, char* dst) noexcept {
  return base64_codec::encode<kStandard>(bytes, dst, kHasVectors);
}

char* base64_encode_scalar(std::string_view bytes, char* dst) noexcept {
  return base64_codec::encode<kStandard>(bytes, dst, false);
}

void base64_append(std::string_view bytes, std::string& out) {
  base64_codec::append<kStandard, base64_encoded_size>(bytes, out);
}

std::optional<std::size_t> base64_decode(std::string_view text, char* out) noexcept {
  return base64_codec::decode<kStandard>(text, out, kHasVectors);
}

std::optional<std::size_t> base64_decode_scalar(std::string_view text, char* out) noexcept {
  return base64_codec::decode<kStandard>(text, out, false);
}

bool base64_decode_append(std::string_view text, std::string& out) {
  // The capacity is an upper bound: 8 characters reserve 6 bytes, though two padding characters
  // leave only 4.
  return base64_codec::decode_append<kStandard, base64_decoded_capacity>(text, out);
}

}  // namespace quorvane::auth::detail
