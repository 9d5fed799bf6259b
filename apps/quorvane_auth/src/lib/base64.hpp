#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::auth::detail {

/// Length of the padded base64 text of `size` bytes.
[[nodiscard]] constexpr std::size_t base64_encoded_size(std::size_t size) noexcept {
  return (size + 2) / 3 * 4;
}

/// Appends the padded base64 text (RFC 4648 section 4 alphabet) of `bytes`.
void base64_append(std::string_view bytes, std::string& out);

/// Appends the bytes that `text` encodes, if `text` is canonical padded
/// base64: length a multiple of four, only the standard alphabet, "=" only as
/// the last one or two characters, and zero in the bits that carry no data.
/// Returns false, leaving `out` as it was, on any deviation.
[[nodiscard]] bool base64_decode_append(std::string_view text, std::string& out);

}  // namespace quorvane::auth::detail
