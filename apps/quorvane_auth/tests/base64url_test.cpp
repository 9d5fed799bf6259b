/*
 * Checks the unpadded base64url encoder and decoder in the same layers: published vectors and
 * round trips through the append functions, then kernels against their scalar counterparts, then a
 * plain decoder as judge. With no padding, the text length alone tells how many bytes the last
 * group holds, so lengths that are 1 modulo 4 get particular attention. The characters for values
 * 62 and 63 are tested apart, in runs long enough to fill whole kernel steps. The random
 * generators have fixed seeds, so failures repeat.
 */
#include "base64url.hpp"

#include "exact_room.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace quorvane::auth::detail {
namespace {

// Appends to an empty string, so the result is the encoding alone. The unnamed namespace keeps
// this function local, which lets another source file define its own encode.
std::string encode(std::string_view bytes) {
  std::string out;
  base64url_append(bytes, out);
  return out;
}

TEST(Base64UrlTest, EncodesAndDecodesPublishedVectors) {
  // The last vector below matters most for this alphabet, as its text holds both "-" and "_".
  struct Vector {
    std::string_view plain;
    std::string_view encoded;
  };
  // RFC 4648 section 10 without padding, and RFC 7515 appendix C.
  constexpr Vector kVectors[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {"\x03\xEC\xFF\xE0\xC1", "A-z_4ME"},
  };
  for (const auto& [plain, encoded] : kVectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(encode(plain), encoded);
    EXPECT_EQ(base64url_encoded_size(plain.size()), encoded.size());
    // Capacity is an upper bound on what decoding writes, hence at least and not equal; the exact
    // size is checked through the decoded string.
    EXPECT_GE(base64url_decoded_capacity(encoded.size()), plain.size());
    std::string decoded = "prefix";
    ASSERT_TRUE(base64url_decode_append(encoded, decoded));
    EXPECT_EQ(decoded, "prefix" + std::string(plain));
  }
}

TEST(Base64UrlTest, RoundTripsEveryByteAtEveryLength) {
  std::mt19937 generator(7);
  for (std::size_t length = 0; length <= 100; ++length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    const std::string text = encode(bytes);
    // With no padding the size is not rounded up to a multiple of four: 50 bytes take 16 * 4 + 3 =
    // 67 characters.
    EXPECT_EQ(text.size(), base64url_encoded_size(length));
    std::string decoded;
    ASSERT_TRUE(base64url_decode_append(text, decoded)) << length;
    EXPECT_EQ(decoded, bytes);
  }
}

TEST(Base64UrlTest, DecodeRejectsAnythingButCanonicalUnpaddedText) {
  // "Zm9" fails on its last digit: 9 is 61, binary 111101, and its low two bits belong to no byte.
  // The entry with a NUL gives its length explicitly, because a view made from the bare literal
  // would stop at "Zm".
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
    // Decoding must be all or nothing: "Zm9v\n" begins with a valid group, yet nothing of it may
    // reach the output.
    EXPECT_EQ(out, "untouched");
  }
}

// Long enough for the vector kernels to take several steps and leave a tail
// to the table code.
constexpr std::size_t kKernelBytes = 50;

// Gives either encoder exactly the room that base64url_encoded_size promises, so that promise is
// tested along with the text.
std::string encode_with(std::string_view bytes, bool scalar) {
  return testing::encode_in_exact_room(scalar ? base64url_encode_scalar : base64url_encode, bytes,
                                       base64url_encoded_size(bytes.size()));
}

// The room is base64url_decoded_capacity of the text, the amount a caller can work out before
// knowing whether the text is valid.
std::optional<std::string> decode_with(std::string_view text, bool scalar) {
  return testing::decode_in_exact_room(scalar ? base64url_decode_scalar : base64url_decode, text,
                                       base64url_decoded_capacity(text.size()));
}

TEST(Base64UrlTest, EncodingMatchesTheScalarTwinAtEveryLengthAndForEveryByteInEveryPlace) {
  std::mt19937 generator(5);
  for (std::size_t length = 0; length <= 3 * kKernelBytes; ++length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    ASSERT_EQ(encode_with(bytes, false), encode_with(bytes, true)) << length;
  }
  std::string bytes(kKernelBytes, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  // Each of the 50 positions takes all 256 values, so a slip in one lane of a vector step or in
  // the tail is found with its place.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(byte);
      ASSERT_EQ(encode_with(changed, false), encode_with(changed, true)) << "byte " << byte << " at " << at;
    }
  }
}

