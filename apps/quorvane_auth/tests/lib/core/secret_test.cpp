#include "quorvane_auth/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/message_form.hpp"
#include "text/hex.hpp"

namespace quorvane::auth {
namespace {

TEST(SecretText, AppendKeepsTheTextAcrossEveryGrowth) {
  SecretText text(3);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string piece(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26));
    text.append(piece);
    expected += piece;
    ASSERT_EQ(text.view(), expected) << "after " << i + 1 << " appends";
  }
  SecretText taken(std::string("left"));
  taken = std::move(text);
  EXPECT_EQ(taken.view(), expected);
}

TEST(SecretHex, TwoLowercaseDigitsPerByteHighNibbleFirst) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0x10, 0xa5, 0xff};
  std::string text = "x";
  append_hex(text, {});
  append_hex(text, bytes);
  EXPECT_EQ(text, "x000f10a5ff");

  char written[2 * 5];
  EXPECT_EQ(detail::write_hex(bytes, written), written + sizeof written);
  EXPECT_EQ(std::string_view(written, sizeof written), "000f10a5ff");
}

TEST(Wiped, ZeroesItsValueWhenItGoesAwayAndACopyHoldsItsOwn) {
  using Key = std::array<std::uint8_t, 48>;
  Key key;
  key.fill(0xA5);
  // Built in storage of our own, so that the bytes can be looked at after
  // the value has gone.
  alignas(Wiped<Key>) unsigned char storage[sizeof(Wiped<Key>)];
  auto* const held = new (storage) Wiped<Key>(key);
  {
    const Wiped<Key> copy(*held);
    EXPECT_EQ(*copy, key);
  }
  EXPECT_EQ(**held, key) << "wiping a copy must leave the original alone";
  held->~Wiped();
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char byte) { return byte == 0; }));
}

TEST(MessageForm, FillsEachSlotInOrderAndNothingElse) {
  struct Case {
    std::string_view form;
    std::initializer_list<std::string_view> parts;
    std::string_view expected;
  };
  const Case cases[] = {
      {"no slots", {}, "no slots"},
      {"{} holds {}", {"the file", "a key"}, "the file holds a key"},
      {"{}{}", {"x", "y"}, "xy"},
      {"{}", {""}, ""},
      // A part is copied as it is, even when it looks like a slot.
      {"{} and {}", {"{}", "z"}, "{} and z"},
      // Slots without a part stay; parts without a slot are left out.
      {"{} and {}", {"one"}, "one and {}"},
      {"only {}", {"one", "two"}, "only one"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::filled(c.form, c.parts), c.expected) << c.form;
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
