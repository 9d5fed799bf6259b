/*
 * Pins down how JWKs are read, refused, written and generated, using fixed key texts and JSON
 * assembled by small string helpers. A test passes that JSON to the private or the public reader
 * and compares either the parsed keys or the exact error text, which starts with the setting name
 * given as the source. The refusal tests are tables of input and expected message that run through
 * one shared helper. Output from the writer and the generator is fed back into the readers, so
 * both directions have to agree. Tests share constants only, so they can run in any order.
 */
#include "quorvane_auth/jwk.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "text/base64url.hpp"

namespace quorvane::auth {
namespace {

// RFC 8037 appendix A.1 and A.3: an Ed25519 key and its RFC 7638 thumbprint.
constexpr std::string_view kRfc8037D = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr std::string_view kRfc8037X = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr std::string_view kRfc8037Thumbprint = "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k";
// RFC 7515 appendix A.1: a 64-byte HMAC key.
constexpr std::string_view kRfc7515K =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";

// The Ed25519 key whose seed is 32 zero bytes, a placeholder.
constexpr std::string_view kZeroD = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kZeroX = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik";

// Passed as the source to both readers. Their messages begin with it, so the expected texts in the
// tables start with a space and are appended to this name.
constexpr std::string_view kSource = "QUORVANE_SIGNING_KEY";

// Fails the calling test when the text does not decode, but does not stop it: EXPECT lets the
// helper go on and return whatever was appended. Callers that rely on the length check it
// themselves.
std::string decoded(std::string_view text) {
  std::string bytes;
  EXPECT_TRUE(detail::base64url_decode_append(text, bytes)) << text;
  return bytes;
}

std::string encoded(std::string_view bytes) {
  std::string text;
  detail::base64url_append(bytes, text);
  return text;
}

// Copies by length rather than up to a terminator, so zero bytes inside a key survive and the
// result does not depend on the span's storage afterwards.
std::string bytes_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Splices extra in unchecked, just before the closing brace, so it has to bring its own leading
// comma, as in `,"kid":"a"`. The refusal table uses this to break the JSON on purpose, and takes
// the size of the plain result as a byte offset, so a change to the layout here moves the expected
// positions along with it.
std::string ed25519_jwk(std::string_view extra = "") {
  return R"({"kty":"OKP","crv":"Ed25519","d":")" + std::string(kRfc8037D) + R"(","x":")" + std::string(kRfc8037X) +
         "\"" + std::string(extra) + "}";
}

// The same splice as for the Ed25519 key: extra follows the "k" member and must start with a
// comma.
std::string hmac_jwk(std::string_view extra = "") {
  return R"({"kty":"oct","k":")" + std::string(kRfc7515K) + "\"" + std::string(extra) + "}";
}

// Runs the reader that is expected to refuse the text and returns its message. If the text is
// accepted after all, the test is marked as failed and an empty string comes back, so error() is
// not called on a result that holds keys and the caller's comparison fails as well.
std::string error_of(std::string_view json, bool is_public = false) {
  const auto keys = is_public ? read_public_jwks(json, kSource) : read_private_jwks(json, kSource);
  EXPECT_FALSE(keys.has_value()) << json;
  // Whatever is wrong with a key set, it is the key setting's fault.
  if (!keys) {
    EXPECT_EQ(keys.error().code(), JwtErrorCode::kKeySetting) << json;
  }
  return keys ? std::string() : keys.error().message();
}

TEST(JwkTest, ThumbprintOfThePublishedKeyIsThePublishedOne) {
  Ed25519PublicKey x{};
  const std::string bytes = decoded(kRfc8037X);
  // Has to be an ASSERT: x has a fixed size, and copying a longer decoded string into it would
  // write past its end.
  ASSERT_EQ(bytes.size(), x.size());
  std::copy(bytes.begin(), bytes.end(), x.begin());
  EXPECT_EQ(ed25519_thumbprint(x), kRfc8037Thumbprint);
}

