// Inputs of 16 MiB made to cost time: members by the hundred thousand, each
// named once, in the header and claims of a token and in a JWK Set, and
// forged tokens of the largest size the program reads given to verify and
// refresh. Each is answered in time in
// proportion to its size. ctest gives each test here 60 seconds: a reader
// that searched a list of names for every name would take hours.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/refresh_command.hpp"
#include "end_to_end.hpp"
#include "jwt/jws_header_reader.hpp"
#include "jwt_forging.hpp"
#include "program_runner.hpp"
#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_decoding.hpp"

namespace quorvane::cli::testing {
namespace {

constexpr std::size_t kSize = std::size_t{16} << 20;
// The most the program reads from standard input.
constexpr std::size_t kLargestToken = std::size_t{16} << 20;
constexpr std::string_view kHsSecret = "a secret of at least 32 bytes, for HS256";

// `{"first member",` then distinct members up to `size` bytes, each holding
// a small object that names the same member as its neighbours', then `}`.
std::string many_members(std::string_view first, std::size_t size) {
  std::string json = "{" + std::string(first);
  for (std::size_t i = 0; json.size() < size - 32; ++i) json += ",\"m" + std::to_string(i) + "\":{\"a\":[1]}";
  return json + "}";
}

TEST(HugeInputTest, TheHeaderReaderTakesHundredsOfThousandsOfMembers) {
  const std::string header = many_members(R"("alg":"HS256")", kSize);
  EXPECT_TRUE(auth::detail::read_jws_header(header));
  EXPECT_EQ(auth::detail::read_jws_header(header.substr(0, header.size() - 1) + R"(,"m9":0})").error().message(),
            "the token header names a member twice: \"m9\"");
}

TEST(HugeInputTest, TheClaimsReaderTakesHundredsOfThousandsOfMembers) {
  const std::string claims = many_members(R"("exp":2000000000)", kSize);
  const auto engine = auth::JwtEngine::create(std::vector{auth::forging::hs256_key("hs", kHsSecret)});
  ASSERT_TRUE(engine);
  const auto verified =
      engine->verify_access_token_at(1700000000, auth::forging::hs256_token(kHsSecret, R"({"alg":"HS256"})", claims));
  EXPECT_TRUE(verified) << verified.error();
}

// decode reads the claims of a token without its key.
TEST(HugeInputTest, TheDecodeReaderTakesHundredsOfThousandsOfMembers) {
  const std::string claims = many_members(R"("exp":2000000000)", kSize);
  const auto decoded = auth::decode_token(auth::forging::signing_input(R"({"alg":"HS256"})", claims) + ".c2ln");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_GT(decoded->claims.members.size(), kSize / 20);
}

TEST(HugeInputTest, AKeySetOfTheLargestSizeIsReadInTime) {
  // A key set of 1 MiB, the most read: thousands of keys, and members of
  // their own in each.
  std::string set = R"({"keys":[)";
  for (std::size_t i = 0; set.size() < (std::size_t{1} << 20) - 200; ++i) {
    set += R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","kid":"k)" +
           std::to_string(i) + R"(","n)" + std::to_string(i) + R"(":{"m":0}},)";
  }
  set.back() = ']';
  set += '}';
  const auto keys = auth::read_public_jwks(set, "the set");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_GT(keys->size(), 5000u);
  EXPECT_TRUE(auth::JwtEngine::create(*keys));
}

class HugeTokenEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = run_program({.args = {"keys", "generate"}}).out; }

  static Outcome run(std::vector<std::string> args, const std::string& token, std::vector<std::string> launcher = {}) {
    return run_program({.args = std::move(args),
                        .environment = {"QUORVANE_SIGNING_KEY=" + key_},
                        .input = token,
                        .launcher = std::move(launcher)});
  }

  static inline std::string key_;
};

// The header is refused unread, before any key is looked for, by every
// command that verifies.
TEST_F(HugeTokenEndToEndTest, AHugeHeaderIsRefusedUnread) {
  const std::string token =
      auth::forging::signing_input(many_members(R"("alg":"EdDSA")", (kLargestToken - 64) / 4 * 3), "{}") + ".c2ln";
  const std::string jwks = ::testing::TempDir() + "quorvane_huge_" + std::to_string(::getpid()) + ".json";
  std::FILE* file = std::fopen(jwks.c_str(), "w");
  ASSERT_NE(file, nullptr);
  const std::string published =
      run_program({.args = {"keys", "public"}, .environment = {"QUORVANE_SIGNING_KEY=" + key_}}).out;
  std::fputs(published.c_str(), file);
  std::fclose(file);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"verify", "--json"}, {"verify", "--json", "--jwks", jwks}, {"refresh", "--json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run(args, token);
    EXPECT_EQ(outcome.err, "Error: " + std::string(auth::kJwtHeaderTooLong) + "\n");
    EXPECT_EQ(outcome.exit_status, 1);
  }
  std::remove(jwks.c_str());
}

// A forged refresh token, with our header and claims of 16 MiB, is refused
// at its signature; nothing reads its claims first. Under an address-space
// limit that holds the token a few times over, but not the copies that
// decoding and reading its claims would take (over 180 MB).
TEST_F(HugeTokenEndToEndTest, AForgedRefreshTokenIsRefusedAtItsSignature) {
  const Outcome pair =
      run_program({.args = {"issue", "--json", "-u", "ada"}, .environment = {"QUORVANE_SIGNING_KEY=" + key_}});
  ASSERT_EQ(pair.exit_status, 0) << pair.err;
  const std::size_t start = pair.out.find(R"("refresh_token":")") + 17;
  const std::string header = pair.out.substr(start, pair.out.find('.', start) - start);
  const std::string claims = auth::forging::b64url(many_members(R"("exp":2000000000)", (kLargestToken - 256) / 4 * 3));
  const std::string token = header + "." + claims + "." + std::string(43, 'A');
  ASSERT_GT(token.size(), kLargestToken - 512);
  ASSERT_LE(token.size(), kLargestToken);

  std::vector<std::string> launcher;
#ifndef QUORVANE_AUTH_SANITIZED  // the sanitizers need more address space than the limit leaves
  // Small thread stacks, with room for one per worker, as the program starts one a processor.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const std::string limits = "ulimit -s 1024 && ulimit -v " + std::to_string(80000 + 1024 * processors);
  launcher = {"/bin/bash", "-c", limits + " && exec \"$0\" \"$@\""};
#endif
  for (const auto& args : std::vector<std::vector<std::string>>{{"refresh"}, {"refresh", "--json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run(args, token, launcher);
    EXPECT_EQ(outcome.err, "Error: " + std::string(auth::kSignatureMismatch) + "\n");
    EXPECT_EQ(outcome.exit_status, 1);
  }
}

}  // namespace
}  // namespace quorvane::cli::testing
