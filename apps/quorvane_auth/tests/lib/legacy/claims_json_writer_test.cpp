#include "legacy/claims_json_writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "text/json_number.hpp"

namespace quorvane::auth::detail {
namespace {

std::string write(const ClaimsView& claims) {
  std::string out;
  const auto written = append_claims_json(claims, out);
  EXPECT_TRUE(written.has_value()) << written.error();
  return out;
}

std::string json_of_sub(std::string_view sub) { return write({sub, "", "", "", 0, 0, {}}); }

TEST(ClaimsJsonWriterTest, WritesTheCompactLayoutByteForByte) {
  EXPECT_EQ(write({"u1", "e1", "admin", "t1", 1700000000, 1700086400, {}}),
            R"({"sub":"u1","email":"e1","role":"admin","tenant_id":"t1",)"
            R"("iat":1700000000,"exp":1700086400,"hardware_lock":null})");
  EXPECT_EQ(write({"", "", "", "", -5, 0, "lock"}),
            R"({"sub":"","email":"","role":"","tenant_id":"","iat":-5,"exp":0,"hardware_lock":"lock"})");
  EXPECT_EQ(write({"", "", "", "", INT64_MIN, INT64_MAX, {}}),
            R"({"sub":"","email":"","role":"","tenant_id":"","iat":-9223372036854775808,)"
            R"("exp":9223372036854775807,"hardware_lock":null})");
}

TEST(ClaimsJsonWriterTest, EscapesExactlyWhatJsonRequires) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  constexpr Case kCases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x1B[0m", R"("\u001b[0m")"},
      {"\x1F", R"("\u001f")"},
      {"\x7F/", "\"\x7F/\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                // é stays two bytes
      {"\xE2\x9C\x94\xF0\x9F\x98\x80", "\"\xE2\x9C\x94\xF0\x9F\x98\x80\""},
  };
  for (const auto& [text, written] : kCases) {
    SCOPED_TRACE(text);
    const std::string json = json_of_sub(text);
    const std::string prefix = R"({"sub":)";
    ASSERT_EQ(json.substr(0, prefix.size()), prefix);
    EXPECT_EQ(json.substr(prefix.size(), written.size()), written);
  }
}

TEST(ClaimsJsonWriterTest, RefusesTextThatIsNotUtf8AndNamesTheClaim) {
  constexpr std::string_view kNotUtf8[] = {
      "\x80",              // stray continuation byte
      "\xC3",              // cut short
      "\xC0\xAF",          // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xFF",
  };
  for (const std::string_view text : kNotUtf8) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    std::string out;
    const auto written = append_claims_json({"ok", "ok", text, "ok", 0, 0, {}}, out);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "claim `role` is not valid UTF-8");
  }
}

TEST(ClaimsJsonWriterTest, RoomCoversTheLongestDocument) {
  // Every text byte escaped to six, the longest integers, the optional claim
  // both absent and present.
  const std::string control(40, '\x01');
  const ClaimsView kLongest[] = {
      {control, control, control, control, INT64_MIN, INT64_MIN, {}},
      {control, control, control, control, INT64_MIN, INT64_MIN, control},
      {"", "", "", "", INT64_MIN, INT64_MIN, ""},
      {"", "", "", "", 0, 0, {}},
  };
  for (const ClaimsView& claims : kLongest) {
    std::string out;
    ASSERT_TRUE(append_claims_json(claims, out).has_value());
    EXPECT_LE(out.size(), claims_json_capacity(claims)) << out;
  }
}

TEST(ClaimsJsonWriterTest, ViewOfBorrowsEveryClaim) {
  const AuthClaims claims{"u", "e", "r", "t", 1, 2, "hw"};
  EXPECT_EQ(write(view_of(claims)),
            R"({"sub":"u","email":"e","role":"r","tenant_id":"t","iat":1,"exp":2,"hardware_lock":"hw"})");
}

// Integers are written as std::to_chars writes them, around every length
// where the eight-digit steps change and at both ends of the range.
TEST(ClaimsJsonWriterTest, WritesIntegersAsToCharsDoes) {
  std::vector<std::int64_t> values = {std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()};
  std::int64_t power = 1;
  for (int digits = 1; digits <= 19; ++digits) {
    for (const std::int64_t near : {power - 1, power, power + 1, 2 * power, 9 * power})
      values.insert(values.end(), {near, -near});
    if (digits < 19) power *= 10;
  }
  values.push_back(1765800000);
  for (const std::int64_t value : values) {
    char expected[kIntegerRoom];
    const char* const expected_end = std::to_chars(expected, expected + kIntegerRoom, value).ptr;
    char written[kIntegerRoom];
    const char* const end = write_integer(value, written);
    EXPECT_EQ(std::string_view(written, static_cast<std::size_t>(end - written)),
              std::string_view(expected, static_cast<std::size_t>(expected_end - expected)));
  }
}

}  // namespace
}  // namespace quorvane::auth::detail