// A bare JWK, not wrapped in a set, is read as a list of one key. The spaces and line breaks
// around it are accepted, as JSON allows them there.
TEST(JwkTest, ReadsAnEd25519KeyAndNamesItByItsThumbprintWhenItHasNoKid) {
  const auto keys = read_private_jwks("  \n" + ed25519_jwk() + "\n", kSource);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_EQ(keys->size(), 1U);
  const Jwk& key = keys->front();
  EXPECT_EQ(key.algorithm, JwsAlgorithm::kEdDSA);
  EXPECT_EQ(key.kid, kRfc8037Thumbprint);
  EXPECT_FALSE(key.kid_given);
  EXPECT_EQ(bytes_of(key.secret), decoded(kRfc8037D));
  EXPECT_EQ(bytes_of(key.public_key), decoded(kRfc8037X));
}

TEST(JwkTest, ReadsTheOptionalMembersThatFit) {
  const auto keys = read_private_jwks(
      ed25519_jwk(R"(,"kid":"main \u00e9","alg":"EdDSA","use":"sig","key_ops":["sign"],"x5t":"unknown")"), kSource);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(keys->front().kid, "main \xc3\xa9");
  EXPECT_TRUE(keys->front().kid_given);

  const auto hmac = read_private_jwks(hmac_jwk(R"(,"kid":"h","alg":"HS256","use":"sig")"), kSource);
  ASSERT_TRUE(hmac.has_value()) << hmac.error();
  EXPECT_EQ(hmac->front().algorithm, JwsAlgorithm::kHS256);
  EXPECT_EQ(hmac->front().kid, "h");
  EXPECT_EQ(bytes_of(hmac->front().secret), decoded(kRfc7515K));
}

// The two inputs differ only in "use", so equal ids show that the id depends on the key bytes and
// not on the other members.
TEST(JwkTest, AnHmacKeyWithoutKidGetsAStableIdThatIsNotAHashOfTheKey) {
  const auto first = read_private_jwks(hmac_jwk(), kSource);
  const auto second = read_private_jwks(hmac_jwk(R"(,"use":"sig")"), kSource);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Refers into first, which lives to the end of the test, so the later comparisons can keep using
  // it.
  const std::string& kid = first->front().kid;
  EXPECT_FALSE(first->front().kid_given);
  EXPECT_EQ(kid, second->front().kid);
  // An id is 16 bytes, or 128 bits, which takes 22 base64url characters without padding.
  EXPECT_EQ(decoded(kid).size(), 16U);

  // Ids already in use name keys in tokens issued before: they never change.
  // Computed with Python's hmac: the first 16 bytes of HMAC-SHA256 of the
  // label under the key, for a key of one block and one longer than a block.
  EXPECT_EQ(kid, "taKE8D0ak0fWK0mt8hNC_g");
  // HMAC-SHA256 works on blocks of 64 bytes and hashes a longer key before use. The first key
  // fills one block exactly, so this second one is needed to cover the other path.
  const auto long_key = read_private_jwks(
      R"({"kty":"oct","k":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw"})",
      kSource);
  ASSERT_TRUE(long_key.has_value()) << long_key.error();
  EXPECT_EQ(long_key->front().kid, "J7BXQsLMp9F2bGwCeK6oIg");

  // Not the SHA-256 thumbprint a reader might expect of an "oct" key.
  const std::string other = R"({"kty":"oct","k":")" + encoded(std::string(32, 'a')) + "\"}";
  const auto another = read_private_jwks(other, kSource);
  ASSERT_TRUE(another.has_value());
  EXPECT_NE(another->front().kid, kid);
}

// One row of a refusal table. The loops unpack it by position, so json has to stay ahead of
// problem.
struct BadKey {
  std::string json;
  std::string problem;  // what the message says after the source
};

