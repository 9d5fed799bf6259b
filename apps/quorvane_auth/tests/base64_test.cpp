/*
 * Checks the padded base64 encoder and decoder against published vectors, against their scalar
 * counterparts and against a slow decoder written here. The append functions are tried first, for
 * round trips and for refusing malformed text without touching the output. The raw kernels then
 * run through encode_with and decode_with, where one flag picks the scalar function and the two
 * results must be equal. Last, reference_decode settles which altered texts are acceptable, so a
 * mistake shared by both kernels still shows.
 */
#include "base64.hpp"

#include "exact_room.hpp"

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
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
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
    // Starting from a filled string shows that decoding appends: "Zg==" must give "prefixf", not
    // "f".
    std::string decoded = "prefix";
    ASSERT_TRUE(base64_decode_append(encoded, decoded));
    EXPECT_EQ(decoded, "prefix" + std::string(plain));
  }
}

TEST(Base64Test, RoundTripsEveryByteAtEveryLength) {
  // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 generator(7);
  // Consecutive lengths go through all three remainders modulo 3, and so through two, one and no
  // padding characters.
  for (std::size_t length = 0; length <= 200; ++length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    std::string decoded;
    ASSERT_TRUE(base64_decode_append(encode(bytes), decoded)) << length;
    EXPECT_EQ(decoded, bytes);
  }
  // Random bytes need not include all 256 values, so they are laid out once in order. 256 is 85
  // groups of three and one byte over, which also ends the text in "==".
  std::string all_bytes;
  for (int byte = 0; byte < 256; ++byte) all_bytes.push_back(static_cast<char>(byte));
  std::string decoded;
  ASSERT_TRUE(base64_decode_append(encode(all_bytes), decoded));
  EXPECT_EQ(decoded, all_bytes);
}

TEST(Base64Test, DecodeRejectsAnythingButCanonicalPaddedText) {
  // The entries with stray bits differ from valid text in the last digit only. In "Zh==" the h is
  // 33, binary 100001, and its low four bits belong to no byte; "Zg==" has 100000 there and is
  // accepted.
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
    // A refused text must leave the caller's string as it was, even when the fault comes after
    // digits that decode well.
    EXPECT_EQ(out, "untouched");
  }
}

// Long enough for the vector kernels to take several steps and leave a tail
// to the table code.
constexpr std::size_t kKernelBytes = 50;

// Both functions get the same input and exactly base64_encoded_size bytes of room, so their
// results can be compared directly.
std::string encode_with(std::string_view bytes, bool scalar) {
  return testing::encode_in_exact_room(scalar ? base64_encode_scalar : base64_encode, bytes,
                                       base64_encoded_size(bytes.size()));
}

// An empty optional stands for refused text, which keeps it apart from text that decodes to no
// bytes.
std::optional<std::string> decode_with(std::string_view text, bool scalar) {
  return testing::decode_in_exact_room(scalar ? base64_decode_scalar : base64_decode, text,
                                       base64_decoded_capacity(text.size()));
}

TEST(Base64Test, EncodingMatchesTheScalarTwinForEveryByteInEveryPlace) {
  std::mt19937 generator(5);
  for (std::size_t length = 0; length <= 3 * kKernelBytes; ++length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    ASSERT_EQ(encode_with(bytes, false), encode_with(bytes, true)) << length;
  }
  std::string bytes(kKernelBytes, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  // One byte changes at a time while the other 49 stay, so a mismatch names the position and value
  // that caused it.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(byte);
      ASSERT_EQ(encode_with(changed, false), encode_with(changed, true)) << "byte " << byte << " at " << at;
    }
  }
  // Equality alone would hold if both encoders were wrong in the same way; a known answer pins the
  // scalar one.
  EXPECT_EQ(encode_with("foobar", true), "Zm9vYmFy");
}

TEST(Base64Test, DecodingMatchesTheScalarTwinForEveryCharacterInEveryPlace) {
  std::mt19937 generator(13);
  for (std::size_t length = 0; length <= 3 * kKernelBytes; ++length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    const std::string text = encode(bytes);
    ASSERT_EQ(decode_with(text, false), bytes) << length;
    ASSERT_EQ(decode_with(text, true), bytes) << length;
  }
  std::string bytes(kKernelBytes, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  // 50 bytes are 16 groups of three and two bytes over, so the text has 68 characters and ends in
  // one "=". The loop below therefore also overwrites the padding.
  const std::string text = encode(bytes);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int character = 0; character < 256; ++character) {
      std::string changed = text;
      changed[at] = static_cast<char>(character);
      // Comparing optionals demands the same verdict as well as the same bytes.
      ASSERT_EQ(decode_with(changed, false), decode_with(changed, true))
          << "character " << character << " at " << at;
    }
  }
  EXPECT_EQ(decode_with(text, true), bytes);
}

// Decodes one character at a time, as plainly as possible: the reference the
// fast paths are held to.
std::optional<std::string> reference_decode(std::string_view text) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  // "==" has to be tried first, since such text also ends with "=". A third "=" stays in the part
  // that is decoded and is refused there as outside the alphabet.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text.substr(0, text.size() - padding)) {
    const std::size_t value = alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // For "Zg==", Z is 25 and g is 32, so bits becomes 25 * 64 + 32 = 1632 with count 12. Taking a
    // byte leaves count 4, and 1632 >> 4 is 102, the letter f.
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count));
      // Drops the bits already written, so that the check after the loop sees only the unused ones
      // and bits stays small.
      bits &= (1u << count) - 1;
    }
  }
  if (bits != 0) return std::nullopt;  // bits that carry no data
  return out;
}

TEST(Base64Test, DecodingAgreesWithTheReferenceWhateverByteStandsAnywhere) {
  std::mt19937 generator(11);
  // The lengths leave remainders 1, 2 and 0 modulo 3, so replacements fall on text with each
  // amount of padding, both short and long.
  for (const std::size_t length : {1u, 2u, 3u, 30u, 47u, 64u, 100u}) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    const std::string text = encode(bytes);
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (int replacement = 0; replacement < 256; ++replacement) {
        std::string changed = text;
        changed[at] = static_cast<char>(replacement);
        std::string decoded;
        const bool ok = base64_decode_append(changed, decoded);
        const auto expected = reference_decode(changed);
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
