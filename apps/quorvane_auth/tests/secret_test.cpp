/*
 * Checks the helpers for secret material: a growing text buffer that can be moved, hex output that
 * appends, and random bytes that fill the whole span they are given.
 */
#include "quorvane_auth/secret.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::auth {
namespace {

TEST(SecretText, AppendKeepsTheTextAcrossEveryGrowth) {
  SecretText text(3);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // Lengths cycle from 0 to 6, so empty pieces are appended too, and the total of 594 characters
    // far outgrows the initial 3.
    const std::string piece(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26));
    text.append(piece);
    expected += piece;
    ASSERT_EQ(text.view(), expected) << "after " << i + 1 << " appends";
  }
  // The target already holds text, which the move must replace.
  SecretText taken(std::string("left"));
  taken = std::move(text);
  EXPECT_EQ(taken.view(), expected);
}

TEST(SecretHex, TwoLowercaseDigitsPerByteHighNibbleFirst) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0x10, 0xa5, 0xff};
  std::string text = "x";
  // An empty span must leave the "x" alone.
  append_hex(text, {});
  append_hex(text, bytes);
  EXPECT_EQ(text, "x000f10a5ff");
}

TEST(SecretRandom, FillsEveryByteAndNeverRepeats) {
  std::array<std::uint8_t, 300> first{};
  std::array<std::uint8_t, 300> second{};
  ASSERT_TRUE(draw_random_bytes(first));
  ASSERT_TRUE(draw_random_bytes(second));
  EXPECT_NE(first, second);
  // 300 bytes of which the last 32 are still zero would mean a short fill.
  EXPECT_NE(std::vector<std::uint8_t>(first.end() - 32, first.end()), std::vector<std::uint8_t>(32, 0));
}

}  // namespace
}  // namespace quorvane::auth