TEST(JwkTest, RefusesBadPrivateKeysNamingTheSettingButNoKeyMaterial) {
  const std::string d(kRfc8037D);
  const std::string x(kRfc8037X);
  // Valid base64url of the right length, so the decoding and length checks pass and only the
  // comparison with the key derived from "d" can refuse it.
  const std::string other_x = encoded(std::string(32, '\x07'));
  // An unfinished object: each row that starts with it adds the remaining members and the closing
  // brace.
  const std::string okp = R"({"kty":"OKP","crv":"Ed25519",)";
  const std::string key = " holds a key that ";
  // The length rows follow from base64url arithmetic. 32 bytes take 43 characters, 258 bits, so
  // the last character carries two spare bits that must be zero. Cutting "d" to 41 characters and
  // adding "A" gives 42, which is 31 bytes; adding "AAAA" to all 43 gives 47, which is 35 bytes.
  // Ending in "B" instead sets a spare bit, so the text is refused as an encoding, not as a
  // length. In the byte positions, the closing brace of the plain key is at size() - 1, so
  // whatever comes after a comma put in its place starts at size().
  const BadKey cases[] = {
      // Lengths and encodings.
      {okp + R"("d":")" + d.substr(0, 41) + R"(A","x":")" + x + "\"}",
       key + "has a \"d\" of 31 bytes where an Ed25519 key has 32"},
      {okp + R"("d":")" + d + "AAAA" + R"(","x":")" + x + "\"}",
       key + "has a \"d\" of 35 bytes where an Ed25519 key has 32"},
      {okp + R"("d":")" + d + R"(=","x":")" + x + "\"}",
       key + "has a \"d\" that is not base64url (RFC 4648 section 5, unpadded)"},
      {okp + R"("d":")" + d.substr(0, 42) + R"(B","x":")" + x + "\"}",
       key + "has a \"d\" that is not base64url (RFC 4648 section 5, unpadded)"},
      {okp + R"("d":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A","x":")" + x + "\"}",
       key + "has a \"d\" that is not base64url (RFC 4648 section 5, unpadded)"},
      {okp + R"("d":")" + d + R"(","x":")" + x.substr(0, 40) + "\"}",
       key + "has an \"x\" of 30 bytes where an Ed25519 key has 32"},
      {okp + R"("d":")" + d + R"(","x":")" + other_x + "\"}",
       key + "has an \"x\" that is not the public key of its \"d\""},
      {R"({"kty":"oct","k":")" + encoded(std::string(31, 'k')) + "\"}",
       key + "has a \"k\" of 31 bytes where HS256 needs at least 32"},
      {R"({"kty":"oct","k":"a+b/"})", key + "has a \"k\" that is not base64url (RFC 4648 section 5, unpadded)"},
      // Placeholders: zero bytes only, with the public part that fits them.
      {okp + R"("d":")" + std::string(kZeroD) + R"(","x":")" + std::string(kZeroX) + "\"}",
       key + "has a \"d\" of zero bytes only, a placeholder rather than a key"},
      {R"({"kty":"oct","k":")" + encoded(std::string(32, '\0')) + "\"}",
       key + "has a \"k\" of zero bytes only, a placeholder rather than a key"},
      {R"({"kty":"oct","k":")" + encoded(std::string(64, '\0')) + "\"}",
       key + "has a \"k\" of zero bytes only, a placeholder rather than a key"},
      // Missing members and wrong types.
      {okp + R"("x":")" + x + "\"}", key + "has no \"d\", the private key"},
      {okp + R"("d":")" + d + "\"}", key + "has no \"x\""},
      {R"({"kty":"oct"})", key + "has no \"k\""},
      {R"({"crv":"Ed25519","d":")" + d + "\"}", key + "has no \"kty\""},
      {R"({"kty":"OKP","d":")" + d + "\"}", key + "has no \"crv\""},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","kid":7})", key + "has a \"kid\" that is not a string"},
      {okp + R"("d":[")" + d + R"("],"x":")" + x + "\"}", key + "has a \"d\" that is not a string"},
      {R"({"kty":null})", key + "has a \"kty\" that is not a string"},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","kid":""})", key + "has an empty \"kid\""},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","key_ops":"sign"})",
       key + "has a \"key_ops\" that is not an array"},
      // Key types and algorithms that do not fit.
      {R"({"kty":"AKP","n":"AQAB","e":"AQAB","d":")" + d + "\"}",
       key + "has a \"kty\" other than \"OKP\" (Ed25519), \"oct\" (HS256), \"RSA\" and \"EC\", the keys this program "
             "signs with"},
      {R"({"kty":"OKP","crv":"X25519","d":")" + d + R"(","x":")" + x + "\"}",
       key + "is an \"OKP\" key of a curve other than \"Ed25519\", the only one this program signs with"},
      {R"({"kty":"okp","crv":"Ed25519","d":")" + d + R"(","x":")" + x + "\"}",
       key + "has a \"kty\" other than \"OKP\" (Ed25519), \"oct\" (HS256), \"RSA\" and \"EC\", the keys this program "
             "signs with"},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","alg":"HS256"})",
       key + "has an \"alg\" other than \"EdDSA\", the one algorithm of an Ed25519 key"},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","alg":"Ed25519"})",
       key + "has an \"alg\" other than \"EdDSA\", the one algorithm of an Ed25519 key"},
      {R"({"kty":"oct","alg":"HS512","k":")" + std::string(kRfc7515K) + "\"}",
       key + "has an \"alg\" other than \"HS256\", the one algorithm of an \"oct\" key here"},
      {R"({"kty":"oct","alg":"EdDSA","k":")" + std::string(kRfc7515K) + "\"}",
       key + "has an \"alg\" other than \"HS256\", the one algorithm of an \"oct\" key here"},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","use":"enc"})",
       key + "is not meant for signing (its \"use\" is not \"sig\" or its \"key_ops\" lack \"sign\")"},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","key_ops":["verify"]})",
       key + "is not meant for signing (its \"use\" is not \"sig\" or its \"key_ops\" lack \"sign\")"},
      // JSON that is not a key.
      {"[" + ed25519_jwk() + "]", " holds JSON that is neither a JWK nor a JWK Set"},
      {"\"" + d + "\"", " holds JSON that is neither a JWK nor a JWK Set"},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","d":")" + d + "\"}",
       " holds JSON that names a member twice in one object"},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","x5c":[{"a":1,"a":2}]})",
       " holds JSON that names a member twice in one object"},
      {R"({"keys":[)" + okp + R"("d":")" + d + R"(","x":")" + x + R"(","kty":"OKP"}]})",
       " holds JSON that names a member twice in one object"},
      {okp + R"("d":")" + d + R"(","x":")" + x + R"(","n":)" + std::string(40, '[') + std::string(40, ']') + "}",
       " holds JSON that nests deeper than 32 levels"},
      {ed25519_jwk() + d,
       " does not hold valid JSON: The document root must not be followed by other values. (at byte " +
           std::to_string(ed25519_jwk().size()) + ")"},
      {ed25519_jwk(","), " does not hold valid JSON: Missing a name for object member. (at byte " +
                             std::to_string(ed25519_jwk().size()) + ")"},
      {ed25519_jwk(",\"k\":\"\xff\""), " does not hold valid JSON: Invalid encoding in string. (at byte " +
                                           std::to_string(ed25519_jwk().size() + 5) + ")"},
      {ed25519_jwk() + std::string(1, '\0') + "}", " holds a NUL byte, which JSON never has"},
      {"", " does not hold valid JSON: The document is empty. (at byte 0)"},
  };
  for (const auto& [json, problem] : cases) {
    // The rows share the same assertions, so the trace is what tells which input failed.
    SCOPED_TRACE(json);
    const std::string message = error_of(json);
    EXPECT_EQ(message, std::string(kSource) + problem);
    // The 20-character prefix is there for rows with a cut or altered "d": the full text would not
    // be found in a message quoting only part of it. Searching separately from the comparison
    // above keeps the rule in force if somebody edits an expected text.
    for (std::string_view secret : {std::string_view(d), kRfc7515K, std::string_view(d).substr(0, 20)})
      EXPECT_EQ(message.find(secret), std::string::npos);
  }
}

