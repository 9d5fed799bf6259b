// Legacy tokens as literal text: computed once outside the engine, with
// Python's hashlib.md5 and base64.b64encode over the claims bytes written by
// hand (the compact layout, its escapes, hardware_lock null), and pasted in.
// Nothing here is rebuilt with the engine's own base64 or digest, so a fault
// shared by the engine and its helpers cannot pass for a match.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvane_auth/token_engine.hpp"

namespace quorvane::auth {
namespace {

using namespace std::literals;

struct LiteralToken {
  std::string_view key_hex;  // the 32-byte signing key
  std::int64_t now;
  std::string_view user_id;
  std::string_view email;
  std::string_view role;
  std::string_view tenant_id;
  std::string_view access_token;
  std::string_view refresh_token;
};

// The documented example (u1, e1, admin, t1 at 1700000000) first; then empty
// texts, the program's own defaults and benchmark claims, every escape, UTF-8
// text, the epoch, and payloads of each padding.
constexpr LiteralToken kTokens[] = {
    {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", 1700000000, "u1"sv, "e1"sv, "admin"sv, "t1"sv,
     "eyJzdWIiOiJ1MSIsImVtYWlsIjoiZTEiLCJyb2xlIjoiYWRtaW4iLCJ0ZW5hbnRfaWQiOiJ0MSIsImlhdCI6MTcwMDAw"
     "MDAwMCwiZXhwIjoxNzAwMDg2NDAwLCJoYXJkd2FyZV9sb2NrIjpudWxsfQ==.c7950d507f5c3334976c4f4aad7b412c",
     "refr_e4774cdda0793f86414e8b9140bb6db4"},
    {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", 1700000000, ""sv, ""sv, ""sv, ""sv,
     "eyJzdWIiOiIiLCJlbWFpbCI6IiIsInJvbGUiOiIiLCJ0ZW5hbnRfaWQiOiIiLCJpYXQiOjE3MDAwMDAwMDAs"
     "ImV4cCI6MTcwMDA4NjQwMCwiaGFyZHdhcmVfbG9jayI6bnVsbH0=.2eb96c6a44e82e5ca0cbebd184a4cf55",
     "refr_d41d8cd98f00b204e9800998ecf8427e"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 1765800000, "usr_quorvane_01"sv,
     "admin@quorvane.dev"sv, "admin"sv, "vexmoor_labs"sv,
     "eyJzdWIiOiJ1c3JfcXVvcnZhbmVfMDEiLCJlbWFpbCI6ImFkbWluQHF1b3J2YW5lLmRldiIsInJvbGUiOiJhZG1pbiIsInRlbmFudF9pZCI6InZleG1vb3"
     "JfbGFicyIsImlhdCI6MTc2NTgwMDAwMCwiZXhwIjoxNzY1ODg2NDAwLCJoYXJkd2FyZV9sb2NrIjpudWxsfQ==.a7e4fd60c0ce56fe4119186c2c294635",
     "refr_84e276bb7a63d37403f83831d40ee52b"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1765800000, "user_0"sv, "bench@quorvane.dev"sv,
     "engineer"sv, "tenant_alpha"sv,
     "eyJzdWIiOiJ1c2VyXzAiLCJlbWFpbCI6ImJlbmNoQHF1b3J2YW5lLmRldiIsInJvbGUiOiJlbmdpbmVlciIsInRlbmFudF9pZCI6InRlbmFudF9hbH"
     "BoYSIsImlhdCI6MTc2NTgwMDAwMCwiZXhwIjoxNzY1ODg2NDAwLCJoYXJkd2FyZV9sb2NrIjpudWxsfQ==.299c504e8addc8d8ae3cb40d53379236",
     "refr_b4dd4e1b568e30e7ccc1a9ad3c7dadc0"},
    {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0", 4102444800, "a\"b\\c/d"sv,
     "tab\x09here\x0anl"sv, "\x1b[0m\x7f"sv, "\x00\x01\x1f"sv,
     "eyJzdWIiOiJhXCJiXFxjL2QiLCJlbWFpbCI6InRhYlx0aGVyZVxubmwiLCJyb2xlIjoiXHUwMDFiWzBtfyIsInRlbmFudF9pZCI6Ilx1MDAwMFx1MDAwMV"
     "x1MDAxZiIsImlhdCI6NDEwMjQ0NDgwMCwiZXhwIjo0MTAyNTMxMjAwLCJoYXJkd2FyZV9sb2NrIjpudWxsfQ==.9c0e187030175186e97316a94247b781",
     "refr_5fc90793e6f2c2db663dbbf68416ddf9"},
    {"0101010101010101010101010101010101010101010101010101010101010101", 0,
     "J\xc3\xb6rg \xe2\x9c\x94 \xf0\x9f\x98\x80"sv, "j@x"sv, "r\x0c\x08\x0d"sv, "\xc3\xa9t\xc3\xa9"sv,
     "eyJzdWIiOiJKw7ZyZyDinJQg8J+YgCIsImVtYWlsIjoiakB4Iiwicm9sZSI6InJcZlxiXHIiLCJ0ZW5hbnRfaWQiOiLDqX"
     "TDqSIsImlhdCI6MCwiZXhwIjo4NjQwMCwiaGFyZHdhcmVfbG9jayI6bnVsbH0=.90753ede16d8f780f03236f04a4aece9",
     "refr_0bf0aeec7cd4b69c166988ba99fc9600"},
    {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", 1700000000, "ab"sv, ""sv, ""sv, ""sv,
     "eyJzdWIiOiJhYiIsImVtYWlsIjoiIiwicm9sZSI6IiIsInRlbmFudF9pZCI6IiIsImlhdCI6MTcwMDAwMDAwMC"
     "wiZXhwIjoxNzAwMDg2NDAwLCJoYXJkd2FyZV9sb2NrIjpudWxsfQ==.072cc888a141f50d3f70d1e854135dfd",
     "refr_187ef4436122d1cc2f40dc2b92f0eba0"},
};

SigningKey key_from_hex(std::string_view hex) {
  SigningKey key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return key;
}

TEST(LegacyTokenTableTest, IssuesAndVerifiesEachTokenByteForByte) {
  for (const LiteralToken& row : kTokens) {
    SCOPED_TRACE(row.access_token);
    const TokenEngine engine(key_from_hex(row.key_hex));
    const auto pair = engine.issue_token_at(row.now, row.user_id, row.email, row.role, row.tenant_id);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    EXPECT_EQ(pair->access_token, row.access_token);
    EXPECT_EQ(pair->refresh_token, row.refresh_token);

    const auto claims = engine.verify_token_at(row.now, row.access_token);
    ASSERT_TRUE(claims.has_value()) << claims.error();
    EXPECT_EQ(claims->sub, row.user_id);
    EXPECT_EQ(claims->email, row.email);
    EXPECT_EQ(claims->role, row.role);
    EXPECT_EQ(claims->tenant_id, row.tenant_id);
    EXPECT_EQ(claims->iat, row.now);
    EXPECT_EQ(claims->exp, row.now + 86400);
    EXPECT_FALSE(claims->hardware_lock.has_value());
  }
}

}  // namespace
}  // namespace quorvane::auth
