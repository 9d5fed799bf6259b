#include "legacy/digest.hpp"
#include "core/constant_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::auth::detail {
namespace {

struct Md5Vector {
  std::string_view message;
  std::string_view hex;
};

// RFC 1321, appendix A.5.
constexpr Md5Vector kRfc1321Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(DigestTest, Md5MatchesPublishedVectors) {
  for (const auto& [message, hex] : kRfc1321Vectors) {
    SCOPED_TRACE(message);
    EXPECT_EQ(view(md5_hex(message)), hex);
  }
}

TEST(DigestTest, HexOfEveryByteInEveryPlaceMatchesTheScalarTwin) {
  for (const auto& [message, hex] : kRfc1321Vectors) {
    SCOPED_TRACE(message);
    EXPECT_EQ(view(to_hex_scalar(md5(message))), hex);
  }
  for (std::size_t at = 0; at < kMd5Size; ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      Md5Digest digest;
      for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0x5A + 37 * i);
      digest[at] = static_cast<std::uint8_t>(byte);
      const Md5Hex expected = to_hex_scalar(digest);
      constexpr char kDigits[] = "0123456789abcdef";
      ASSERT_EQ(expected[2 * at], kDigits[byte >> 4]);
      ASSERT_EQ(expected[2 * at + 1], kDigits[byte & 0x0F]);
      ASSERT_EQ(to_hex(digest), expected) << "byte " << byte << " at " << at;
    }
  }
}

TEST(DigestTest, Md5OfTwoPartsEqualsMd5OfTheirConcatenation) {
  const std::string key(32, '\xAB');
  const std::string json = R"({"sub":"u1"})";
  EXPECT_EQ(md5(key, json), md5(key + json));
  EXPECT_EQ(md5(key + json, ""), md5(key + json));
}

TEST(DigestTest, ConstantTimeComparisonFindsEveryDifference) {
  const std::string reference = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(equal_in_constant_time(reference, reference));
  EXPECT_TRUE(equal_in_constant_time("", ""));
  for (const std::size_t at : {std::size_t{0}, std::size_t{16}, reference.size() - 1}) {
    std::string changed = reference;
    changed[at] ^= 1;
    SCOPED_TRACE(at);
    EXPECT_FALSE(equal_in_constant_time(reference, changed));
  }
  EXPECT_FALSE(equal_in_constant_time(reference, reference.substr(1)));
  EXPECT_FALSE(equal_in_constant_time(reference, reference + "0"));
}

}  // namespace
}  // namespace quorvane::auth::detail