// The last two entries are the same Ed25519 key. They may stand together because their ids differ:
// one is given as "old", the other falls back to the thumbprint. The unknown "extra" member beside
// "keys" is ignored.
TEST(JwkTest, ASetSignsWithItsFirstKeyAndKeepsTheOthersInOrder) {
  const std::string set = R"({"keys":[)" + hmac_jwk(R"(,"kid":"new")") + "," + ed25519_jwk(R"(,"kid":"old")") + "," +
                          ed25519_jwk() + R"(],"extra":true})";
  const auto keys = read_private_jwks(set, kSource);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_EQ(keys->size(), 3U);
  EXPECT_EQ((*keys)[0].kid, "new");
  EXPECT_EQ((*keys)[0].algorithm, JwsAlgorithm::kHS256);
  EXPECT_EQ((*keys)[1].kid, "old");
  EXPECT_EQ((*keys)[2].kid, kRfc8037Thumbprint);
}

// One bad key refuses the whole set, even after a good one. Messages count keys from 1, so the
// second entry is "key 2". Ids must be unique across key types, and the check covers derived ids
// as well as given ones.
TEST(JwkTest, RefusesBadSets) {
  const std::string set = " holds a key set ";
  const BadKey cases[] = {
      {R"({"keys":[]})", set + "with no keys"},
      {R"({"keys":{}})", set + "whose \"keys\" is not an array"},
      {R"({"keys":[)" + ed25519_jwk(R"(,"kid":"a")") + "," + hmac_jwk(R"(,"kid":"a")") + "]}",
       set + "with two keys of the same \"kid\""},
      // Without kids, the same key twice has the same thumbprint.
      {R"({"keys":[)" + ed25519_jwk() + "," + ed25519_jwk() + "]}", set + "with two keys of the same \"kid\""},
      {R"({"keys":[)" + ed25519_jwk() + R"(,{"kty":"oct","k":"AAAA"}]})",
       set + "whose key 2 has a \"k\" of 3 bytes where HS256 needs at least 32"},
      {R"({"keys":[)" + ed25519_jwk() + R"(,{"kty":"OKP","crv":"Ed25519","x":")" + std::string(kRfc8037X) + "\"}]}",
       set + "whose key 2 has no \"d\", the private key"},
      {R"({"keys":[)" + ed25519_jwk() + R"(,{"kty":"EC","crv":"P-256"}]})", set + "whose key 2 has no \"x\""},
      {R"({"keys":[7]})", set + "whose key 1 is not a JSON object"},
      {R"({"keys":[)" + ed25519_jwk() + R"(,{"kty":"oct","k":")" + encoded(std::string(32, '\0')) + "\"}]}",
       set + "whose key 2 has a \"k\" of zero bytes only, a placeholder rather than a key"},
      {R"({"keys":[)" + hmac_jwk() + R"(,{"kty":"OKP","crv":"Ed25519","d":")" + std::string(kZeroD) + R"(","x":")" +
           std::string(kZeroX) + "\"}]}",
       set + "whose key 2 has a \"d\" of zero bytes only, a placeholder rather than a key"},
  };
  for (const auto& [json, problem] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(error_of(json), std::string(kSource) + problem);
  }
}

