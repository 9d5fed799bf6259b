/*
 * Finishes two SHA-256 hashes in step, starting from saved midstates. The rest of each message is
 * padded, the chaining words are repacked into the register order the SHA instructions take, and
 * blocks are compressed on two lanes for as long as both messages have them; the longer message
 * then finishes on one lane, and both states are unpacked into big-endian digests. The only state
 * kept between calls is the cached processor check. Callers consult that check first, since the
 * hashing entry point does not repeat it.
 */
#include "jwt/sha256_pair.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "core/padded_blocks.hpp"
#include "quorvane_auth/secret.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quorvane::auth::detail {

namespace {

using PaddedRest = PaddedBlocks<std::endian::big>;

Sha256Digest digest_of(const Sha256Words& words) noexcept {
  Sha256Digest digest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint32_t word = words[i];
    // SHA-256 digests are big-endian: the word 0x6a09e667 must come out as the bytes 6a 09 e6 67,
    // so a little-endian machine swaps before copying.
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    std::memcpy(digest.data() + 4 * i, &word, 4);
  }
  return digest;
}

#if defined(__x86_64__)
// Enables the instructions per function, so the rest of the file needs no special build flags.
// Helpers carry it too, as they use the same intrinsics and are meant to inline into the others.
#define QUORVANE_SHA __attribute__((target("sha,sse4.1,ssse3")))

// The alignment is required by the aligned load in compress, which reads four constants at offset
// 16 * step bytes.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The chaining words as the SHA instructions hold them: A, B, E, F in one
// register and C, D, G, H in the other.
struct Lane {
  // Named from the highest 32 bits down: A is on top and F at the bottom.
  __m128i abef;
  __m128i cdgh;
};

// From low to high, the shuffles give B A D C and H G F E; joining their halves gives F E B A and
// H G D C.
QUORVANE_SHA inline Lane load_lane(const Sha256Words& words) noexcept {
  const __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&words[0])), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&words[4])), 0x1B);
  return {_mm_alignr_epi8(abcd, efgh, 8), _mm_blend_epi16(efgh, abcd, 0xF0)};
}

// The inverse of load_lane: the shuffles give A B E F and G H C D, whose halves join into A B C D
// and E F G H.
QUORVANE_SHA inline void store_lane(const Lane& lane, Sha256Words& words) noexcept {
  const __m128i feba = _mm_shuffle_epi32(lane.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(lane.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&words[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&words[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// One block on each lane: 16 steps of four rounds, the message schedule
// four words at a time in a ring of four registers per lane.
template <std::size_t Lanes>
QUORVANE_SHA void compress(std::array<Lane, Lanes>& lanes,
                           const std::array<const unsigned char*, Lanes>& blocks) noexcept {
  // Reverses the bytes within each 32-bit word, as message words are big-endian: 01 02 03 04 is
  // read as 0x01020304.
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  std::array<Lane, Lanes> saved = lanes;
  __m128i schedule[Lanes][4];
#pragma GCC unroll 16
  for (std::size_t step = 0; step < 16; ++step) {
    const __m128i constants = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * step]));
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      auto& w = schedule[lane];
      if (step < 4) {
        w[step] =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[lane] + 16 * step)), byte_order);
      } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at once.
        const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w[step % 4], w[(step + 1) % 4]),
                                              _mm_alignr_epi8(w[(step + 3) % 4], w[(step + 2) % 4], 4));
        // The slot overwritten holds the oldest four words, no longer needed afterwards. At step
        // 4, w[0] goes from W[0..3] to W[16..19], using W[9..12] from the alignr and W[14..15]
        // from w[3].
        w[step % 4] = _mm_sha256msg2_epu32(partial, w[(step + 3) % 4]);
      }
      __m128i message = _mm_add_epi32(w[step % 4], constants);
      // Two rounds use the low two words of message and return the new ABEF; the old ABEF serves
      // as the new CDGH. The registers thus trade roles here, and the second call trades them
      // back.
      lanes[lane].cdgh = _mm_sha256rnds2_epu32(lanes[lane].cdgh, lanes[lane].abef, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      lanes[lane].abef = _mm_sha256rnds2_epu32(lanes[lane].abef, lanes[lane].cdgh, message);
    }
  }
  // SHA-256 adds the state from before the block to the result of its rounds, hence the copy in
  // saved.
  for (std::size_t lane = 0; lane < Lanes; ++lane) {
    lanes[lane].abef = _mm_add_epi32(lanes[lane].abef, saved[lane].abef);
    lanes[lane].cdgh = _mm_add_epi32(lanes[lane].cdgh, saved[lane].cdgh);
  }
}

QUORVANE_SHA std::pair<Sha256Digest, Sha256Digest> finish_pair(const Sha256Midstate& first_state,
                                                               std::string_view first,
                                                               const Sha256Midstate& second_state,
                                                               std::string_view second) noexcept {
  // The length in the padding counts the whole message, so the blocks already hashed are passed
  // along with the rest.
  const PaddedRest one(first, first_state.blocks);
  const PaddedRest two(second, second_state.blocks);
  std::array<Lane, 2> pair = {load_lane(first_state.words), load_lane(second_state.words)};
  const std::size_t common = std::min(one.blocks(), two.blocks());
  for (std::size_t i = 0; i < common; ++i) compress<2>(pair, {one.block(i), two.block(i)});

  // The longer message goes on alone.
  const bool first_longer = one.blocks() > common;
  // With two blocks in first and one in second, common is 1 and lane 0 alone takes block 1. With
  // equal counts this picks two, the loop does not run, and lane 1 is copied back unchanged.
  const PaddedRest& longer = first_longer ? one : two;
  std::array<Lane, 1> lone = {pair[first_longer ? 0 : 1]};
  for (std::size_t i = common; i < longer.blocks(); ++i) compress<1>(lone, {longer.block(i)});
  pair[first_longer ? 0 : 1] = lone[0];

  Sha256Words words;
  store_lane(pair[0], words);
  const Sha256Digest first_digest = digest_of(words);
  store_lane(pair[1], words);
  const Sha256Digest second_digest = digest_of(words);
  // The chaining words of a MAC's inner or outer hash are as good as its key.
  wipe(words.data(), sizeof words);
  wipe(pair.data(), sizeof pair);
  // lone is a second copy of one lane's chaining words, so it needs its own wipe.
  wipe(lone.data(), sizeof lone);
  return {first_digest, second_digest};
}
#undef QUORVANE_SHA
#endif

}  // namespace

bool sha256_pair_available() noexcept {
#if defined(__x86_64__)
  // Computed on the first call and reused after that; initialization of a local static is
  // thread-safe.
  static const bool available = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // SSE4.1 and SSSE3 are reported in ECX of CPUID leaf 1, SHA in EBX of leaf 7, subleaf 0. A
    // leaf the processor does not offer counts as unavailable.
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_SSE4_1) == 0 || (c & bit_SSSE3) == 0) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_SHA) != 0;
  }();
  return available;
#else
  return false;
#endif
}

std::pair<Sha256Digest, Sha256Digest> sha256_finish_pair(const Sha256Midstate& first_state, std::string_view first,
                                                         const Sha256Midstate& second_state,
                                                         std::string_view second) noexcept {
#if defined(__x86_64__)
  return finish_pair(first_state, first, second_state, second);
#else
  (void)first_state, (void)first, (void)second_state, (void)second;
  // There is no portable fallback: a call made despite a false sha256_pair_available stops the
  // program instead of returning a made-up digest.
  __builtin_trap();
#endif
}

}  // namespace quorvane::auth::detail
