#include "text/swar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "text/plain_text.hpp"

namespace quorvane::auth::detail {
namespace {

// Three words' worth and a tail, so that a byte is met in every lane of the
// word code and in the byte-at-a-time tail.
constexpr std::size_t kLength = 21;

TEST(SwarTest, FindNotPlainAgreesWithItsTwinForEveryByteInEveryPlace) {
  for (std::size_t at = 0; at < kLength; ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text(kLength, 'a');
      text[at] = static_cast<char>(byte);
      const char* const end = text.data() + text.size();
      const char* const expected = find_not_plain_bytewise(text.data(), end);
      ASSERT_EQ(expected - text.data(), is_plain_byte(static_cast<unsigned char>(byte)) ? kLength : at);
      ASSERT_EQ(find_not_plain(text.data(), end), expected) << "byte " << byte << " at " << at;
      ASSERT_EQ(is_plain_json_text(text), expected == end) << "byte " << byte << " at " << at;
    }
  }
}

// Every length around the word and half-word steps, every byte in every
// place: the copy is the text when it is plain, nothing otherwise, and
// nothing is written past its end.
TEST(SwarTest, CopyPlainTextAgreesWithItsTwinAtEveryLength) {
  for (std::size_t length = 0; length <= kLength; ++length) {
    for (std::size_t at = 0; at < std::max<std::size_t>(length, 1); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        if (length > 0) text[at] = static_cast<char>(byte);
        std::string out(length + 8, '#');
        char* const end = copy_plain_json_text(text, out.data());
        const bool plain = find_not_plain_bytewise(text.data(), text.data() + length) == text.data() + length;
        ASSERT_EQ(end != nullptr, plain) << "byte " << byte << " at " << at << " of " << length;
        if (plain) {
          ASSERT_EQ(out.substr(0, length), text);
        }
        ASSERT_EQ(out.substr(length), std::string(8, '#'));
      }
    }
  }
}

// The borrow of a byte that is not plain may flag the bytes above it; the
// first one found must still be the first one there is.
TEST(SwarTest, FindNotPlainFindsTheFirstOfTwoNeighbours) {
  for (std::size_t at = 0; at < 8; ++at) {
    for (int first = 0; first < 256; ++first) {
      for (int second = 0; second < 256; ++second) {
        std::string text(16, 'a');
        text[at] = static_cast<char>(first);
        text[at + 1] = static_cast<char>(second);
        const char* const end = text.data() + text.size();
        ASSERT_EQ(find_not_plain(text.data(), end), find_not_plain_bytewise(text.data(), end))
            << "bytes " << first << ", " << second << " at " << at;
      }
    }
  }
}

TEST(SwarTest, AllDigitsAgreesWithItsTwinForEveryByteInEveryPlace) {
  for (std::size_t at = 0; at < 8; ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string digits = "31415926";
      digits[at] = static_cast<char>(byte);
      const bool expected = swar::all_digits_bytewise(digits.data());
      ASSERT_EQ(expected, byte >= '0' && byte <= '9');
      ASSERT_EQ(swar::all_digits(digits.data()), expected) << "byte " << byte << " at " << at;
    }
  }
}

TEST(SwarTest, EightDigitsAgreesWithItsTwinForEveryDigitInEveryPlace) {
  for (const std::string_view base : {"00000000", "99999999", "31415926"}) {
    for (std::size_t at = 0; at < 8; ++at) {
      for (char digit = '0'; digit <= '9'; ++digit) {
        std::string digits(base);
        digits[at] = digit;
        ASSERT_EQ(swar::eight_digits(digits.data()), std::stoull(digits)) << digits;
        ASSERT_EQ(swar::eight_digits_bytewise(digits.data()), std::stoull(digits)) << digits;
      }
    }
  }
}

TEST(SwarTest, EightDigitValuesAgreeWithTheirTwinForEveryDigitInEveryPlace) {
  for (const std::uint32_t base : {0u, 99999999u, 31415926u, 10000u, 9999u}) {
    for (std::uint32_t place = 1; place <= 10000000; place *= 10) {
      for (std::uint32_t digit = 0; digit < 10; ++digit) {
        const std::uint32_t n = base - base / place % 10 * place + digit * place;
        ASSERT_EQ(swar::eight_digit_values(n), swar::eight_digit_values_bytewise(n)) << n;
      }
    }
  }
  std::uint64_t text = swar::eight_digit_values(31415926) + swar::kOnes * '0';
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&text), 8), "31415926");
}

}  // namespace
}  // namespace quorvane::auth::detail