// Two of the five entries remain. The RSA key and the first Ed25519 key are marked for encryption,
// and X25519 is not a signing curve; its 3-byte "x" causes no error because the entry is skipped.
// The private reader, by contrast, refuses a key with "use":"enc". Here "key_ops" must allow
// verifying, where the private reader wants "sign".
TEST(JwkTest, APublishedSetGivesItsEd25519KeysAndPassesOverOthers) {
  const std::string set = R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB","kid":"rsa","use":"enc"},)"
                          R"({"kty":"OKP","crv":"X25519","x":"AAAA"},)"
                          R"({"kty":"OKP","crv":"Ed25519","x":")" +
                          encoded(std::string(32, 'e')) +
                          R"(","use":"enc"},)"
                          R"({"kty":"OKP","crv":"Ed25519","x":")" +
                          std::string(kRfc8037X) +
                          R"(","key_ops":["verify"]},)"
                          R"({"kty":"OKP","crv":"Ed25519","alg":"EdDSA","use":"sig","kid":"b","x":")" +
                          encoded(std::string(32, 'b')) + R"("}]})";
  const auto keys = read_public_jwks(set, kSource);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_EQ(keys->size(), 2U);
  // Positions count the keys that were kept, so the fourth entry of the input is at index 0.
  EXPECT_EQ((*keys)[0].kid, kRfc8037Thumbprint);
  EXPECT_EQ(bytes_of((*keys)[0].public_key), decoded(kRfc8037X));
  EXPECT_FALSE((*keys)[0].is_private());
  EXPECT_EQ((*keys)[1].kid, "b");
  EXPECT_EQ(bytes_of((*keys)[1].public_key), std::string(32, 'b'));
}

