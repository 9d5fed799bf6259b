#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace quorvane::auth::detail {
namespace {

struct Base64Vector {
  std::string_view plain;
  std::string_view encoded;
};

// RFC 4648, section 10.
constexpr Base64Vector kRfc4648Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

std::string encode(std::string_view bytes) {
  std::string out;
  base64_append(bytes, out);
  return out;
}

TEST(Base64Test, EncodesAndDecodesPublishedVectors) {
  for (const auto& [plain, encoded] : kRfc4648Vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(encode(plain), encoded);
    EXPECT_EQ(base64_encoded_size(plain.size()), encoded.size());
    std::string decoded = "prefix";
    ASSERT_TRUE(base64_decode_append(encoded, decoded));
    EXPECT_EQ(decoded, "prefix" + std::string(plain));
  }
}

TEST(Base64Test, RoundTripsEveryByteAtEveryLength) {
  std::mt19937 generator(7);
  for (std::size_t length = 0; length <= 200; ++length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    std::string decoded;
    ASSERT_TRUE(base64_decode_append(encode(bytes), decoded)) << length;
    EXPECT_EQ(decoded, bytes);
  }
  std::string all_bytes;
  for (int byte = 0; byte < 256; ++byte) all_bytes.push_back(static_cast<char>(byte));
  std::string decoded;
  ASSERT_TRUE(base64_decode_append(encode(all_bytes), decoded));
  EXPECT_EQ(decoded, all_bytes);
}

TEST(Base64Test, DecodeRejectsAnythingButCanonicalPaddedText) {
  constexpr std::string_view kMalformed[] = {
      "Zg",        // padding missing
      "Zg=",       // length not a multiple of four
      "Z===",      // three padding characters
      "====",      // nothing but padding
      "Zg==Zg==",  // padding inside the text
      "Z=g=",      // "=" before a digit
      "Zh==",      // bits that carry no data are not zero
      "Zm9=",      // likewise, with one padding character
      "Zm-v",      // URL-safe alphabet
      "Zm_v",
      "Zm9v\n",    // line break
      "Zm 9v",     // space
      "Zm9!",      // outside the alphabet
      "Zm9\xC3\xA9",  // non-ASCII byte
  };
  for (const std::string_view text : kMalformed) {
    SCOPED_TRACE(text);
    std::string out = "untouched";
    EXPECT_FALSE(base64_decode_append(text, out));
    EXPECT_EQ(out, "untouched");
  }
}

}  // namespace
}  // namespace quorvane::auth::detail
