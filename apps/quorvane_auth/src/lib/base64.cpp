#include "base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace quorvane::auth::detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both characters of every 12-bit value, so that three bytes take two
// look-ups.
constexpr auto kPairs = [] {
  std::array<char, 2 * 4096> pairs{};
  for (std::size_t v = 0; v < 4096; ++v) {
    pairs[2 * v] = kAlphabet[v >> 6];
    pairs[2 * v + 1] = kAlphabet[v & 0x3F];
  }
  return pairs;
}();

// Value of each character, or 0xFF outside the alphabet ("=" included: the
// decoder deals with padding before it looks values up).
constexpr auto kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xFF);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}();

constexpr std::uint32_t kInvalid = 0xFF000000;

// The value of a character already moved to its place in a group of four
// (18, 12, 6 or 0 bits up), with the top byte set for characters outside the
// alphabet, so that a group is the OR of four look-ups.
constexpr auto shifted_values(unsigned shift) {
  std::array<std::uint32_t, 256> values{};
  for (std::size_t c = 0; c < 256; ++c)
    values[c] = kValues[c] == 0xFF ? kInvalid : std::uint32_t{kValues[c]} << shift;
  return values;
}
constexpr auto kValues18 = shifted_values(18);
constexpr auto kValues12 = shifted_values(12);
constexpr auto kValues6 = shifted_values(6);
constexpr auto kValues0 = shifted_values(0);

std::uint32_t value(char c, const std::array<std::uint32_t, 256>& table) noexcept {
  return table[static_cast<unsigned char>(c)];
}

void encode_groups(const std::uint8_t*& src, std::size_t groups, char*& dst) noexcept {
  for (; groups > 0; --groups, src += 3, dst += 4) {
    const std::uint32_t group = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
    std::memcpy(dst, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(dst + 2, &kPairs[2 * (group & 0xFFF)], 2);
  }
}

// Returns the OR of all groups, whose top byte is set if any character was
// outside the alphabet.
std::uint32_t decode_groups(const char*& src, std::size_t groups, std::uint8_t*& dst) noexcept {
  std::uint32_t seen = 0;
  for (; groups > 0; --groups, src += 4, dst += 3) {
    const std::uint32_t group = value(src[0], kValues18) | value(src[1], kValues12) |
                                value(src[2], kValues6) | value(src[3], kValues0);
    seen |= group;
    dst[0] = static_cast<std::uint8_t>(group >> 16);
    dst[1] = static_cast<std::uint8_t>(group >> 8);
    dst[2] = static_cast<std::uint8_t>(group);
  }
  return seen;
}

#if defined(__x86_64__)
// Sixteen characters at a time with SSSE3 byte shuffles (W. Muła and D.
// Lemire, "Faster Base64 Encoding and Decoding Using AVX2 Instructions"),
// where the processor has them. Each returns how many groups it handled and
// leaves the rest to the table code above.
#define QUORVANE_SSSE3 __attribute__((target("ssse3")))

// Asked during static initialisation, so the processor's features must be
// read first: nothing guarantees that libgcc has done it yet.
const bool kHasSsse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

// Reads 16 bytes per step (12 used), so it needs four bytes past the groups.
QUORVANE_SSSE3 std::size_t encode_ssse3(const std::uint8_t*& src, std::size_t groups, char*& dst) noexcept {
  std::size_t done = 0;
  for (; groups - done >= 6; done += 4, src += 12, dst += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // Each 32-bit lane gets bytes 1, 0, 2, 1 of its group of three.
    in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00));
    const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
    const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003F03F0));
    const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(t1, t3);  // one 6-bit value per byte
    // Offset from value to character, chosen by the value's range.
    __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                          '/' - 63, 'A', 0, 0);
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
  }
  return done;
}

