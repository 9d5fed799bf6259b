#include "legacy/md5_pair.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/padded_blocks.hpp"

namespace quorvane::auth::detail {

namespace {

using Word = std::uint32_t;

// RFC 1321, section 3.4: the additive constant, the message word and the
// rotation of each of the 64 steps.
constexpr std::array<Word, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr std::size_t message_word(std::size_t step) {
  const std::size_t i = step % 16;
  switch (step / 16) {
    case 0: return i;
    case 1: return (5 * i + 1) % 16;
    case 2: return (3 * i + 5) % 16;
    default: return (7 * i) % 16;
  }
}

constexpr int rotation(std::size_t step) {
  constexpr int kRotations[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  return kRotations[step / 16][step % 4];
}

constexpr std::array<Word, 4> kInitialState = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

Word load_word(const unsigned char* bytes) noexcept {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// The four chaining words of each lane.
template <std::size_t Lanes>
using State = std::array<std::array<Word, Lanes>, 4>;

// One step on every lane. The four roles a, b, c, d turn through the four
// words from step to step, so each step names its target by the step number.
//
// Only `b` is new in each step (the previous step wrote it), so the order of
// the additions keeps everything that does not depend on it off the chain:
// the constant and the message word join `a` first, and in the second round
// the part of G that ignores `b` is added before the part that uses it.
template <std::size_t Step, std::size_t Lanes>
[[gnu::always_inline]] inline void step(State<Lanes>& v,
                                        const std::array<const unsigned char*, Lanes>& blocks) noexcept {
  constexpr std::size_t kA = (4 - Step % 4) % 4;
  constexpr std::size_t kB = (kA + 1) % 4;
  constexpr std::size_t kC = (kA + 2) % 4;
  constexpr std::size_t kD = (kA + 3) % 4;
  for (std::size_t lane = 0; lane < Lanes; ++lane) {
    const Word b = v[kB][lane];
    const Word c = v[kC][lane];
    const Word d = v[kD][lane];
    Word sum = v[kA][lane] + (kSine[Step] + load_word(blocks[lane] + 4 * message_word(Step)));
    if constexpr (Step < 16) {
      sum += d ^ (b & (c ^ d));
    } else if constexpr (Step < 32) {
      sum += c & ~d;
      sum += b & d;
    } else if constexpr (Step < 48) {
      sum += b ^ (c ^ d);
    } else {
      sum += c ^ (b | ~d);
    }
    v[kA][lane] = b + std::rotl(sum, rotation(Step));
  }
}

template <std::size_t Lanes, std::size_t... Steps>
[[gnu::always_inline]] inline void all_steps(State<Lanes>& v, const std::array<const unsigned char*, Lanes>& blocks,
                                             std::index_sequence<Steps...>) noexcept {
  (step<Steps>(v, blocks), ...);
}

// The digests are long runs of straight code on which the processor's
// front end keeps the chain of steps fed. Where the linker happens to place
// them within a 64-byte line moved a whole cycle's time by a quarter (0.87
// against 1.10 us per cycle, the same code in two programs), so each starts
// on a line of its own, and runs alike in every program.
#define QUORVANE_DIGEST_CODE [[gnu::aligned(64)]]

// Folds one 64-byte block into each lane's chaining words.
template <std::size_t Lanes>
QUORVANE_DIGEST_CODE void compress(std::array<std::array<Word, 4>, Lanes>& chaining,
                                   const std::array<const unsigned char*, Lanes>& blocks) noexcept {
  State<Lanes> v;
  for (std::size_t lane = 0; lane < Lanes; ++lane)
    for (std::size_t word = 0; word < 4; ++word) v[word][lane] = chaining[lane][word];
  all_steps(v, blocks, std::make_index_sequence<64>{});
  for (std::size_t lane = 0; lane < Lanes; ++lane)
    for (std::size_t word = 0; word < 4; ++word) chaining[lane][word] += v[word][lane];
}

using PaddedMessage = PaddedBlocks<std::endian::little>;

Md5Digest digest_of(const std::array<Word, 4>& chaining) noexcept {
  Md5Digest digest;
  for (std::size_t word = 0; word < 4; ++word)
    for (std::size_t byte = 0; byte < 4; ++byte)
      digest[4 * word + byte] = static_cast<std::uint8_t>(chaining[word] >> (8 * byte));
  return digest;
}

}  // namespace

QUORVANE_DIGEST_CODE std::pair<Md5Digest, Md5Digest> md5_pair(std::string_view first,
                                                              std::string_view second) noexcept {
  const PaddedMessage one(first);
  const PaddedMessage two(second);
  std::array<std::array<Word, 4>, 2> pair = {kInitialState, kInitialState};
  const std::size_t common = std::min(one.blocks(), two.blocks());
  for (std::size_t i = 0; i < common; ++i) compress<2>(pair, {one.block(i), two.block(i)});

  // The longer message goes on alone.
  const PaddedMessage& longer = one.blocks() > common ? one : two;
  std::array<std::array<Word, 4>, 1> lone = {pair[&longer == &one ? 0 : 1]};
  for (std::size_t i = common; i < longer.blocks(); ++i) compress<1>(lone, {longer.block(i)});
  pair[&longer == &one ? 0 : 1] = lone[0];
  return {digest_of(pair[0]), digest_of(pair[1])};
}

QUORVANE_DIGEST_CODE Md5Digest md5_single(std::string_view message) noexcept {
  const PaddedMessage padded(message);
  std::array<std::array<Word, 4>, 1> lane = {kInitialState};
  for (std::size_t i = 0; i < padded.blocks(); ++i) compress<1>(lane, {padded.block(i)});
  return digest_of(lane[0]);
}

}  // namespace quorvane::auth::detail
