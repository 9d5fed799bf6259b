/*
 * Holds the HMAC-SHA256, HKDF-SHA256 and Ed25519 primitives to vectors published in RFCs, and
 * holds a key advanced over a prefix to the plain key it came from. Inputs and expected results
 * are written as hex or base64url text: small helpers turn the inputs into bytes, and results go
 * back to text where they are compared with it, so a failure prints something readable. The
 * Ed25519 tests assert crypto_ready() before they build a signer; the HMAC and HKDF tests run
 * without it.
 */
#include "jwt/jws_signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/base64url.hpp"

namespace quorvane::auth::detail {
namespace {

// Reads two digits a step, so "4a656665" gives the four bytes 4a 65 66 65. The text must hold an
// even number of hex digits; std::stoi throws on a pair that does not start with one.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// The decoder appends to a std::string, so its result is copied into a byte vector. EXPECT_TRUE is
// used because GoogleTest's ASSERT macros cannot stand in a function that returns a value.
std::vector<std::uint8_t> from_b64url(std::string_view text) {
  std::string bytes;
  EXPECT_TRUE(base64url_decode_append(text, bytes)) << text;
  return {bytes.begin(), bytes.end()};
}

// Takes any range of bytes, so vectors, tags, public keys and signatures share it. The high half
// comes first: 0x5b gives "5b".
template <class Bytes>
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Borrows the text without copying; the characters must outlive the span.
std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(HmacSha256Test, MatchesPublishedVectors) {
  struct Vector {
    std::vector<std::uint8_t> key;
    std::string message;
    std::string_view tag_hex;
  };
  const Vector vectors[] = {
      // RFC 4231 test cases 2 and 6 (a key longer than a block is hashed first).
      {from_hex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& [key, message, tag_hex] : vectors) {
    const HmacSha256Key keyed(key);
    EXPECT_EQ(hex(keyed.mac(message)), tag_hex);
    // The keyed states are not changed by use.
    EXPECT_EQ(hex(keyed.mac(message)), tag_hex);
    // Splits the message after 5 bytes ("what " and the rest) to show that a tag over two pieces
    // equals the tag over the whole. first(5) needs a message of at least 5 bytes.
    EXPECT_EQ(hex(keyed.mac(span_of(message).first(5), span_of(message).subspan(5))), tag_hex);
  }
}

// A key that has taken a prefix's whole blocks gives the tags of the plain
// key, for prefixes just under, at and over the block boundaries.
TEST(HmacSha256Test, KeyAfterAPrefixGivesTheTagsOfTheWholeMessage) {
  const HmacSha256Key keyed(span_of("a key of thirty-two bytes or more"));
  const std::string message(300, 'm');
  for (const std::size_t prefix : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 200u}) {
    const HmacSha256Key after = keyed.after(std::string_view(message).substr(0, prefix));
    // The prefix rounded down to whole 64-byte blocks: 200 gives 192, where 192 % 64 is 0 and 192
    // + 64 exceeds 200.
    const std::size_t taken = hmac_whole_blocks(prefix);
    EXPECT_EQ(taken % 64, 0u);
    EXPECT_GT(taken + 64, prefix);
    // The advanced key has already absorbed the first taken bytes, so it is given only what
    // follows them. With prefix 200 that is 8, 9 and 108 bytes; with prefix 64 and size 64 it is
    // nothing at all.
    for (const std::size_t size : {prefix, prefix + 1, std::size_t{300}})
      EXPECT_EQ(hex(after.mac(std::string_view(message).substr(taken, size - taken))),
                hex(keyed.mac(std::string_view(message).substr(0, size))))
          << "prefix " << prefix << ", message " << size;
  }
}

// RFC 7515 appendix A.1: the JWS signed with HMAC SHA-256.
TEST(HmacSha256Test, SignsTheJwsOfRfc7515AppendixA1) {
  const auto key =
      from_b64url("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  // A JWS signs the encoded text, dot included, and not the decoded JSON.
  const std::string_view signing_input =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
  const HmacSha256Tag tag = HmacSha256Key(key).mac(signing_input);
  std::string encoded;
  base64url_append({reinterpret_cast<const char*>(tag.data()), tag.size()}, encoded);
  EXPECT_EQ(encoded, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

// RFC 5869 appendix A, test cases 1 and 3 (SHA-256).
TEST(HkdfSha256Test, MatchesPublishedVectors) {
  struct Vector {
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> input_key;
    std::vector<std::uint8_t> info;
    std::string_view okm_hex;
  };
  const Vector vectors[] = {
      {from_hex("000102030405060708090a0b0c"), std::vector<std::uint8_t>(22, 0x0b), from_hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{},
       std::vector<std::uint8_t>(22, 0x0b),
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& [salt, input_key, info, okm_hex] : vectors) {
    // The size of the output span sets how much is derived, so it is fixed before the call. 84 hex
    // digits ask for 42 bytes, more than one 32-byte SHA-256 output, so the expansion has to run a
    // second round.
    std::vector<std::uint8_t> okm(okm_hex.size() / 2);
    hkdf_sha256(salt, input_key, {reinterpret_cast<const char*>(info.data()), info.size()}, okm);
    EXPECT_EQ(hex(okm), okm_hex);
  }
}

TEST(Ed25519Test, SignsAndVerifiesRfc8032Test1) {
  ASSERT_TRUE(crypto_ready());
  const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // A span of fixed extent needs exactly 32 bytes behind the pointer; the 64 digits above supply
  // them.
  const Ed25519Signer signer(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(hex(signer.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, which is why an exact value can be expected, even for an
  // empty message.
  const Ed25519Signature signature = signer.sign("");
  EXPECT_EQ(hex(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd2"
            "5bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(signature, "", signer.public_key()));
  EXPECT_FALSE(ed25519_verify(signature, "x", signer.public_key()));
}

// RFC 8037 appendix A: the key of A.1 and A.2, the JWS of A.4.
TEST(Ed25519Test, SignsTheJwsOfRfc8037AppendixA4) {
  ASSERT_TRUE(crypto_ready());
  const auto d = from_b64url("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
  const auto x = from_b64url("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  const Ed25519Signer signer(std::span<const std::uint8_t, 32>(d.data(), 32));
  EXPECT_EQ(std::vector<std::uint8_t>(signer.public_key().begin(), signer.public_key().end()), x);

  const std::string_view signing_input = "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc";
  const Ed25519Signature signature = signer.sign(signing_input);
  std::string encoded;
  base64url_append({reinterpret_cast<const char*>(signature.data()), signature.size()}, encoded);
  EXPECT_EQ(encoded, "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg");
  EXPECT_TRUE(ed25519_verify(signature, signing_input, signer.public_key()));

  // One flipped bit in a copy must be enough to fail; the good signature above stays untouched.
  Ed25519Signature tampered = signature;
  tampered[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(tampered, signing_input, signer.public_key()));
}

}  // namespace
}  // namespace quorvane::auth::detail