// Writes 16 bytes per step (12 used), so it needs four bytes of room past the
// groups; false when a character is outside the alphabet.
QUORVANE_SSSE3 bool decode_ssse3(const char*& src, std::size_t groups, std::uint8_t*& dst,
                                 std::size_t& done) noexcept {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i mask_2f = _mm_set1_epi8(0x2F);
  done = 0;
  for (; groups - done >= 6; done += 4, src += 16, dst += 12) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // A character is in the alphabet when the classes of its low and high
    // nibble share no bit.
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(in, 4), mask_2f);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, _mm_and_si128(in, mask_2f));
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF)
      return false;
    const __m128i eq_2f = _mm_cmpeq_epi8(in, mask_2f);
    in = _mm_add_epi8(in, _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_nibbles)));
    // Join four 6-bit values into three bytes per lane, then close the gaps.
    const __m128i pairs = _mm_maddubs_epi16(in, _mm_set1_epi32(0x01400140));
    const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes =
        _mm_shuffle_epi8(lanes, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
  }
  return true;
}
#endif

#if defined(__x86_64__)
const bool kHasVectors = kHasSsse3;
#else
constexpr bool kHasVectors = false;
#endif

// The whole of encoding and decoding; `vectors` lets the SSSE3 kernels take
// what they can first, and the table code does the rest (all of it without).
char* encode(std::string_view bytes, char* dst, [[maybe_unused]] bool vectors) noexcept {
  const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t groups = bytes.size() / 3;
#if defined(__x86_64__)
  if (vectors) groups -= encode_ssse3(src, groups, dst);
#endif
  encode_groups(src, groups, dst);

  const std::size_t remaining = bytes.size() % 3;
  if (remaining == 0) return dst;
  const std::uint32_t group = std::uint32_t{src[0]} << 16 | (remaining == 2 ? std::uint32_t{src[1]} << 8 : 0);
  dst[0] = kAlphabet[group >> 18];
  dst[1] = kAlphabet[(group >> 12) & 0x3F];
  dst[2] = remaining == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
  dst[3] = '=';
  return dst + 4;
}

std::optional<std::size_t> decode(std::string_view text, char* out, [[maybe_unused]] bool vectors) noexcept {
  if (text.empty()) return 0;
  if (text.size() % 4 != 0) return std::nullopt;

  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t groups = (text.size() - padding) / 4;
  const std::size_t tail = (text.size() - padding) % 4;  // 0, or 2 or 3 before padding

  auto* dst = reinterpret_cast<std::uint8_t*>(out);
  const char* src = text.data();
#if defined(__x86_64__)
  if (vectors) {
    std::size_t done = 0;
    if (!decode_ssse3(src, groups, dst, done)) return std::nullopt;
    groups -= done;
  }
#endif
  std::uint32_t seen = decode_groups(src, groups, dst);
  if (tail == 2) {
    const std::uint32_t a = value(src[0], kValues18), b = value(src[1], kValues12);
    seen |= a | b | ((b & 0xF000) != 0 ? kInvalid : 0);  // low four bits carry no data
    *dst++ = static_cast<std::uint8_t>((a | b) >> 16);
  } else if (tail == 3) {
    const std::uint32_t a = value(src[0], kValues18), b = value(src[1], kValues12),
                        c = value(src[2], kValues6);
    seen |= a | b | c | ((c & 0x00C0) != 0 ? kInvalid : 0);  // low two bits carry no data
    *dst++ = static_cast<std::uint8_t>((a | b | c) >> 16);
    *dst++ = static_cast<std::uint8_t>((a | b | c) >> 8);
  }
  if (seen & kInvalid) return std::nullopt;
  return static_cast<std::size_t>(dst - reinterpret_cast<std::uint8_t*>(out));
}

}  // namespace

char* base64_encode(std::string_view bytes, char* dst) noexcept { return encode(bytes, dst, kHasVectors); }

char* base64_encode_scalar(std::string_view bytes, char* dst) noexcept { return encode(bytes, dst, false); }

void base64_append(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + base64_encoded_size(bytes.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(base64_encode(bytes, data + start) - data);
  });
}

std::optional<std::size_t> base64_decode(std::string_view text, char* out) noexcept {
  return decode(text, out, kHasVectors);
}

std::optional<std::size_t> base64_decode_scalar(std::string_view text, char* out) noexcept {
  return decode(text, out, false);
}

bool base64_decode_append(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + base64_decoded_capacity(text.size()));
  const auto size = base64_decode(text, out.data() + start);
  out.resize(start + size.value_or(0));
  return size.has_value();
}

}  // namespace quorvane::auth::detail
