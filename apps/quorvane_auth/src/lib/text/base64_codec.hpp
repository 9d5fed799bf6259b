#pragma once

// The one base64 codec behind both alphabets: the padded standard one of the
// legacy tokens (base64.hpp) and the unpadded URL-safe one of standard tokens
// (base64url.hpp). Both decode only canonical text, so that a token has one
// spelling: characters of their own alphabet, zero in the bits that carry no
// data, "=" only where the padded alphabet puts it.
//
// Table code does the work everywhere; where the processor has SSSE3, vector
// kernels (W. Muła and D. Lemire, "Faster Base64 Encoding and Decoding Using
// AVX2 Instructions") take sixteen characters a step first. Tokens are a few
// hundred characters, long enough for the kernels to pay.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::auth::detail::base64_codec {

/// What tells the alphabets apart: the characters of the values 62 and 63,
/// and whether "=" pads the text to a multiple of four characters.
struct Alphabet {
  char c62;
  char c63;
  bool padded;
};
inline constexpr Alphabet kStandard{'+', '/', true};
inline constexpr Alphabet kUrl{'-', '_', false};

inline constexpr std::uint32_t kInvalid = 0xFF000000;

// The value of a character already moved to its place in a group of four
// (18, 12, 6 or 0 bits up), with the top byte set for characters outside the
// alphabet, so that a group is the OR of four look-ups.
constexpr std::array<std::uint32_t, 256> shifted_values(const std::array<std::uint8_t, 256>& values, unsigned shift) {
  std::array<std::uint32_t, 256> shifted{};
  for (std::size_t c = 0; c < 256; ++c) shifted[c] = values[c] == 0xFF ? kInvalid : std::uint32_t{values[c]} << shift;
  return shifted;
}

template <Alphabet A>
struct Tables {
  static constexpr std::array<char, 64> kChars = [] {
    std::array<char, 64> chars{};
    for (std::size_t i = 0; i < 26; ++i) {
      chars[i] = static_cast<char>('A' + i);
      chars[26 + i] = static_cast<char>('a' + i);
    }
    for (std::size_t i = 0; i < 10; ++i) chars[52 + i] = static_cast<char>('0' + i);
    chars[62] = A.c62;
    chars[63] = A.c63;
    return chars;
  }();

  // Both characters of every 12-bit value, so that three bytes take two
  // look-ups.
  static constexpr std::array<char, 2 * 4096> kPairs = [] {
    std::array<char, 2 * 4096> pairs{};
    for (std::size_t v = 0; v < 4096; ++v) {
      pairs[2 * v] = kChars[v >> 6];
      pairs[2 * v + 1] = kChars[v & 0x3F];
    }
    return pairs;
  }();

  // Value of each character, or 0xFF outside the alphabet ("=" included: the
  // decoder deals with padding before it looks values up).
  static constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(0xFF);
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kChars[i])] = i;
    return values;
  }();

  static constexpr auto kValues18 = shifted_values(kValues, 18);
  static constexpr auto kValues12 = shifted_values(kValues, 12);
  static constexpr auto kValues6 = shifted_values(kValues, 6);
  static constexpr auto kValues0 = shifted_values(kValues, 0);
};

inline std::uint32_t value(char c, const std::array<std::uint32_t, 256>& table) noexcept {
  return table[static_cast<unsigned char>(c)];
}

template <Alphabet A>
void encode_groups(const std::uint8_t*& src, std::size_t groups, char*& dst) noexcept {
  for (; groups > 0; --groups, src += 3, dst += 4) {
    const std::uint32_t group = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
    std::memcpy(dst, &Tables<A>::kPairs[2 * (group >> 12)], 2);
    std::memcpy(dst + 2, &Tables<A>::kPairs[2 * (group & 0xFFF)], 2);
  }
}

// Returns the OR of all groups, whose top byte is set if any character was
// outside the alphabet.
template <Alphabet A>
std::uint32_t decode_groups(const char*& src, std::size_t groups, std::uint8_t*& dst) noexcept {
  using T = Tables<A>;
  std::uint32_t seen = 0;
  for (; groups > 0; --groups, src += 4, dst += 3) {
    const std::uint32_t group = value(src[0], T::kValues18) | value(src[1], T::kValues12) | value(src[2], T::kValues6) |
                                value(src[3], T::kValues0);
    seen |= group;
    dst[0] = static_cast<std::uint8_t>(group >> 16);
    dst[1] = static_cast<std::uint8_t>(group >> 8);
    dst[2] = static_cast<std::uint8_t>(group);
  }
  return seen;
}

