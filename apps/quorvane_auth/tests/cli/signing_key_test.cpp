#include "signing_key.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

const std::string kHex =
    "000102030405060708090a0b0c0d0e0f"
    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

auth::SigningKey expected_key() {
  auth::SigningKey key{};
  for (std::size_t i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    key[16 + i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  return key;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SigningKeyTest, NoSettingGivesNoKey) {
  const auto setting = read_key_setting(std::nullopt, std::nullopt);
  ASSERT_TRUE(setting.has_value());
  EXPECT_FALSE(setting->has_value());
}

TEST(SigningKeyTest, ReadsHexadecimalDigitsInEitherCase) {
  for (const std::string& text : {kHex, upper(kHex), upper(kHex.substr(0, 10)) + kHex.substr(10)}) {
    SCOPED_TRACE(text);
    const auto setting = read_key_setting(text, std::nullopt);
    ASSERT_TRUE(setting.has_value()) << setting.error().message();
    ASSERT_TRUE(setting->has_value());
    EXPECT_EQ((*setting)->bytes, expected_key());
  }
}

TEST(SigningKeyTest, ReadsAKeyFileIgnoringWhiteSpaceAroundTheDigits) {
  const std::string path = ::testing::TempDir() + "signing_key_test_" + std::to_string(::getpid()) + ".key";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs((" \t\n" + upper(kHex) + "\r\n\n").c_str(), file);
  std::fclose(file);

  const auto setting = read_key_setting(std::nullopt, path);
  ASSERT_TRUE(setting.has_value()) << setting.error().message();
  ASSERT_TRUE(setting->has_value());
  EXPECT_EQ((*setting)->bytes, expected_key());
  std::remove(path.c_str());
}

TEST(SigningKeyTest, OneOffKeysDiffer) {
  const auto first = draw_one_off_key();
  const auto second = draw_one_off_key();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->bytes, second->bytes);
}

}  // namespace
}  // namespace quorvane::cli
