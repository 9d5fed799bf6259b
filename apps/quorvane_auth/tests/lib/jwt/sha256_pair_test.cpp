#include "jwt/sha256_pair.hpp"

#include <gtest/gtest.h>
#include <nettle/hmac.h>
#include <nettle/sha2.h>

#include <string>

#include "jwt/jws_signature.hpp"

namespace quorvane::auth::detail {
namespace {

std::string bytes(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
  return text;
}

const std::uint8_t* as_bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// nettle's state after `prefix` (whole blocks), and its digest of prefix and rest.
struct Reference {
  Sha256Midstate state;
  Sha256Digest digest;
};

Reference reference(std::string_view prefix, std::string_view rest) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, prefix.size(), as_bytes(prefix));
  Reference result;
  std::copy(std::begin(context.state), std::end(context.state), result.state.words.begin());
  result.state.blocks = context.count;
  sha256_update(&context, rest.size(), as_bytes(rest));
  sha256_digest(&context, result.digest.size(), result.digest.data());
  return result;
}

// Every length from 0 to 300 on each lane, against partners of every
// length around the block and padding boundaries, after 0, 1 and 2 blocks
// already hashed: the same digests as nettle's.
TEST(Sha256PairTest, GivesNettlesDigestsForEveryLengthOnEitherLane) {
  if (!sha256_pair_available()) GTEST_SKIP() << "this processor has no SHA instructions";
  for (const std::size_t prefix_blocks : {0u, 1u, 2u}) {
    const std::string prefix = bytes(64 * prefix_blocks, 1);
    for (std::size_t size = 0; size <= 300; ++size) {
      for (const std::size_t partner :
           {std::size_t{0}, std::size_t{55}, std::size_t{56}, std::size_t{63}, std::size_t{64}, std::size_t{119},
            std::size_t{120}, std::size_t{300}, 3 * size % 301}) {
        const std::string first = bytes(size, 2);
        const std::string second = bytes(partner, 3);
        const Reference one = reference(prefix, first);
        const Reference two = reference(bytes(64, 4), second);  // another midstate on the other lane
        const auto [first_digest, second_digest] = sha256_finish_pair(one.state, first, two.state, second);
        ASSERT_EQ(first_digest, one.digest) << size << " after " << prefix_blocks << " blocks, with " << partner;
        ASSERT_EQ(second_digest, two.digest) << partner << ", with " << size;
        const auto [swapped_first, swapped_second] = sha256_finish_pair(two.state, second, one.state, first);
        ASSERT_EQ(swapped_first, two.digest);
        ASSERT_EQ(swapped_second, one.digest);
      }
    }
  }
}

// FIPS 180-4's "abc", from the initial words.
TEST(Sha256PairTest, HashesAbc) {
  if (!sha256_pair_available()) GTEST_SKIP() << "this processor has no SHA instructions";
  const auto [digest, empty] = sha256_finish_pair({kSha256Initial, 0}, "abc", {kSha256Initial, 0}, "");
  const Sha256Digest expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(digest, expected);
  EXPECT_EQ(empty, reference("", "").digest);
}

// nettle's HMAC of `message` under `key`.
HmacSha256Tag nettle_hmac(std::string_view key, std::string_view message) {
  hmac_sha256_ctx context;
  hmac_sha256_set_key(&context, key.size(), as_bytes(key));
  hmac_sha256_update(&context, message.size(), as_bytes(message));
  HmacSha256Tag tag;
  hmac_sha256_digest(&context, tag.size(), tag.data());
  return tag;
}

// One MAC and two at once are nettle's, with keys that have taken a prefix
// too, on this processor and whatever it has.
TEST(Sha256PairTest, MacsAreNettlesMacs) {
  const std::string secret = bytes(48, 5);
  const HmacSha256Key plain({as_bytes(secret), secret.size()});
  const HmacSha256Key derived(std::span<const std::uint8_t>(as_bytes(secret), 32));
  const std::string header = bytes(77, 6);
  const HmacSha256Key after = plain.after(header);
  for (std::size_t size = 0; size <= 300; size += 7) {
    const std::string message = header + bytes(size, 7);
    const std::string other = bytes(size * 2 % 301, 8);
    const auto [first, second] = HmacSha256Key::mac_pair(
        after, std::string_view(message).substr(hmac_whole_blocks(header.size())), derived, other);
    const std::string_view derived_key = std::string_view(secret).substr(0, 32);
    EXPECT_EQ(first, nettle_hmac(secret, message)) << size;
    EXPECT_EQ(second, nettle_hmac(derived_key, other)) << size;
    EXPECT_EQ(plain.mac(message), nettle_hmac(secret, message)) << size;
    EXPECT_EQ(after.mac(std::string_view(message).substr(hmac_whole_blocks(header.size()))),
              nettle_hmac(secret, message))
        << size;
    EXPECT_EQ(derived.mac(other), nettle_hmac(derived_key, other)) << size;
  }
}

}  // namespace
}  // namespace quorvane::auth::detail