// The vector decoder's look-ups, indexed by a character's low or high nibble.
// Each high nibble has a class bit, shared by the high nibbles that allow the
// same low nibbles after them (one for those that allow none); each low
// nibble holds the bits of the classes it is not allowed in. A character is
// in the alphabet when its two look-ups share no bit. Its value is the
// character plus the roll of its high nibble, except that c63, whose roll its
// high nibble's other characters do not share, is steered to a nibble no
// character has.
struct NibbleTables {
  std::array<std::uint8_t, 16> lo{};
  std::array<std::uint8_t, 16> hi{};
  std::array<std::uint8_t, 16> roll{};   // added modulo 256
  std::uint8_t c63_step = 0;             // added to c63's high nibble to reach its roll
};

template <Alphabet A>
constexpr NibbleTables nibble_tables() {
  const auto& chars = Tables<A>::kChars;
  std::array<unsigned, 16> allowed{};  // per high nibble, a bit per low nibble that may follow
  for (const char c : chars) {
    const auto u = static_cast<unsigned char>(c);
    allowed[u >> 4] |= 1u << (u & 15);
  }
  NibbleTables t;
  unsigned next = 1;
  for (std::size_t hi = 0; hi < 16; ++hi) {
    if (allowed[hi] == 0) continue;
    for (std::size_t before = 0; before < hi && t.hi[hi] == 0; ++before)
      if (allowed[before] == allowed[hi]) t.hi[hi] = t.hi[before];
    if (t.hi[hi] == 0) {
      t.hi[hi] = static_cast<std::uint8_t>(next);
      next <<= 1;
    }
  }
  std::size_t spare = 16;
  for (std::size_t hi = 0; hi < 16; ++hi) {
    if (allowed[hi] != 0) continue;
    t.hi[hi] = static_cast<std::uint8_t>(next);
    if (spare == 16) spare = hi;
  }
  for (std::size_t lo = 0; lo < 16; ++lo)
    for (std::size_t hi = 0; hi < 16; ++hi)
      if ((allowed[hi] >> lo & 1) == 0) t.lo[lo] = static_cast<std::uint8_t>(t.lo[lo] | t.hi[hi]);
  const auto c63 = static_cast<unsigned char>(A.c63);
  // The nibble just below c63's, where free, saves the kernel a step: the
  // all-ones of a match is then the step itself.
  if ((c63 >> 4u) > 0 && allowed[(c63 >> 4u) - 1] == 0) spare = (c63 >> 4u) - 1;
  t.c63_step = static_cast<std::uint8_t>(spare - (c63 >> 4u));
  for (unsigned v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(chars[v]);
    t.roll[c == c63 ? spare : c >> 4u] = static_cast<std::uint8_t>(v - c);
  }
  return t;
}

// Checks the tables against the alphabet for all 256 byte values, as the
// kernel uses them: the high nibble alone picks the class, whatever follows.
template <Alphabet A>
constexpr bool nibble_tables_decode_the_alphabet() {
  constexpr NibbleTables t = nibble_tables<A>();
  for (unsigned c = 0; c < 256; ++c) {
    const std::uint8_t value = Tables<A>::kValues[c];
    const bool in = (t.lo[c & 15] & t.hi[c >> 4]) == 0;
    if (in != (value != 0xFF)) return false;
    if (!in) continue;
    // Wraps as the kernel's byte addition does.
    const unsigned index = ((c >> 4) + (c == static_cast<unsigned char>(A.c63) ? t.c63_step : 0u)) & 0xFF;
    if (index > 15 || static_cast<std::uint8_t>(c + t.roll[index]) != value) return false;
  }
  return true;
}
static_assert(nibble_tables_decode_the_alphabet<kStandard>());
static_assert(nibble_tables_decode_the_alphabet<kUrl>());

#if defined(__x86_64__)
#define QUORVANE_SSSE3 __attribute__((target("ssse3")))

// Asked during static initialisation, so the processor's features must be
// read first: nothing guarantees that libgcc has done it yet.
inline const bool kHasVectors = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

// Each kernel returns how many groups it handled and leaves the rest to the
// table code. Neither touches memory its caller has not given: the encoder
// reads 16 bytes a step (12 used) and runs while four whole groups remain
// and 16 bytes of input (`extra` is what follows the whole groups); the decoder reads 16 characters (four whole groups)
// and writes 16 bytes (12 of data), running while six whole groups remain, so the 4 bytes past the data land in the
// room of the groups still ahead, which
// *_decoded_capacity counts.
template <Alphabet A>
QUORVANE_SSSE3 std::size_t encode_ssse3(const std::uint8_t*& src, std::size_t groups, std::size_t extra,
                                        char*& dst) noexcept {
  std::size_t done = 0;
  for (; groups - done >= 4 && (groups - done) * 3 + extra >= 16; done += 4, src += 12, dst += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // Each 32-bit lane gets bytes 1, 0, 2, 1 of its group of three.
    in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00));
    const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
    const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003F03F0));
    const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(t1, t3);  // one 6-bit value per byte
    // Offset from value to character, chosen by the value's range: 0 for
    // 26-51, 1-10 for 52-61, 11 and 12 for 62 and 63, 13 for 0-25.
    __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    constexpr char k0 = '0' - 52;
    const __m128i offsets = _mm_setr_epi8('a' - 26, k0, k0, k0, k0, k0, k0, k0, k0, k0, k0,
                                          static_cast<char>(A.c62 - 62), static_cast<char>(A.c63 - 63), 'A', 0, 0);
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
  }
  return done;
}