// Skipping has limits. A private member refuses the set whatever the key type, and an Ed25519 key
// with a short "x" or a foreign "alg" is an error, not an entry to pass over. A bare JWK is
// refused too, although the private reader accepts one.
TEST(JwkTest, RefusesPublishedSetsWithPrivatePartsOrNothingToVerifyWith) {
  const std::string x(kRfc8037X);
  const std::string pub = R"({"kty":"OKP","crv":"Ed25519","x":")" + x + "\"}";
  const std::string set = " holds a key set ";
  const BadKey cases[] = {
      {R"({"keys":[)" + pub + "," + ed25519_jwk(R"(,"kid":"z")") + "]}",
       set + "whose key 2 holds a private part (\"d\"): a published key set must hold public keys only"},
      {R"({"keys":[)" + hmac_jwk() + "]}",
       set + "whose key 1 holds a private part (\"k\"): a published key set must hold public keys only"},
      // Even in a key of a type passed over.
      {R"({"keys":[)" + pub + R"(,{"kty":"RSA","d":"AQAB"}]})",
       set + "whose key 2 holds a private part (\"d\"): a published key set must hold public keys only"},
      {R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB","use":"enc"}]})",
       set + "without a signing key this program verifies with (Ed25519, RSA, or EC on P-256 or P-384)"},
      {R"({"keys":[)" + pub + "," + pub + "]}", set + "with two keys of the same \"kid\""},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"AAAA"}]})",
       set + "whose key 1 has an \"x\" of 3 bytes where an Ed25519 key has 32"},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","alg":"HS256","x":")" + x + "\"}]}",
       set + "whose key 1 has an \"alg\" other than \"EdDSA\", the one algorithm of an Ed25519 key"},
      {pub, " holds no JWK Set (an object with a \"keys\" array)"},
  };
  for (const auto& [json, problem] : cases) {
    SCOPED_TRACE(json);
    const std::string message = error_of(json, true);
    EXPECT_EQ(message, std::string(kSource) + problem);
    // The rows with a private part contain these texts in full, so this shows that the message
    // names the member without quoting its value.
    EXPECT_EQ(message.find(kRfc8037D), std::string::npos);
    EXPECT_EQ(message.find(kRfc7515K), std::string::npos);
  }
}

// An HMAC key has no public half, so publishing it would give away the secret; the writer leaves
// it out without an error. The kid `quote"d` checks that a quote is escaped again on output.
TEST(JwkTest, WritesThePublicSetOfTheEd25519KeysOnly) {
  const auto keys = read_private_jwks(
      R"({"keys":[)" + ed25519_jwk() + "," + hmac_jwk() + "," + ed25519_jwk(R"(,"kid":"quote\"d")") + "]}", kSource);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  const std::string published = public_jwks_json(*keys);
  // Stops right after the opening quote of the "kid" value, so each expected entry continues with
  // its id. The comparison is on the exact text, so the order of the members counts.
  const std::string entry = R"({"kty":"OKP","crv":"Ed25519","x":")" + std::string(kRfc8037X) + R"(","kid":")";
  EXPECT_EQ(published, R"({"keys":[)" + entry + std::string(kRfc8037Thumbprint) + R"(","alg":"EdDSA","use":"sig"},)" +
                           entry + R"(quote\"d","alg":"EdDSA","use":"sig"}]})");

  // What is published reads back as the same public keys.
  const auto read_back = read_public_jwks(published, kSource);
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  ASSERT_EQ(read_back->size(), 2U);
  EXPECT_EQ((*read_back)[0].kid, (*keys)[0].kid);
  // Index 1 here matches index 2 of the source because the HMAC key between the two Ed25519 keys
  // was dropped.
  EXPECT_EQ((*read_back)[1].kid, (*keys)[2].kid);
  EXPECT_EQ((*read_back)[1].public_key, (*keys)[2].public_key);

  // The subspan holds the HMAC key alone. With nothing to publish, the result is still a
  // well-formed set with an empty array.
  EXPECT_EQ(public_jwks_json(std::span(*keys).subspan(1, 1)), R"({"keys":[]})");
}

