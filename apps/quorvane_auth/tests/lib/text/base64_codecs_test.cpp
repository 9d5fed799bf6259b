// What both base64 alphabets share: vector kernels that agree with the table
// code byte for byte, and decoders that agree with a plain reference
// whatever character stands anywhere.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "exact_room.hpp"
#include "text/base64.hpp"
#include "text/base64url.hpp"

namespace quorvane::auth::detail {
namespace {

// One alphabet's functions as plain pointers, so that each test body runs unchanged over both
// codecs. The scalar members are the table code the vector kernels are measured against.
struct Codec {
  const char* name;
  std::string_view alphabet;
  // Picks the length rule in reference_decode: a multiple of four with padding, anything but 1
  // modulo 4 without.
  bool padded;
  char* (*encode)(std::string_view, char*) noexcept;
  char* (*encode_scalar)(std::string_view, char*) noexcept;
  std::optional<std::size_t> (*decode)(std::string_view, char*) noexcept;
  std::optional<std::size_t> (*decode_scalar)(std::string_view, char*) noexcept;
  std::size_t (*encoded_size)(std::size_t) noexcept;
  std::size_t (*decoded_capacity)(std::size_t) noexcept;
};

// GoogleTest finds this through argument-dependent lookup and prints the name instead of the
// struct's raw bytes.
void PrintTo(const Codec& codec, std::ostream* out) { *out << codec.name; }

const Codec kCodecs[] = {
    {"base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true, base64_encode,
     base64_encode_scalar, base64_decode, base64_decode_scalar, base64_encoded_size, base64_decoded_capacity},
    {"base64url", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false, base64url_encode,
     base64url_encode_scalar, base64url_decode, base64url_decode_scalar, base64url_encoded_size,
     base64url_decoded_capacity},
};

class Base64CodecsTest : public ::testing::TestWithParam<Codec> {
 protected:
  // Long enough for the vector kernels to take several steps and leave a
  // tail to the table code.
  static constexpr std::size_t kKernelBytes = 50;

  // The room handed over is what encoded_size promises for this length, so the size function is
  // exercised along with the encoder.
  std::string encode_with(std::string_view bytes, bool scalar) const {
    return testing::encode_in_exact_room(scalar ? GetParam().encode_scalar : GetParam().encode, bytes,
                                         GetParam().encoded_size(bytes.size()));
  }
  // Room comes from the text's length alone, before decoding; an empty optional means the text was
  // refused.
  std::optional<std::string> decode_with(std::string_view text, bool scalar) const {
    return testing::decode_in_exact_room(scalar ? GetParam().decode_scalar : GetParam().decode, text,
                                         GetParam().decoded_capacity(text.size()));
  }
  // The standard fixes the sequence mt19937 yields for a seed, so a failing case comes back on the
  // next run. Each byte keeps the low eight bits of one draw.
  static std::string random_bytes(std::size_t length, std::mt19937& generator) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
  }

  // Decodes one character at a time, as plainly as possible: the reference
  // the fast paths are held to.
  std::optional<std::string> reference_decode(std::string_view text) const {
    // Without padding, one character left over holds 6 bits, too few for a byte; two or three hold
    // 12 or 18 bits, enough for one or two bytes.
    if (GetParam().padded ? text.size() % 4 != 0 : text.size() % 4 == 1) return std::nullopt;
    // At most two "=" are stripped. A third, or one further forward, stays in the text and fails
    // the alphabet lookup: "Z===" becomes "Z=".
    const std::size_t padding = !GetParam().padded ? 0 : text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
      const std::size_t value = GetParam().alphabet.find(c);
      if (value == std::string_view::npos) return std::nullopt;
      // "Zg" is 25 and 32: 25 << 6 | 32 = 1632, twelve bits. Shifting out 4 gives 102, "f", and
      // leaves 0. "Zh" makes 1633 and leaves 1, so it is refused at the end.
      bits = bits << 6 | static_cast<std::uint32_t>(value);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>(bits >> count));
        // Drops the bits already written. At most 4 stay behind, so the next character makes 10 at
        // most and the 32-bit word cannot overflow.
        bits &= (1u << count) - 1;
      }
    }
    if (bits != 0) return std::nullopt;  // bits that carry no data
    return out;
  }
};

TEST_P(Base64CodecsTest, EncodingMatchesTheScalarTwinAtEveryLengthAndForEveryByteInEveryPlace) {
  std::mt19937 generator(5);
  for (std::size_t length = 0; length <= 3 * kKernelBytes; ++length) {
    const std::string bytes = random_bytes(length, generator);
    ASSERT_EQ(encode_with(bytes, false), encode_with(bytes, true)) << length;
  }
  const std::string bytes = random_bytes(kKernelBytes, generator);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(byte);
      ASSERT_EQ(encode_with(changed, false), encode_with(changed, true)) << "byte " << byte << " at " << at;
    }
  }
  // Pins the scalar twin to a known text, since agreement alone would hold if both were wrong
  // alike. Six bytes need no padding, and the result has no character on which the alphabets
  // differ.
  EXPECT_EQ(encode_with("foobar", true), "Zm9vYmFy");
}

TEST_P(Base64CodecsTest, DecodingMatchesTheScalarTwinAtEveryLengthAndForEveryCharacterInEveryPlace) {
  std::mt19937 generator(13);
  for (std::size_t length = 0; length <= 3 * kKernelBytes; ++length) {
    const std::string bytes = random_bytes(length, generator);
    const std::string text = encode_with(bytes, true);
    ASSERT_EQ(decode_with(text, false), bytes) << length;
    ASSERT_EQ(decode_with(text, true), bytes) << length;
    // Only from a multiple of four does one more character make a length that both forms refuse;
    // unpadded "Zg" plus "A" would still be valid.
    if (text.size() % 4 == 0) {
      ASSERT_EQ(decode_with(text + "A", false), std::nullopt) << length;  // 1 modulo 4
    }
  }
  const std::string bytes = random_bytes(kKernelBytes, generator);
  const std::string text = encode_with(bytes, true);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int character = 0; character < 256; ++character) {
      std::string changed = text;
      changed[at] = static_cast<char>(character);
      // Comparing the optionals checks both the verdict and the decoded bytes.
      ASSERT_EQ(decode_with(changed, false), decode_with(changed, true)) << "character " << character << " at " << at;
    }
  }
}

TEST_P(Base64CodecsTest, DecodingAgreesWithTheReferenceWhateverByteStandsAnywhere) {
  std::mt19937 generator(11);
  // These lengths leave remainders 0, 1 and 2 modulo 3, so texts with no, one and two padding
  // characters all occur, in short and long inputs.
  for (const std::size_t length : {1u, 2u, 3u, 30u, 32u, 47u, 64u, 100u}) {
    const std::string text = encode_with(random_bytes(length, generator), true);
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (int replacement = 0; replacement < 256; ++replacement) {
        std::string changed = text;
        changed[at] = static_cast<char>(replacement);
        ASSERT_EQ(decode_with(changed, false), reference_decode(changed))
            << "length " << length << " at " << at << " byte " << replacement;
      }
    }
  }
}

// The lambda names each instance after its codec; GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(BothAlphabets, Base64CodecsTest, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<Codec>& codec) { return std::string(codec.param.name); });

}  // namespace
}  // namespace quorvane::auth::detail