// False when a character is outside the alphabet.
template <Alphabet A>
QUORVANE_SSSE3 bool decode_ssse3(const char*& src, std::size_t groups, std::uint8_t*& dst, std::size_t& done) noexcept {
  static constexpr NibbleTables kTables = nibble_tables<A>();
  const auto load = [](const std::array<std::uint8_t, 16>& table) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data()));
  };
  const __m128i lut_lo = load(kTables.lo);
  const __m128i lut_hi = load(kTables.hi);
  const __m128i lut_roll = load(kTables.roll);
  const __m128i c63 = _mm_set1_epi8(A.c63);
  const __m128i c63_step = _mm_set1_epi8(static_cast<char>(kTables.c63_step));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  done = 0;
  for (; groups - done >= 6; done += 4, src += 16, dst += 12) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, _mm_and_si128(in, nibble));
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF) return false;
    const __m128i is_c63 = _mm_cmpeq_epi8(in, c63);
    __m128i roll_index;
    if constexpr (kTables.c63_step == 0xFF) roll_index = _mm_add_epi8(hi_nibbles, is_c63);
    else roll_index = _mm_add_epi8(hi_nibbles, _mm_and_si128(is_c63, c63_step));
    in = _mm_add_epi8(in, _mm_shuffle_epi8(lut_roll, roll_index));
    // Join four 6-bit values into three bytes per lane, then close the gaps.
    const __m128i pairs = _mm_maddubs_epi16(in, _mm_set1_epi32(0x01400140));
    const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes =
        _mm_shuffle_epi8(lanes, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
  }
  return true;
}
#undef QUORVANE_SSSE3

// The same kernels over 32 characters a step where the processor has AVX2:
// each 128-bit half does what the SSSE3 kernel does. The encoder reads its
// 24 bytes as two loads of 16 (12 used of each) and runs while eight whole
// groups and 28 bytes of input remain; the decoder reads 32 characters, packs the two
// halves' 12 bytes together and writes 32 bytes (24 of data), running while
// eleven whole groups (33 bytes of room) remain. What is left goes on to the
// SSSE3 kernels and the table code.
#define QUORVANE_AVX2 __attribute__((target("avx2")))

inline const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

template <Alphabet A>
QUORVANE_AVX2 std::size_t encode_avx2(const std::uint8_t*& src, std::size_t groups, std::size_t extra,
                                      char*& dst) noexcept {
  const __m256i order = _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  constexpr char k0 = '0' - 52;
  const __m256i offsets = _mm256_broadcastsi128_si256(_mm_setr_epi8('a' - 26, k0, k0, k0, k0, k0, k0, k0, k0, k0, k0,
                                                                    static_cast<char>(A.c62 - 62),
                                                                    static_cast<char>(A.c63 - 63), 'A', 0, 0));
  std::size_t done = 0;
  for (; groups - done >= 8 && (groups - done) * 3 + extra >= 28; done += 8, src += 24, dst += 32) {
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12)), 1);
    in = _mm256_shuffle_epi8(in, order);
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(t1, t3);
    __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), indices));
  }
  return done;
}

// False when a character is outside the alphabet.
template <Alphabet A>
QUORVANE_AVX2 bool decode_avx2(const char*& src, std::size_t groups, std::uint8_t*& dst, std::size_t& done) noexcept {
  static constexpr NibbleTables kTables = nibble_tables<A>();
#define QUORVANE_BOTH_HALVES(table) \
  _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>((table).data())))
  const __m256i lut_lo = QUORVANE_BOTH_HALVES(kTables.lo);
  const __m256i lut_hi = QUORVANE_BOTH_HALVES(kTables.hi);
  const __m256i lut_roll = QUORVANE_BOTH_HALVES(kTables.roll);
