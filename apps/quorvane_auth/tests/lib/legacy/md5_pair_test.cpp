#include "legacy/md5_pair.hpp"

#include <gtest/gtest.h>
#include <nettle/md5.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::auth::detail {
namespace {

// nettle is the reference the two-lane code must agree with, byte for byte.
Md5Digest nettle_md5(std::string_view message) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, message.size(), reinterpret_cast<const std::uint8_t*>(message.data()));
  Md5Digest digest;
  md5_digest(&context, digest.size(), digest.data());
  return digest;
}

// Bytes of every value, in an order that differs from lane to lane, and
// starting at an odd offset, so that no word load is aligned.
constexpr std::size_t kLongest = 300;
std::string sample_bytes(unsigned seed) {
  std::string bytes(kLongest + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + 7) & 0xFF);
  return bytes;
}

constexpr std::string_view kRfc1321Messages[] = {
    "",
    "a",
    "abc",
    "message digest",
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
};

TEST(Md5PairTest, MatchesPublishedVectorsOnBothLanes) {
  EXPECT_EQ(view(to_hex(md5_pair("abc", "message digest").first)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(view(to_hex(md5_pair("abc", "message digest").second)), "f96b697d7cb7938d525a2f31aaf161d0");
  for (const std::string_view first : kRfc1321Messages) {
    for (const std::string_view second : kRfc1321Messages) {
      SCOPED_TRACE(testing::Message() << '"' << first << "\" and \"" << second << '"');
      const auto [one, two] = md5_pair(first, second);
      EXPECT_EQ(one, nettle_md5(first));
      EXPECT_EQ(two, nettle_md5(second));
    }
  }
}

// Every pair of lengths from 0 to 300: one block or several, the padding in
// the last block or spilling into one of its own, the lanes ending together
// or either one going on alone.
TEST(Md5PairTest, AgreesWithNettleOnEveryPairOfLengthsUpTo300) {
  const std::string first_bytes = sample_bytes(1);
  const std::string second_bytes = sample_bytes(2);
  std::vector<Md5Digest> first_expected;
  std::vector<Md5Digest> second_expected;
  for (std::size_t size = 0; size <= kLongest; ++size) {
    first_expected.push_back(nettle_md5(std::string_view(first_bytes).substr(1, size)));
    second_expected.push_back(nettle_md5(std::string_view(second_bytes).substr(3, size)));
  }
  for (std::size_t first_size = 0; first_size <= kLongest; ++first_size) {
    for (std::size_t second_size = 0; second_size <= kLongest; ++second_size) {
      const auto [one, two] = md5_pair(std::string_view(first_bytes).substr(1, first_size),
                                       std::string_view(second_bytes).substr(3, second_size));
      // One failure report per pair, not a flood of them.
      if (one != first_expected[first_size] || two != second_expected[second_size])
        FAIL() << "lengths " << first_size << " and " << second_size;
    }
  }
}

TEST(Md5PairTest, OneLaneAgreesWithNettleOnEveryLengthUpTo300) {
  const std::string bytes = sample_bytes(3);
  for (std::size_t size = 0; size <= kLongest; ++size) {
    const std::string_view message = std::string_view(bytes).substr(1, size);
    ASSERT_EQ(md5_single(message), nettle_md5(message)) << "length " << size;
  }
  for (const std::string_view message : kRfc1321Messages) EXPECT_EQ(md5_single(message), nettle_md5(message));
}

}  // namespace
}  // namespace quorvane::auth::detail
