/*
 * Hashes one or two byte strings as a single message through Nettle and turns the sixteen digest
 * bytes into hexadecimal text. With SSE2 the text comes from one vector pass, otherwise from the
 * scalar routine, and both must give the same 32 characters.
 */
#include "legacy/digest.hpp"

#include <nettle/md5.h>

#include <cstring>

#include "text/hex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::auth::detail {

namespace {

const std::uint8_t* bytes(std::string_view text) noexcept { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

Md5Digest md5(std::string_view first, std::string_view second) noexcept {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, first.size(), bytes(first));
  // An empty second part adds nothing to the message, so skipping it leaves the digest of first
  // alone.
  if (!second.empty()) md5_update(&context, second.size(), bytes(second));
  Md5Digest digest;
  md5_digest(&context, digest.size(), digest.data());
  return digest;
}

Md5Hex to_hex_scalar(const Md5Digest& digest) noexcept {
  Md5Hex hex;
  write_hex(digest, hex.data());
  return hex;
}

Md5Hex to_hex(const Md5Digest& digest) noexcept {
#if defined(__SSE2__)
  // All sixteen bytes at once: split into nibbles, interleave them high
  // first, and map 0-9 to '0'-'9' and 10-15 to 'a'-'f'.
  Md5Hex hex;
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest.data()));
  const __m128i low_mask = _mm_set1_epi8(0x0F);
  // SSE2 has no shift for single bytes, so the mask also drops the bits that the 16-bit shift
  // brings in from the neighbouring byte.
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_mask);
  const __m128i low = _mm_and_si128(bytes, low_mask);
  const auto digits = [](__m128i nibbles) {
    const __m128i letters = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
    // Nibble 11 becomes 11 + 48 + 39 = 98, which is 'b'.
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')),
                        _mm_and_si128(letters, _mm_set1_epi8('a' - '0' - 10)));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex.data()), digits(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex.data() + 16), digits(_mm_unpackhi_epi8(high, low)));
  return hex;
#else
  return to_hex_scalar(digest);
#endif
}

}  // namespace quorvane::auth::detail
