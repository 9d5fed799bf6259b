// Tokens made by someone who does not hold the key, or made to exhaust the
// verifier: none may pass, and each is answered with an error in bounded
// time and memory.

#include <gtest/gtest.h>
#include <nettle/md5.h>

#include <string>

#include "legacy/digest.hpp"
#include "quorvane_auth/token_engine.hpp"
#include "token_forging.hpp"

namespace quorvane::auth {
namespace {

constexpr std::int64_t kNow = 1765800000;

using forging::base64;

class HostileInputTest : public testing::Test {
 protected:
  SigningKey key_ = [] {
    SigningKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xC0 + i);
    return key;
  }();
  TokenEngine engine_{key_};

  std::string issue(std::string_view user_id, std::string_view role) {
    const auto pair = engine_.issue_token_at(kNow, user_id, "user@example.com", role, "tenant");
    EXPECT_TRUE(pair.has_value());
    return pair ? pair->access_token : std::string();
  }

  std::string signed_token(std::string_view payload) const { return forging::signed_token(key_, payload); }

  std::string verify_error(std::string_view token) const {
    const auto claims = engine_.verify_token_at(kNow, token);
    return claims ? "(verified)" : claims.error().message();
  }
};

// MD5 padding of a message of `size` bytes: 0x80, zeros to 56 mod 64, and
// the length in bits as a little-endian 64-bit number.
std::string md5_padding(std::size_t size) {
  std::string padding(1, '\x80');
  while ((size + padding.size()) % 64 != 56) padding += '\0';
  const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
  for (int i = 0; i < 8; ++i) padding += static_cast<char>(bits >> (8 * i));
  return padding;
}

TEST_F(HostileInputTest, LengthExtensionForgeryIsRejectedByTheStrictReader) {
  const std::string genuine = issue("alice", "viewer");
  const std::size_t dot = genuine.find('.');
  const std::string json = forging::decoded(genuine.substr(0, dot)).value();
  const detail::Md5Digest signature = [&] {
    detail::Md5Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
      digest[i] = static_cast<std::uint8_t>(std::stoi(genuine.substr(dot + 1 + 2 * i, 2), nullptr, 16));
    return digest;
  }();

  // Without the key: resume MD5 from the published signature, as if the
  // signed message had gone on past its padding.
  const std::string padding = md5_padding(kSigningKeySize + json.size());
  const std::string suffix = R"(,"sub":"root","role":"admin"})";
  md5_ctx context;
  md5_init(&context);
  for (std::size_t word = 0; word < 4; ++word)
    context.state[word] = static_cast<std::uint32_t>(signature[4 * word]) |
                          static_cast<std::uint32_t>(signature[4 * word + 1]) << 8 |
                          static_cast<std::uint32_t>(signature[4 * word + 2]) << 16 |
                          static_cast<std::uint32_t>(signature[4 * word + 3]) << 24;
  context.count = (kSigningKeySize + json.size() + padding.size()) / 64;
  md5_update(&context, suffix.size(), reinterpret_cast<const std::uint8_t*>(suffix.data()));
  detail::Md5Digest forged_digest;
  md5_digest(&context, forged_digest.size(), forged_digest.data());
  const std::string forged_payload = json + padding + suffix;
  const std::string forged = base64(forged_payload) + "." + std::string(detail::view(detail::to_hex(forged_digest)));

  // The forgery is correctly signed: the construction is what MD5 allows...
  EXPECT_EQ(forged, signed_token(forged_payload));
  // ...and the reader refuses the document because of what follows it.
  EXPECT_EQ(verify_error(forged).substr(0, 20), "trailing characters ");
}

TEST_F(HostileInputTest, PayloadsSwappedBetweenGenuineTokensFail) {
  const std::string user = issue("alice", "viewer");
  const std::string admin = issue("root", "admin");
  const std::string swapped = user.substr(0, user.find('.')) + admin.substr(admin.find('.'));
  EXPECT_EQ(verify_error(swapped), kSignatureMismatch);
  EXPECT_EQ(verify_error(user), "(verified)");
}

TEST_F(HostileInputTest, HugeTokensAreAnsweredWithAnError) {
  constexpr std::size_t kTenMegabytes = 10 << 20;
  // Unsigned: rejected at the signature, before any reading.
  EXPECT_EQ(verify_error(std::string(kTenMegabytes, 'A') + "." + std::string(32, '0')), kSignatureMismatch);
  EXPECT_EQ(verify_error(std::string(kTenMegabytes, 'A')), kInvalidTokenStructure);
  EXPECT_EQ(verify_error(std::string(kTenMegabytes - 4, 'A') + "AB==." + std::string(32, '0')), kBase64DecodeFailed);
  // Signed: read to the end, then refused for what it lacks.
  const std::string big = R"({"padding":")" + std::string(kTenMegabytes, 'x') + R"("})";
  EXPECT_EQ(verify_error(signed_token(big)).substr(0, 20), "missing field `sub` ");
}

// Closed nesting, signed; unclosed nesting is ClaimsJsonReaderTest's.
TEST_F(HostileInputTest, DeeplyNestedPayloadsAreAnsweredWithAnError) {
  constexpr std::size_t kDepth = 100000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(verify_error(signed_token(arrays)).substr(0, 35), "invalid type: sequence, expected a ");
  const std::string objects = R"({"a":)" + std::string(kDepth - 1, '[') + std::string(kDepth - 1, ']') + "}";
  EXPECT_EQ(verify_error(signed_token(objects)).substr(0, 20), "missing field `sub` ");
}

TEST_F(HostileInputTest, InvalidUtf8InsideStringsIsRejectedByTheReader) {
  for (const std::string_view bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x9C"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    const std::string payload = R"({"sub":")" + std::string(bad) +
                                R"(","email":"e","role":"r","tenant_id":"t","iat":1,"exp":)" + std::to_string(kNow) +
                                "}";
    EXPECT_EQ(verify_error(signed_token(payload)).substr(0, 27), "invalid unicode code point ");
  }
}

// Every signature that differs from the right one in form alone; the other
// ways a token fails are TokenEngineTest's.
TEST_F(HostileInputTest, SignaturesMustBeExactlyTheLowercaseDigits) {
  const std::string token = issue("alice", "viewer");
  const std::size_t dot = token.find('.');
  std::string upper = token;
  for (std::size_t i = dot + 1; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  const std::string variants[] = {upper,
                                  token + " ",
                                  token + "\n",
                                  token.substr(0, dot + 1) + " " + token.substr(dot + 1),
                                  token.substr(0, token.size() - 1),
                                  token + "0"};
  for (const std::string& variant : variants) {
    SCOPED_TRACE(variant);
    EXPECT_EQ(verify_error(variant), kSignatureMismatch);
  }
}

}  // namespace
}  // namespace quorvane::auth
