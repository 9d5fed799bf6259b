/*
 * Checks read_key_setting and draw_one_off_key in process, without running the program. Settings
 * go in as optional strings, the first for the variable and the second for the path of a key file,
 * and come back as an error, as no key, as a legacy key or as a list of JWKs. Key files are
 * written to the temporary directory by KeyFile, which must outlive the read that opens its path.
 */
#include "keys/signing_key.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

// The first sixteen bytes count up from 00 and the last sixteen from f0, so swapped halves or
// reversed bytes would not compare equal to expected_key().
const std::string kHex =
    "000102030405060708090a0b0c0d0e0f"
    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Builds the key from numbers instead of parsing kHex, so the expectation does not depend on
// hexadecimal code: i = 3 sets byte 3 to 0x03 and byte 19 to 0xF3.
auth::SigningKey expected_key() {
  auth::SigningKey key{};
  for (std::size_t i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    key[16 + i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  return key;
}

// The legacy key a setting gave, or none.
std::optional<auth::SigningKey> legacy_key(const std::optional<ConfiguredKey>& setting) {
  // A list of JWKs also gives none, so a setting read as the wrong kind fails the comparison
  // instead of throwing from std::get.
  if (!setting || !std::holds_alternative<SecretKey>(*setting)) return std::nullopt;
  return *std::get<SecretKey>(*setting);
}

// RFC 8037 appendix A.1.
const std::string kEd25519Jwk = R"({"kty":"OKP","crv":"Ed25519","d":"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A",)"
                                R"("x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})";

// A file holding `content`, removed when the test ends.
class KeyFile {
 public:
  // The process id keeps parallel test processes apart, and the counter keeps apart the files of
  // one process.
  explicit KeyFile(const std::string& content)
      : path_(::testing::TempDir() + "signing_key_test_" + std::to_string(::getpid()) + "_" + std::to_string(count_++) +
              ".key") {
    std::FILE* file = std::fopen(path_.c_str(), "w");
    EXPECT_NE(file, nullptr);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  // The destructor removes the file, so a copy would delete it while the other object still names
  // it.
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile() { std::remove(path_.c_str()); }

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SigningKeyTest, NoSettingGivesNoKey) {
  // The result has two layers: the outer one tells success from error, the inner one whether a key
  // was set. Having no setting is a success with an empty inner layer.
  const auto setting = read_key_setting(std::nullopt, std::nullopt);
  ASSERT_TRUE(setting.has_value());
  EXPECT_FALSE(setting->has_value());
}

TEST(SigningKeyTest, ReadsHexadecimalDigitsInEitherCase) {
  for (const std::string& text : {kHex, upper(kHex), upper(kHex.substr(0, 10)) + kHex.substr(10)}) {
    SCOPED_TRACE(text);
    const auto setting = read_key_setting(text, std::nullopt);
    ASSERT_TRUE(setting.has_value()) << setting.error().message();
    EXPECT_EQ(legacy_key(*setting), expected_key());
  }
}

TEST(SigningKeyTest, ReadsAKeyFileIgnoringWhiteSpaceAroundTheDigits) {
  const KeyFile file(" \t\n" + upper(kHex) + "\r\n\n");
  const auto setting = read_key_setting(std::nullopt, file.path());
  ASSERT_TRUE(setting.has_value()) << setting.error().message();
  EXPECT_EQ(legacy_key(*setting), expected_key());
}

TEST(SigningKeyTest, ABraceFirstMeansAJwkInTheVariableAndInTheFile) {
  // A set of many keys is longer than any legacy key file may be.
  const std::string_view members = std::string_view(kEd25519Jwk).substr(0, kEd25519Jwk.size() - 1);
  std::string set = R"({"keys":[)";
  // The bounds are inclusive, which makes 41 keys: "first", then "retired 1" to "retired 40".
  for (int i = 0; i <= 40; ++i) {
    set.append(i == 0 ? "" : ",").append(members).append(R"(,"kid":")");
    set.append(i == 0 ? "first" : "retired " + std::to_string(i)).append("\"}");
  }
  set += "]}";
  ASSERT_GT(set.size(), 4096U);
  const KeyFile key_file("\n " + kEd25519Jwk + "\n");
  const KeyFile set_file(set);

  struct Case {
    std::optional<std::string> variable, file;
    std::size_t keys;
  };
  const Case cases[] = {
      {kEd25519Jwk, std::nullopt, 1},      {" \t\r\n" + kEd25519Jwk + "\n", std::nullopt, 1},
      {std::nullopt, key_file.path(), 1},  {set, std::nullopt, 41},
      {std::nullopt, set_file.path(), 41},
  };
  for (const auto& [variable, file, keys] : cases) {
    SCOPED_TRACE(variable.value_or(file.value_or("")).substr(0, 40));
    const auto setting = read_key_setting(variable, file);
    ASSERT_TRUE(setting.has_value()) << setting.error().message();
    // Checked before std::get, which would throw on a legacy key; the && keeps an empty setting
    // from being dereferenced.
    ASSERT_TRUE(setting->has_value() && std::holds_alternative<std::vector<auth::Jwk>>(**setting));
    const auto& read = std::get<std::vector<auth::Jwk>>(**setting);
    ASSERT_EQ(read.size(), keys);
    // The lone JWK carries no "kid", so the reader has to supply this one; in a set the given name
    // is kept, and "first" in front shows that the order is too.
    EXPECT_EQ(read.front().kid, keys == 1 ? "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k" : "first");
  }
}

TEST(SigningKeyTest, AJwkThatDoesNotReadNamesItsSetting) {
  // Seven base64url characters carry 42 bits, which makes the 5 whole bytes the messages report.
  const std::string bad = R"({"kty":"oct","k":"c2hvcnQ"})";
  const KeyFile file(bad);
  // With its two braces the file is two bytes over the limit. The leading brace selects the key
  // set limit and wording, not those of a legacy key.
  const KeyFile huge("{" + std::string(auth::kLargestKeySetSize, ' ') + "}");
  // The settings are read while this array is built, when both files still exist.
  const std::pair<std::expected<std::optional<ConfiguredKey>, auth::AuthError>, std::string> cases[] = {
      {read_key_setting(bad, std::nullopt),
       "QUORVANE_SIGNING_KEY holds a key that has a \"k\" of 5 bytes where HS256 needs at least 32"},
      {read_key_setting(std::nullopt, file.path()),
       "the file named by QUORVANE_SIGNING_KEY_FILE holds a key that has a \"k\" of 5 bytes where HS256 needs at "
       "least 32"},
      {read_key_setting(std::nullopt, huge.path()), "QUORVANE_SIGNING_KEY_FILE names a file of more than " +
                                                        std::to_string(auth::kLargestKeySetSize) +
                                                        " bytes, too long to hold a key set"},
  };
  for (const auto& [setting, message] : cases) {
    ASSERT_FALSE(setting.has_value());
    EXPECT_EQ(setting.error().message(), message);
  }
}

TEST(SigningKeyTest, OneOffKeysDiffer) {
  const auto first = draw_one_off_key();
  const auto second = draw_one_off_key();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The second dereference reaches the key bytes, so the keys are compared and not their holders.
  EXPECT_NE(**first, **second);
}

}  // namespace
}  // namespace quorvane::cli