// Each algorithm gets two rounds, so a generator that returned the same key twice would be caught.
TEST(JwkTest, GeneratesKeysThatReadBack) {
  // Collects secrets and ids of both algorithms together. insert() reports false in its second
  // member for a value already there, which fails the test on any repeat.
  std::set<std::string> seen;
  for (const JwsAlgorithm algorithm : {JwsAlgorithm::kEdDSA, JwsAlgorithm::kHS256}) {
    for (int round = 0; round < 2; ++round) {
      const auto jwk = generate_private_jwk(algorithm);
      ASSERT_TRUE(jwk.has_value()) << jwk.error();
      SCOPED_TRACE(*jwk);
      // The generated JWK has to be one unbroken piece of text, without spaces or line breaks.
      EXPECT_EQ(jwk->find_first_of(" \n"), std::string::npos);
      const auto keys = read_private_jwks(*jwk, kSource);
      ASSERT_TRUE(keys.has_value()) << keys.error();
      const Jwk& key = keys->front();
      EXPECT_EQ(key.algorithm, algorithm);
      // The generator writes the kid into the JSON, so the reader finds it there instead of
      // deriving it. For Ed25519 it must still equal the thumbprint of the public key, as checked
      // below.
      EXPECT_TRUE(key.kid_given);
      // The expected ending begins with the quote that closes the value before "alg", so it also
      // fixes "alg" and "use" as the last two members.
      EXPECT_TRUE(jwk->ends_with(R"(","alg":")" + std::string(algorithm_name(algorithm)) + R"(","use":"sig"})"));
      if (algorithm == JwsAlgorithm::kEdDSA) {
        EXPECT_TRUE(jwk->starts_with(R"({"kty":"OKP","crv":"Ed25519","d":")"));
        EXPECT_EQ(key.kid, ed25519_thumbprint(key.public_key));
        EXPECT_EQ(key.secret.size(), kEd25519KeySize);
      } else {
        EXPECT_TRUE(jwk->starts_with(R"({"kty":"oct","k":")"));
        EXPECT_EQ(decoded(key.kid).size(), 16U);
        EXPECT_EQ(key.secret.size(), kGeneratedHmacKeySize);
      }
      EXPECT_TRUE(seen.insert(bytes_of(key.secret)).second);
      EXPECT_TRUE(seen.insert(key.kid).second);
    }
  }
}

// Each text runs into a different limit. The deep one is about 200,000 bytes, well below the size
// limit, so the nesting check has to stop it. The huge one nests one level only, but its 1,048,576
// characters of "k" plus 20 around them make 1,048,596 bytes, just over the limit.
TEST(JwkTest, HostileTextIsRefusedInBoundedTimeAndMemory) {
  const std::string deep = R"({"keys":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  const std::string huge = R"({"kty":"oct","k":")" + std::string(std::size_t{1} << 20, 'A') + "\"}";
  const std::pair<std::string, std::string> cases[] = {
      {deep, " holds JSON that nests deeper than 32 levels"},
      {huge, " holds more than 1048576 bytes, too long for a key set"},
  };
  for (const auto& [json, problem] : cases) {
    EXPECT_EQ(error_of(json), std::string(kSource) + problem);
    // The public reader must give the same refusals, so neither limit may depend on which kind of
    // key set is expected.
    EXPECT_EQ(error_of(json, true), std::string(kSource) + problem);
  }
}

}  // namespace
}  // namespace quorvane::auth