// The two characters that set the alphabet apart, filling the kernels' steps.
TEST(Base64UrlTest, KernelsSpellValues62And63AsTheUrlAlphabetDoes) {
  std::string minuses_bytes;
  // FB EF BE is 11111011 11101111 10111110, which regroups into four times 111110, or 62. Sixteen
  // repeats make 48 bytes and 64 characters; 48 bytes of FF likewise give 64 times 63.
  for (int i = 0; i < 16; ++i) minuses_bytes += "\xFB\xEF\xBE";
  const std::string underscores_bytes(48, '\xFF');
  EXPECT_EQ(encode(minuses_bytes), std::string(64, '-'));
  EXPECT_EQ(encode(underscores_bytes), std::string(64, '_'));
  EXPECT_EQ(decode_with(std::string(64, '-'), false), minuses_bytes);
  EXPECT_EQ(decode_with(std::string(64, '_'), false), underscores_bytes);
  // The standard alphabet's characters for 62 and 63 must be refused, not taken as other spellings
  // of the same values.
  EXPECT_EQ(decode_with(std::string(64, '+'), false), std::nullopt);
  EXPECT_EQ(decode_with(std::string(64, '/'), false), std::nullopt);
}

TEST(Base64UrlTest, DecodingMatchesTheScalarTwinAtEveryLengthAndForEveryCharacterInEveryPlace) {
  std::mt19937 generator(13);
  for (std::size_t length = 0; length <= 3 * kKernelBytes; ++length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    const std::string text = encode(bytes);
    ASSERT_EQ(decode_with(text, false), bytes) << length;
    ASSERT_EQ(decode_with(text, true), bytes) << length;
    // Adding a valid character to complete groups leaves six bits over, too few for a byte, so
    // only the length can be the reason for refusal. At length 0 the text is just "A".
    if (text.size() % 4 == 0) {
      ASSERT_EQ(decode_with(text + "A", false), std::nullopt) << length;  // 1 modulo 4
    }
  }
  std::string bytes(kKernelBytes, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  // 50 bytes give 67 characters, so the last group is a short one and the loop also changes the
  // digit whose low bits must be zero.
  const std::string text = encode(bytes);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int character = 0; character < 256; ++character) {
      std::string changed = text;
      changed[at] = static_cast<char>(character);
      ASSERT_EQ(decode_with(changed, false), decode_with(changed, true))
          << "character " << character << " at " << at;
    }
  }
}

// Decodes one character at a time, as plainly as possible: the reference the
// fast paths are held to.
std::optional<std::string> reference_decode(std::string_view text) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Checked up front, although a lone last digit other than A would also fail below: "A" leaves
  // zero bits and would otherwise pass as empty output.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t value = alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // For "Zm8" the digits are 25, 38 and 60. The first two make 1638 with 12 bits; 1638 >> 4 is
    // 102, f, and 6 remains. Then 6 * 64 + 60 = 444 with 10 bits; 444 >> 2 is 111, o, and the two
    // bits left are zero.
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  if (bits != 0) return std::nullopt;  // bits that carry no data
  return out;
}

TEST(Base64UrlTest, DecodingAgreesWithTheReferenceWhateverByteStandsAnywhere) {
  std::mt19937 generator(11);
  // Remainders 1, 2 and 0 modulo 3 give last groups of two, three and four characters.
  for (const std::size_t length : {1u, 2u, 3u, 32u, 64u}) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    const std::string text = encode(bytes);
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (int replacement = 0; replacement < 256; ++replacement) {
        std::string changed = text;
        changed[at] = static_cast<char>(replacement);
        std::string decoded;
        const bool ok = base64url_decode_append(changed, decoded);
        const auto expected = reference_decode(changed);
        // The verdicts are compared first, because expected may be read only when it holds a
        // value.
        ASSERT_EQ(ok, expected.has_value()) << "length " << length << " at " << at << " byte " << replacement;
        if (ok) {
          ASSERT_EQ(decoded, *expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::auth::detail