#undef QUORVANE_BOTH_HALVES
  const __m256i c63 = _mm256_set1_epi8(A.c63);
  const __m256i c63_step = _mm256_set1_epi8(static_cast<char>(kTables.c63_step));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i pack_lanes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                              10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  done = 0;
  for (; groups - done >= 11; done += 8, src += 32, dst += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(in, nibble));
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return false;
    const __m256i is_c63 = _mm256_cmpeq_epi8(in, c63);
    __m256i roll_index;
    if constexpr (kTables.c63_step == 0xFF) roll_index = _mm256_add_epi8(hi_nibbles, is_c63);
    else roll_index = _mm256_add_epi8(hi_nibbles, _mm256_and_si256(is_c63, c63_step));
    in = _mm256_add_epi8(in, _mm256_shuffle_epi8(lut_roll, roll_index));
    const __m256i pairs = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
    const __m256i lanes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(lanes, pack_lanes), pack_halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
  }
  return true;
}
#undef QUORVANE_AVX2
#else
inline constexpr bool kHasVectors = false;
#endif

// The whole of encoding and decoding; `vectors` lets the SSSE3 kernels take
// what they can first, and the table code does the rest (all of it without).
template <Alphabet A>
char* encode(std::string_view bytes, char* dst, [[maybe_unused]] bool vectors) noexcept {
  const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t groups = bytes.size() / 3;
#if defined(__x86_64__)
  if (vectors) {
    if (kHasAvx2) groups -= encode_avx2<A>(src, groups, bytes.size() % 3, dst);
    groups -= encode_ssse3<A>(src, groups, bytes.size() % 3, dst);
  }
#endif
  encode_groups<A>(src, groups, dst);

  const std::size_t remaining = bytes.size() % 3;
  if (remaining == 0) return dst;
  const auto& chars = Tables<A>::kChars;
  const std::uint32_t group = std::uint32_t{src[0]} << 16 | (remaining == 2 ? std::uint32_t{src[1]} << 8 : 0);
  *dst++ = chars[group >> 18];
  *dst++ = chars[(group >> 12) & 0x3F];
  if (remaining == 2) *dst++ = chars[(group >> 6) & 0x3F];
  if constexpr (A.padded) {
    if (remaining == 1) *dst++ = '=';
    *dst++ = '=';
  }
  return dst;
}

template <Alphabet A>
std::optional<std::size_t> decode(std::string_view text, char* out, [[maybe_unused]] bool vectors) noexcept {
  using T = Tables<A>;
  std::size_t data_chars = text.size();  // the characters before any padding
  if constexpr (A.padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (!text.empty() && text.back() == '=') data_chars -= text[text.size() - 2] == '=' ? 2u : 1u;
  }
  std::size_t groups = data_chars / 4;
  const std::size_t tail = data_chars % 4;  // 0, or 2 or 3 characters of a last partial group
  if (tail == 1) return std::nullopt;

  auto* dst = reinterpret_cast<std::uint8_t*>(out);
  const char* src = text.data();
#if defined(__x86_64__)
  if (vectors) {
    std::size_t done = 0;
    if (kHasAvx2) {
      if (!decode_avx2<A>(src, groups, dst, done)) return std::nullopt;
      groups -= done;
    }
    if (!decode_ssse3<A>(src, groups, dst, done)) return std::nullopt;
    groups -= done;
  }
#endif
  std::uint32_t seen = decode_groups<A>(src, groups, dst);
  if (tail == 2) {
    const std::uint32_t group = value(src[0], T::kValues18) | value(src[1], T::kValues12);
    seen |= group | ((group & 0xF000) != 0 ? kInvalid : 0);  // low four bits carry no data
    *dst++ = static_cast<std::uint8_t>(group >> 16);
  } else if (tail == 3) {
    const std::uint32_t group = value(src[0], T::kValues18) | value(src[1], T::kValues12) | value(src[2], T::kValues6);
    seen |= group | ((group & 0x00C0) != 0 ? kInvalid : 0);  // low two bits carry no data
    *dst++ = static_cast<std::uint8_t>(group >> 16);
    *dst++ = static_cast<std::uint8_t>(group >> 8);
  }
  if (seen & kInvalid) return std::nullopt;
  return static_cast<std::size_t>(dst - reinterpret_cast<std::uint8_t*>(out));
}

// Appends the text of `bytes` to `out`.
template <Alphabet A, std::size_t (*EncodedSize)(std::size_t) noexcept>
void append(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + EncodedSize(bytes.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(encode<A>(bytes, data + start, kHasVectors) - data);
  });
}

// Appends the bytes of `text` to `out`, which is left as it was on failure.
template <Alphabet A, std::size_t (*DecodedCapacity)(std::size_t) noexcept>
bool decode_append(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + DecodedCapacity(text.size()));
  const auto size = decode<A>(text, out.data() + start, kHasVectors);
  out.resize(start + size.value_or(0));
  return size.has_value();
}

}  // namespace quorvane::auth::detail::base64_codec
