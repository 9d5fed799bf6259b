#include "text/base64url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "quorvane_auth/codec.hpp"

namespace quorvane::auth::detail {
namespace {

std::string encode(std::string_view bytes) {
  std::string out;
  base64url_append(bytes, out);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  if (!base64url_decode_append(text, out)) return std::nullopt;
  return out;
}

TEST(Base64UrlTest, EncodesAndDecodesPublishedVectors) {
  struct Vector {
    std::string_view plain;
    std::string_view encoded;
  };
  // RFC 4648 section 10 without padding, and RFC 7515 appendix C.
  constexpr Vector kVectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\x03\xEC\xFF\xE0\xC1", "A-z_4ME"},
  };
  for (const auto& [plain, encoded] : kVectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(encode(plain), encoded);
    EXPECT_EQ(base64url_encoded_size(plain.size()), encoded.size());
    EXPECT_GE(base64url_decoded_capacity(encoded.size()), plain.size());
    std::string decoded = "prefix";
    ASSERT_TRUE(base64url_decode_append(encoded, decoded));
    EXPECT_EQ(decoded, "prefix" + std::string(plain));
    // The engine's public face (the store's ids use it) appends the same text.
    std::string appended = "prefix";
    auth::encode_base64url(plain, appended);
    EXPECT_EQ(appended, "prefix" + std::string(encoded));
  }
}

TEST(Base64UrlTest, RoundTripsEveryByteAtEveryLength) {
  std::mt19937 generator(7);
  for (std::size_t length = 0; length <= 100; ++length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    const std::string text = encode(bytes);
    EXPECT_EQ(text.size(), base64url_encoded_size(length));
    std::string decoded;
    ASSERT_TRUE(base64url_decode_append(text, decoded)) << length;
    EXPECT_EQ(decoded, bytes);
  }
}

TEST(Base64UrlTest, DecodeRejectsAnythingButCanonicalUnpaddedText) {
  constexpr std::string_view kMalformed[] = {
      "Zg==",    // padding
      "Zm8=",
      "Z",       // one character cannot hold a byte
      "Zm9vY",
      "Zh",      // bits that carry no data are not zero
      "Zm9",
      "Zm+v",    // the standard alphabet's characters
      "Zm/v",
      "Zm9v\n",  // line break
      "Zm 9v",   // space
      "Zm9.",    // a token's separator
      "Zm9v\xC3\xA9",  // non-ASCII bytes
      std::string_view("Zm\0v", 4),
  };
  for (const std::string_view text : kMalformed) {
    SCOPED_TRACE(text);
    std::string out = "untouched";
    EXPECT_FALSE(base64url_decode_append(text, out));
    EXPECT_EQ(out, "untouched");
  }
}

// The two characters that set the alphabet apart, filling the kernels' steps.
TEST(Base64UrlTest, KernelsSpellValues62And63AsTheUrlAlphabetDoes) {
  std::string minuses_bytes;
  for (int i = 0; i < 16; ++i) minuses_bytes += "\xFB\xEF\xBE";
  const std::string underscores_bytes(48, '\xFF');
  EXPECT_EQ(encode(minuses_bytes), std::string(64, '-'));
  EXPECT_EQ(encode(underscores_bytes), std::string(64, '_'));
  EXPECT_EQ(decode(std::string(64, '-')), minuses_bytes);
  EXPECT_EQ(decode(std::string(64, '_')), underscores_bytes);
  EXPECT_EQ(decode(std::string(64, '+')), std::nullopt);
  EXPECT_EQ(decode(std::string(64, '/')), std::nullopt);
}

}  // namespace
}  // namespace quorvane::auth::detail
