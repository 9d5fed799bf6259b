#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::auth::detail {

/// Length of the padded base64 text of `size` bytes.
[[nodiscard]] constexpr std::size_t base64_encoded_size(std::size_t size) noexcept { return (size + 2) / 3 * 4; }

/// Writes the padded base64 text (RFC 4648 section 4 alphabet) of `bytes` to
/// `out`, which has base64_encoded_size(bytes.size()) bytes of room, and
/// returns the end of what it wrote.
char* base64_encode(std::string_view bytes, char* out) noexcept;

/// As base64_encode, appending to `out`.
void base64_append(std::string_view bytes, std::string& out);

/// Room that decoding `size` characters of base64 text may need.
[[nodiscard]] constexpr std::size_t base64_decoded_capacity(std::size_t size) noexcept { return size / 4 * 3; }

/// Decodes `text` into `out`, which has base64_decoded_capacity(text.size())
/// bytes of room, if `text` is canonical padded base64: length a multiple of
/// four, only the standard alphabet, "=" only as the last one or two
/// characters, and zero in the bits that carry no data. Returns the number of
/// bytes decoded, or nothing on any deviation.
[[nodiscard]] std::optional<std::size_t> base64_decode(std::string_view text, char* out) noexcept;

/// base64_encode and base64_decode without the SSSE3 kernels, whatever the
/// processor: the twins that the tests hold the kernels to.
char* base64_encode_scalar(std::string_view bytes, char* out) noexcept;
[[nodiscard]] std::optional<std::size_t> base64_decode_scalar(std::string_view text, char* out) noexcept;

/// As base64_decode, appending to `out`, which is left as it was on failure.
[[nodiscard]] bool base64_decode_append(std::string_view text, std::string& out);

}  // namespace quorvane::auth::detail
