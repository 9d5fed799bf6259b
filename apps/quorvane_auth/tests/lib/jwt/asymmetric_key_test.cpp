/*
 * Tests RSA and EC signing keys from their JWK text to finished tokens, against published vectors
 * and against OpenSSL called directly. Small builders put base64url members into JWK JSON;
 * read_keys and engine_of turn that into keys and engines, which the tests then sign and verify
 * with. Refusals go through message_of, which compares the exact wording, or through the engine's
 * error codes. The current time is passed in wherever a token is checked, so no result depends on
 * the clock.
 */
#include "jwt/asymmetric_key.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "jwt_forging.hpp"
#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "text/base64url.hpp"

namespace quorvane::auth {
namespace {

using forging::b64url;

// RFC 7515 appendix A.2: an RSA key, and the RS256 signature it makes of the
// signing input below (PKCS #1 v1.5 is deterministic).
constexpr std::string_view kA2N =
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
    "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-"
    "UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_"
    "h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ";
// The private exponent. The refusal test also searches error messages for its beginning.
constexpr std::string_view kA2D =
    "Eq5xpGnNCivDflJsRQBXHx1hdR1k6Ulwe2JZD50LpXyWPEAeP88vLNO97IjlA7_GQ5sLKMgvfTeXZx9SE-7YwVol2NXOoAJe46sui395IW_GO-"
    "pWJ1O0BkTGoVEn2bKVRUCgu-GjBVaYLU6f3l9kJfFNS3E0QbVdxzubSu3Mkqzjkn439X0M_"
    "V51gfpRLI9JYanrC4D4qAdGcopV_0ZHHzQlBjudU2QvXt4ehNYTCBr6XCLQUShb1juUO1ZdiYoFaFQT5Tw8bGUl_x_"
    "jTj3ccPDVZFD9pIuhLhBOneufuBiB4cS98l2SR_RQyGWSeWjnczT0QU91p1DhOVRuOopznQ";
// p and q are the two primes of the modulus. Signing needs them together with the three values
// after them, and a key with d alone is refused.
constexpr std::string_view kA2P =
    "4BzEEOtIpmVdVEZNCqS7baC4crd0pqnRH_5IB3jw3bcxGn6QLvnEtfdUdiYrqBdss1l58BQ3KhooKeQTa9AB0Hw_Py5PJdTJNPY8cQn7ouZ2KKDcmnPGBY5t7yLc1QlQ5xHdwW1VhvKn-nXqhJTBgIPgtldC-KDV5z-y2XDwGUc";
constexpr std::string_view kA2Q =
    "uQPEfgmVtjL0Uyyx88GZFF1fOunH3-7cepKmtH4pxhtCoHqpWmT8YAmZxaewHgHAjLYsp1ZSe7zFYHj7C6ul7TjeLQeZD_YwD66t62wDmpe_"
    "HlB-TnBA-njbglfIsRLtXlnDzQkv5dTltRJ11BKBBypeeF6689rjcJIDEz9RWdc";
// d reduced modulo p - 1, and below it d reduced modulo q - 1. A test swaps one for the other to
// get a key whose parts are well formed but do not match.
constexpr std::string_view kA2Dp =
    "BwKfV3Akq5_MFZDFZCnW-wzl-CCo83WoZvnLQwCTeDv8uzluRSnm71I3QCLdhrqE2e9YkxvuxdBfpT_PI7Yz-FOKnu1R6HsJeDCjn12Sk3vmAktV2zb34MCdy7cpdTh_YVr7tss2u6vneTwrA86rZtu5Mbr1C1XsmvkxHQAdYo0";
constexpr std::string_view kA2Dq =
    "h_96-mK1R_7glhsum81dZxjTnYynPbZpHziZjeeHcXYsXaaMwkOlODsWa7I9xXDoRwbKgB719rrmI2oKr6N3Do9U0ajaHF-NKJnwgjMd2w9cjz3_-"
    "kyNlxAr2v4IKhGNpmM5iIgOS1VZnOZ68m6_pbLBSp3nssTdlqvd0tIiTHU";
// The inverse of q modulo p, which joins the two half-size results of an RSA private operation.
constexpr std::string_view kA2Qi =
    "IYd7DHOhrWvxkwPQsRM2tOgrjbcrfvtQJipd-DlcxyVuuM9sQLdgjVk2oy26F0EmpScGLq2MowX7fhd_"
    "QJQ3ydy5cY7YIBi87w93IKLEdfnbJtoOPLUW0ITrJReOgo1cq9SbsxYawBgfp_gh6A5603k2-ZQwVK0JKSHuLFkuQ3U";
constexpr std::string_view kA2Token =
    "eyJhbGciOiJSUzI1NiJ9"
    ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    ".cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
// RFC 7515 appendix A.3: a P-256 key and an ES256 token of it.
constexpr std::string_view kA3X = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
constexpr std::string_view kA3Y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
constexpr std::string_view kA3D = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI";
// ECDSA signatures normally differ from one signing to the next, so this token is only verified,
// while the RS256 one above is also reproduced byte for byte.
constexpr std::string_view kA3Token =
    "eyJhbGciOiJFUzI1NiJ9"
    ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
// Both tokens' exp.
constexpr std::int64_t kRfc7515Exp = 1300819380;
// RFC 7638 section 3.1: the RSA key of RFC 7517 appendix A.1 and its
// thumbprint.
constexpr std::string_view kRfc7638N =
    "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
constexpr std::string_view kRfc7638Thumbprint = "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs";
// The P-256 key whose d is 1, and whose point is therefore the curve's
// generator: its d has 31 leading zero bytes.
constexpr std::string_view kOneX = "axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY";
constexpr std::string_view kOneY = "T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU";
// Written at the full 32 bytes. The leading zeros matter: the refresh key is derived from d at
// this fixed width.
constexpr std::string_view kOneD = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE";

// The name the readers are given for their input; the expected messages begin with it.
constexpr std::string_view kSource = "the key set";

std::string s(std::string_view text) { return std::string(text); }

// The extra text goes in just before the closing brace as raw JSON, so it must bring its own
// comma, as in ,"kid":"r".
std::string rsa_public(std::string_view extra = "") {
  return R"({"kty":"RSA","n":")" + s(kA2N) + R"(","e":"AQAB")" + s(extra) + "}";
}
// A bare key, not a set. read_private_jwks takes it in this form, and its messages then say "a key
// that" rather than "key 1".
std::string rsa_private(std::string_view extra = "") {
  return R"({"kty":"RSA","n":")" + s(kA2N) + R"(","e":"AQAB","d":")" + s(kA2D) + R"(","p":")" + s(kA2P) + R"(","q":")" +
         s(kA2Q) + R"(","dp":")" + s(kA2Dp) + R"(","dq":")" + s(kA2Dq) + R"(","qi":")" + s(kA2Qi) + "\"" + s(extra) +
         "}";
}
std::string ec_public(std::string_view x = kA3X, std::string_view y = kA3Y, std::string_view extra = "") {
  return R"({"kty":"EC","crv":"P-256","x":")" + s(x) + R"(","y":")" + s(y) + "\"" + s(extra) + "}";
}
// Mind the order: d comes first here, then x and y, so a test can replace d alone. The member is
// added through the extra text of ec_public.
std::string ec_private(std::string_view d = kA3D, std::string_view x = kA3X, std::string_view y = kA3Y) {
  return ec_public(x, y, R"(,"d":")" + s(d) + "\"");
}
std::string set_of(const std::string& key) { return R"({"keys":[)" + key + "]}"; }

// A refused key is recorded as a failure and gives an empty vector, which is why tests assert the
// size before they use an element.
std::vector<Jwk> read_keys(const std::string& json, bool is_public) {
  auto keys = is_public ? read_public_jwks(json, kSource) : read_private_jwks(json, kSource);
  if (!keys) {
    ADD_FAILURE() << keys.error();
    return {};
  }
  return std::move(*keys);
}

// Private keys give an engine that issues pairs and checks both kinds of token. Public keys give
// one that checks access tokens only.
JwtEngine engine_of(const std::string& json, bool is_public) {
  const auto keys = read_keys(json, is_public);
  auto engine = JwtEngine::create(keys);
  if (!engine) ADD_FAILURE() << engine.error();
  return std::move(*engine);
}

// Lets a test change single bytes of a key member and encode it again, which editing the base64url
// text would not do cleanly.
std::string decoded(std::string_view text) {
  std::string bytes;
  EXPECT_TRUE(detail::base64url_decode_append(text, bytes)) << text;
  return bytes;
}

// A view into the string, not a copy: it is valid only while that string lives and stays
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The counterpart of read_keys: here success is the failure. An accepted key yields an empty
// string, since a result that holds keys has no error to read.
std::string message_of(std::string_view json, bool is_public) {
  const auto keys = is_public ? read_public_jwks(json, kSource) : read_private_jwks(json, kSource);
  EXPECT_FALSE(keys.has_value()) << json;
  return keys ? std::string() : keys.error().message();
}

TEST(AsymmetricKeyTest, ReproducesTheRs256SignatureOfRfc7515) {
  const auto keys = read_keys(rsa_private(), false);
  ASSERT_EQ(keys.size(), 1U);
  const Jwk& key = keys[0];
  // The key names no alg, and RS256 is what an RSA key then gets.
  EXPECT_EQ(key.algorithm, JwsAlgorithm::kRS256);
  EXPECT_EQ(key.secret.size(), 256U);  // d, as long as the modulus
  ASSERT_TRUE(key.asymmetric);
  const std::string_view token = kA2Token;
  // The signature covers header and claims with the dot between them, that is, everything before
  // the last dot.
  const std::string_view input = token.substr(0, token.rfind('.'));
  // sign writes into memory the caller provides, so the buffer has to have signature_size() bytes
  // beforehand.
  std::vector<std::uint8_t> signature(key.asymmetric->signature_size());
  ASSERT_TRUE(key.asymmetric->sign(JwsAlgorithm::kRS256, input, signature));
  EXPECT_EQ(b64url({reinterpret_cast<const char*>(signature.data()), signature.size()}),
            token.substr(token.rfind('.') + 1));
}

TEST(AsymmetricKeyTest, VerifiesTheTokensOfRfc7515BeforeTheirExpiry) {
  for (const auto& [set, token] : {std::pair{set_of(rsa_public()), kA2Token}, {set_of(ec_public()), kA3Token}}) {
    // Twenty characters reach into the encoded header, enough to tell the RS256 token from the
    // ES256 one in a failure.
    SCOPED_TRACE(token.substr(0, 20));
    const JwtEngine engine = engine_of(set, true);
    const auto claims = engine.verify_access_token_at(kRfc7515Exp - 1, token);
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->iss, "joe");
    EXPECT_EQ(claims->exp, kRfc7515Exp);
    // The expiry is exclusive: a token is good at exp - 1 and expired from exp itself.
    EXPECT_EQ(engine.verify_access_token_at(kRfc7515Exp, token).error().code(), JwtErrorCode::kExpired);
    // One character of the signature changed.
    std::string tampered(token);
    // Not the last character: 256 and 64 bytes both leave one byte over after groups of three, so
    // the last character holds four unused bits, and changing those could fail as bad encoding.
    // Choosing between A and B makes sure that the character really changes.
    tampered[tampered.size() - 10] = tampered[tampered.size() - 10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(engine.verify_access_token_at(kRfc7515Exp - 1, tampered).error().code(), JwtErrorCode::kBadSignature);
  }
}

// A thumbprint covers only the members that define the public key, so the "alg" in this JSON has
// no part in it.
TEST(AsymmetricKeyTest, NamesKeysWithoutKidByTheirRfc7638Thumbprint) {
  const auto keys = read_keys(set_of(R"({"kty":"RSA","n":")" + s(kRfc7638N) + R"(","e":"AQAB","alg":"RS256"})"), true);
  ASSERT_EQ(keys.size(), 1U);
  EXPECT_EQ(keys[0].kid, kRfc7638Thumbprint);
  // Tells a kid worked out by the reader from one written in the key.
  EXPECT_FALSE(keys[0].kid_given);
  // The same members in another order, and the private key behind a public
  // one, have the same thumbprint.
  EXPECT_EQ(read_keys(rsa_private(), false)[0].kid, read_keys(set_of(rsa_public()), true)[0].kid);
  // The same holds for EC: neither d nor the order of the members changes the name, so signer and
  // verifier agree on it without being told.
  EXPECT_EQ(
      read_keys(ec_private(), false)[0].kid,
      read_keys(set_of(R"({"y":")" + s(kA3Y) + R"(","x":")" + s(kA3X) + R"(","crv":"P-256","kty":"EC"})"), true)[0]
          .kid);
}

// Every row breaks one rule and expects the full message. In a public set, keys of an unsupported
// kind are skipped and the set fails only if none is left; a private key of such a kind is refused
// outright.
TEST(AsymmetricKeyTest, RefusesKeysThatAreWeakMalformedOrPrivateWherePublicBelong) {
  // 1 + 126 + 1 bytes make 128, and the top bit of 0xC0 is set, so this is exactly 1024 bits. It
  // is odd as well, so only its size can be what is refused.
  const std::string modulus_1024 = b64url("\xC0" + std::string(126, '\0') + "\x01");
  // The first 255 bytes are kept and the last becomes 2, so the length is still 2048 bits and only
  // the parity is wrong.
  const std::string even_modulus = b64url(decoded(kA2N).substr(0, 255) + "\x02");
  std::string off_curve_y = decoded(kA3Y);
  // Flipping the lowest bit keeps y at 32 bytes. The length check passes and the check that the
  // point lies on the curve has to catch it.
  off_curve_y.back() = static_cast<char>(off_curve_y.back() ^ 1);
  // Messages about a set count its keys from 1; the next line is the form for a bare key.
  const std::string key = std::string(kSource) + " holds a key set whose key 1 ";
  const std::string single = std::string(kSource) + " holds a key that ";
  struct Case {
    std::string json;
    bool is_public;
    std::string message;
  };
  // The private rows include a d of the right length that belongs to another point, and one equal
  // to the group order. Comparing lengths alone would accept both, so the reader has to check d
  // against x and y.
  const Case cases[] = {
      {set_of(R"({"kty":"RSA","n":")" + modulus_1024 + R"(","e":"AQAB"})"), true,
       key + "has an RSA modulus (\"n\") of 1024 bits, outside the 2048 to 8192 bits this program takes"},
      {set_of(R"({"kty":"RSA","n":")" + even_modulus + R"(","e":"AQAB"})"), true,
       key + "has an even RSA modulus (\"n\"), which no RSA key has"},
      {set_of(R"({"kty":"RSA","n":")" + s(kA2N) + R"(","e":"Ag"})"), true,
       key + "has a public exponent (\"e\") that is not an odd number from 3 to 2^32 - 1"},
      {set_of(R"({"kty":"RSA","n":")" + s(kA2N) + R"(","e":"AQ"})"), true,
       key + "has a public exponent (\"e\") that is not an odd number from 3 to 2^32 - 1"},
      {set_of(R"({"kty":"RSA","n":")" + s(kA2N) + R"(","e":"AQAAAAE"})"), true,  // 2^32 + 1
       key + "has a public exponent (\"e\") that is not an odd number from 3 to 2^32 - 1"},
      {set_of(R"({"kty":"RSA","n":")" + s(kA2N) + R"(","e":"AAAAAAAA"})"), true,
       key + "has a public exponent (\"e\") that is not an odd number from 3 to 2^32 - 1"},
      {set_of(R"({"kty":"RSA","e":"AQAB"})"), true, key + "has no \"n\""},
      {set_of(R"({"kty":"RSA","n":")" + s(kA2N) + R"(","e":7})"), true, key + "has an \"e\" that is not a string"},
      {set_of(ec_public(kA3X, b64url(off_curve_y))), true,
       key + "has an \"x\" and \"y\" that are not a point of its curve"},
      {set_of(ec_public(kA3X, b64url(decoded(kA3Y).substr(0, 31)))), true,
       key + "has a \"y\" of 31 bytes where a P-256 key has 32"},
      {set_of(R"({"kty":"EC","crv":"P-256","x":")" + s(kA3X) + "\"}"), true, key + "has no \"y\""},
      {set_of(ec_public(kA3X, kA3Y, R"(,"alg":"RS256")")), true,
       key + "has an \"alg\" other than \"ES256\", the one algorithm of a P-256 key"},
      {set_of(rsa_public(R"(,"alg":"ES256")")), true,
       key + "has an \"alg\" other than \"RS256\", \"RS384\", \"RS512\", \"PS256\", \"PS384\" and \"PS512\", the "
             "algorithms of an RSA key"},
      // A private part of any name, in a key of any type.
      {set_of(rsa_public(R"(,"p":"AQAB")")), true,
       key + "holds a private part (\"p\"): a published key set must hold public keys only"},
      {set_of(rsa_public(R"(,"oth":[])")), true,
       key + "holds a private part (\"oth\"): a published key set must hold public keys only"},
      {set_of(ec_private()), true,
       key + "holds a private part (\"d\"): a published key set must hold public keys only"},
      // Curves and key types not taken are passed over in a published set,
      // and refused as a key to sign with.
      {set_of(R"({"kty":"EC","crv":"P-521","x":"AA","y":"AA"})"), true,
       std::string(kSource) +
           " holds a key set without a signing key this program verifies with (Ed25519, RSA, or EC on P-256 or P-384)"},
      {R"({"kty":"EC","crv":"secp256k1","x":"AA","y":"AA","d":"AA"})", false,
       single + "is an \"EC\" key of a curve other than \"P-256\" and \"P-384\", the ones this program takes"},
      // Private keys whose parts do not belong together.
      {rsa_private(R"(,"oth":[])"), false, single + "has an \"oth\": RSA keys of more than two primes are not taken"},
      {R"({"kty":"RSA","n":")" + s(kA2N) + R"(","e":"AQAB","d":")" + s(kA2D) + "\"}", false,
       single + "has a \"d\" without all of \"p\", \"q\", \"dp\", \"dq\" and \"qi\", which this program signs with"},
      {R"({"kty":"RSA","n":")" + s(kA2N) + R"(","e":"AQAB","d":")" + s(kA2D) + R"(","p":")" + s(kA2P) + R"(","q":")" +
           s(kA2Q) + R"(","dp":")" + s(kA2Dq) + R"(","dq":")" + s(kA2Dq) + R"(","qi":")" + s(kA2Qi) + "\"}",
       false,
       single + "has private parts (\"d\", \"p\", \"q\", \"dp\", \"dq\", \"qi\") that do not make one RSA key with its "
                "\"n\" and \"e\""},
      {ec_private(kOneD), false, single + "has a \"d\" that is not the private key of its \"x\" and \"y\""},
      // d = the group order, whose point would be that of d = 0.
      {ec_private("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE"), false,
       single + "has a \"d\" that is not the private key of its \"x\" and \"y\""},
      {ec_private("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), false,
       single + "has a \"d\" of zero bytes only, a placeholder rather than a key"},
      {R"({"kty":"EC","crv":"P-256","x":")" + s(kA3X) + R"(","y":")" + s(kA3Y) + "\"}", false,
       single + "has no \"d\", the private key"},
  };
  for (const auto& [json, is_public, message] : cases) {
    SCOPED_TRACE(json);
    const std::string error = message_of(json, is_public);
    EXPECT_EQ(error, message);
    // No message may quote key material. Looking for the first 16 characters also catches a value
    // that was cut short before it was printed.
    for (const std::string_view secret : {kA2D, kA3D, kA2P})
      EXPECT_EQ(error.find(secret.substr(0, 16)), std::string::npos);
  }
}

// The replacement relies on the first "AQAB" in the text being the exponent: n stands before e and
// does not contain those four letters.
TEST(AsymmetricKeyTest, TakesTheExtremesOfWhatItAllows) {
  // e = 2^32 - 1 and e = 3 (odd, in range); the d = 1 key.
  for (const std::string& json : {set_of(rsa_public().replace(rsa_public().find("AQAB"), 4, "_____w")),
                                  set_of(rsa_public().replace(rsa_public().find("AQAB"), 4, "Aw"))}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(read_public_jwks(json, kSource).has_value());
  }
  // The smallest private key there can be. Its x and y have to be the matching ones, as the same d
  // with another point is refused above.
  EXPECT_TRUE(read_private_jwks(ec_private(kOneD, kOneX, kOneY), kSource).has_value());
}

// One per key type, the HMAC keys computed with Python's hmac: HKDF-SHA256
// (empty salt) of d, big-endian and left-padded to the modulus or a
// coordinate, under the refresh label.
TEST(AsymmetricKeyTest, DerivesTheRefreshKeyFromDLeftPadded) {
  struct Vector {
    std::string key;
    std::string_view derived_hex;
  };
  // Inserting at position 1 puts the kid directly after the opening brace. The last row has d = 1,
  // where leaving out the 31 leading zeros would change the derived key most plainly.
  const Vector vectors[] = {
      {rsa_private(R"(,"kid":"k")"), "98dc17e7bb781df5ea3a151c1a2620cdffcb34db6a4eb1518ef41fefcab52846"},
      {ec_private().insert(1, R"("kid":"k",)"), "3695ca284f91bcd142f6ce53788f963e71979856b13029fb86a3494b9c4923bf"},
      {ec_private(kOneD, kOneX, kOneY).insert(1, R"("kid":"k",)"),
       "a16b75a7b370995ce23fb6d3bcc47ad879583c185b6e0d2e92d6495dabd66a85"},
  };
  for (const auto& [key, derived_hex] : vectors) {
    SCOPED_TRACE(key.substr(0, 40));
    std::string derived;
    // Two hex digits make one byte, so the 64 digits give a 32-byte HMAC key.
    for (std::size_t i = 0; i < derived_hex.size(); i += 2)
      derived += static_cast<char>(std::stoi(std::string(derived_hex.substr(i, 2)), nullptr, 16));
    // The kid "k" in the header is what leads the engine to the key under test. The time used
    // below equals iat and lies before exp.
    const std::string token = forging::hs256_token(derived, R"({"alg":"HS256","typ":"refresh+jwt","kid":"k"})",
                                                   R"({"sub":"alice","iat":1700000000,"exp":1800000000,"jti":"j"})");
    const JwtEngine engine = engine_of(key, false);
    const auto claims = engine.verify_refresh_token_at(1700000000, token);
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->sub, "alice");
  }
}

// Follows a fresh key through its life for each algorithm: generated, read, used to issue,
// published, and used again from the published form by a second engine.
TEST(AsymmetricKeyTest, IssuesAndVerifiesWithEachAlgorithm) {
  const JwtIssueClaims user{"usr_1", "a@example.com", "admin", "tenant", 600, {}, {}, {}, {}};
  for (const JwsAlgorithm algorithm : {JwsAlgorithm::kES256, JwsAlgorithm::kES384, JwsAlgorithm::kRS256,
                                       JwsAlgorithm::kPS256, JwsAlgorithm::kRS512, JwsAlgorithm::kPS384}) {
    SCOPED_TRACE(algorithm_name(algorithm));
    // This call makes the EC keys too: the algorithm read back below must be the one asked for,
    // ES256 and ES384 included.
    const auto jwk = generate_private_rsa_jwk(algorithm, 2048);
    ASSERT_TRUE(jwk) << jwk.error();
    const auto keys = read_keys(*jwk, false);
    ASSERT_EQ(keys.size(), 1U);
    EXPECT_EQ(keys[0].algorithm, algorithm);
    // Requires kid_given to be true: a generated key carries its kid in the JSON, unlike the keys
    // named by thumbprint.
    EXPECT_FALSE(keys[0].kid_given == false);
    const JwtEngine engine = engine_of(*jwk, false);
    const auto pair = engine.issue_pair_at(1700000000, user);
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_TRUE(engine.verify_access_token_at(1700000000, pair->access_token));
    EXPECT_TRUE(engine.verify_refresh_token_at(1700000000, pair->refresh_token));

    // The published set verifies access tokens alone, and holds no private member.
    const std::string published = public_jwks_json(keys);
    // The quotes are part of what is searched, so only a whole member name matches and not a
    // letter inside a kid or a coordinate.
    for (const std::string_view member : {R"("d")", R"("p")", R"("q")", R"("dp")", R"("dq")", R"("qi")"})
      EXPECT_EQ(published.find(member), std::string::npos) << published;
    // Pins the order of the last members and the closing brace, so nothing can follow "use" in a
    // published key.
    EXPECT_NE(published.find(R"("kid":")" + keys[0].kid + R"(","alg":")" + std::string(algorithm_name(algorithm)) +
                             R"(","use":"sig"})"),
              std::string::npos);
    const JwtEngine verifier = engine_of(published, true);
    const auto verified = verifier.verify_access_token_at(1700000000, pair->access_token);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->sub, "usr_1");
    // Refresh tokens are checked with a secret derived from d, which the published set does not
    // hold.
    EXPECT_FALSE(verifier.verify_refresh_token_at(1700000000, pair->refresh_token));
  }
}

// Tokens of a key held, made as an attacker might make them.
TEST(AsymmetricKeyTest, RefusesSignaturesOfTheWrongFormOrAlgorithm) {
  const std::string claims = R"({"sub":"a","exp":1800000000})";
  // The signing algorithm and the header are separate arguments, so a token can claim one
  // algorithm and be signed with another. The raw signature is returned unencoded for the changes
  // made further down.
  const auto sign_with = [&](const std::string& private_jwk, JwsAlgorithm algorithm, const std::string& header) {
    const auto keys = read_keys(private_jwk, false);
    const std::string input = forging::signing_input(header, claims);
    std::vector<std::uint8_t> signature(keys[0].asymmetric->signature_size());
    EXPECT_TRUE(keys[0].asymmetric->sign(algorithm, input, signature));
    return std::pair{input, std::string(reinterpret_cast<const char*>(signature.data()), signature.size())};
  };
  // Two engines over one RSA key and one kid: this one gets RS256 by default, the next is bound to
  // PS256 by the key's "alg".
  const JwtEngine rsa = engine_of(set_of(rsa_public(R"(,"kid":"r")")), true);
  const JwtEngine pss = engine_of(set_of(rsa_public(R"(,"kid":"r","alg":"PS256")")), true);
  const JwtEngine ec = engine_of(set_of(ec_public(kA3X, kA3Y, R"(,"kid":"e")")), true);

  // PS256 only from a key that names it.
  const auto [pss_input, pss_signature] =
      sign_with(rsa_private(R"(,"alg":"PS256")"), JwsAlgorithm::kPS256, R"({"alg":"PS256","kid":"r"})");
  const std::string pss_token = pss_input + "." + b64url(pss_signature);
  EXPECT_TRUE(pss.verify_access_token_at(1700000000, pss_token));
  // The comparison with the key's algorithm refuses this token, although the signature itself is a
  // valid one of the same key pair.
  EXPECT_EQ(rsa.verify_access_token_at(1700000000, pss_token).error().message(),
            "the token's algorithm (alg) is not that of its key");
  // An RS256 signature under a PS256 header, and the other way round.
  const auto [rs_input, rs_signature] = sign_with(rsa_private(), JwsAlgorithm::kRS256, R"({"alg":"PS256","kid":"r"})");
  // Here the header agrees with the key, so only the signature check is left to notice the
  // different padding.
  EXPECT_EQ(pss.verify_access_token_at(1700000000, rs_input + "." + b64url(rs_signature)).error().code(),
            JwtErrorCode::kBadSignature);

  const auto [es_input, es_signature] = sign_with(ec_private(), JwsAlgorithm::kES256, R"({"alg":"ES256","kid":"e"})");
  ASSERT_EQ(es_signature.size(), 64U);
  // The unchanged signature is accepted first, so each refusal in the loop is due to its change of
  // form.
  EXPECT_TRUE(ec.verify_access_token_at(1700000000, es_input + "." + b64url(es_signature)));
  // The same signature as DER, as OpenSSL writes it.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> pair(ECDSA_SIG_new(), ECDSA_SIG_free);
  // On success ECDSA_SIG_set0 takes over both numbers. They are freed with the pair and must not
  // be freed separately.
  ASSERT_EQ(ECDSA_SIG_set0(pair.get(), BN_bin2bn(bytes_of(es_signature).data(), 32, nullptr),
                           BN_bin2bn(bytes_of(es_signature).data() + 32, 32, nullptr)),
            1);
  // With a null pointer i2d_ECDSA_SIG allocates the output itself, which is why it is copied and
  // then released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(pair.get(), &der);
  const std::string der_signature(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_size));
  OPENSSL_free(der);
  // r and s of zero, r or s of the group order n (which is 0 modulo n), a
  // byte more or less.
  const std::string order = decoded("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE");
  // The order stands once as r and once as s, each time beside a genuine 32-byte half. The last
  // two are 65 and 63 bytes; the appended NUL needs its explicit length of 1, or nothing would be
  // added.
  for (const std::string& signature :
       {der_signature, std::string(64, '\0'), order + es_signature.substr(32), es_signature.substr(32) + order,
        std::string(es_signature).append("\x00", 1), es_signature.substr(0, 63)}) {
    SCOPED_TRACE(b64url(signature));
    EXPECT_EQ(ec.verify_access_token_at(1700000000, es_input + "." + b64url(signature)).error().code(),
              JwtErrorCode::kBadSignature);
  }
}

// Our signer over many signatures, each checked by OpenSSL itself after
// conversion to DER: r || s is always 64 bytes, even where r or s is
// shorter, as one in 128 of them is.
TEST(AsymmetricKeyTest, Es256SignaturesAreAlways64BytesThatOpenSslVerifies) {
  // OpenSSL makes the key and later checks the signatures, so a mistake shared by our signer and
  // our verifier could not hide here.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> reference(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                                EVP_PKEY_free);
  ASSERT_TRUE(reference);
  // Writes a number at exactly 32 bytes, with zeros in front where it is shorter, because a
  // coordinate of 31 bytes would be refused by the reader. The number is wiped when freed, as one
  // of the three is the private key.
  const auto coordinate = [&](const char* name) {
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(reference.get(), name, &value), 1);
    std::string bytes(32, '\0');
    BN_bn2binpad(value, reinterpret_cast<unsigned char*>(bytes.data()), 32);
    BN_clear_free(value);
    return b64url(bytes);
  };
  const auto keys = read_keys(ec_private(coordinate(OSSL_PKEY_PARAM_PRIV_KEY), coordinate(OSSL_PKEY_PARAM_EC_PUB_X),
                                         coordinate(OSSL_PKEY_PARAM_EC_PUB_Y)),
                              false);
  ASSERT_EQ(keys.size(), 1U);
  int short_parts = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string message = "message " + std::to_string(i);
    std::array<std::uint8_t, 64> signature{};
    ASSERT_TRUE(keys[0].asymmetric->sign(JwsAlgorithm::kES256, message, signature));
    // Counts halves that begin with a zero byte. Each half does so about once in 256 times, so
    // 2000 signatures should include several that need padding.
    short_parts += (signature[0] == 0) + (signature[32] == 0);
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> pair(ECDSA_SIG_new(), ECDSA_SIG_free);
    ASSERT_EQ(ECDSA_SIG_set0(pair.get(), BN_bin2bn(signature.data(), 32, nullptr),
                             BN_bin2bn(signature.data() + 32, 32, nullptr)),
              1);
    unsigned char* der = nullptr;
    const int der_size = i2d_ECDSA_SIG(pair.get(), &der);
    ASSERT_GT(der_size, 0);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A fresh context for each signature, so no state carries over from the one before.
    ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, reference.get()), 1);
    // The result is compared with 1 because OpenSSL may report an error as a negative number,
    // which would pass as true.
    EXPECT_EQ(EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(der_size),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1)
        << i;
    OPENSSL_free(der);
  }
  // About 16 are expected; none in 2000 would happen once in millions of runs.
  EXPECT_GT(short_parts, 0);
}

// PSS as RFC 7518 section 3.5 has it: MGF1 over the token's hash and a salt
// of the hash's size, signed here by OpenSSL itself with other salts too.
TEST(AsymmetricKeyTest, PssTakesOnlyASaltOfTheHashsSize) {
  // The size is cast because EVP_PKEY_Q_keygen takes variable arguments and reads a size_t for
  // RSA; a plain int would not be converted.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> reference(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)), EVP_PKEY_free);
  ASSERT_TRUE(reference);
  // The object is left open here; the loop adds one member per turn, each with its leading comma,
  // and the brace follows after it.
  std::string jwk = R"({"kty":"RSA","alg":"PS256")";
  for (const auto& [name, param] : {std::pair{"n", OSSL_PKEY_PARAM_RSA_N},
                                    {"e", OSSL_PKEY_PARAM_RSA_E},
                                    {"d", OSSL_PKEY_PARAM_RSA_D},
                                    {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
                                    {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
                                    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                    {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                    {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}}) {
    BIGNUM* value = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(reference.get(), param, &value), 1);
    // RSA numbers are written at their own length without leading zeros, unlike the fixed-width EC
    // coordinates above.
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_clear_free(value);
    jwk += std::string(R"(,")") + name + R"(":")" + b64url(bytes) + "\"";
  }
  jwk += "}";
  const auto keys = read_keys(jwk, false);
  ASSERT_EQ(keys.size(), 1U);
  // A reference into keys, which therefore has to outlive every use below.
  const AsymmetricKey& key = *keys[0].asymmetric;

  const std::string input = "eyJhbGciOiJQUzI1NiJ9.e30";
  // Hash and key stay the same and only the MGF1 hash and the salt length vary, so a refusal can
  // be traced to one of these two.
  const auto reference_signature = [&](const EVP_MD* mgf1, int salt) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Set by EVP_DigestSignInit and owned by the digest context, so it is not freed here. The PSS
    // settings have to come after that call and before signing.
    EVP_PKEY_CTX* key_context = nullptr;
    std::vector<std::uint8_t> signature(256);
    // Goes in as the room available and comes out as the bytes written; a 2048-bit key fills all
    // 256.
    std::size_t size = signature.size();
    EXPECT_EQ(EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), nullptr, reference.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, salt), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, mgf1), 1);
    EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &size,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    return signature;
  };
  // The accepted form: SHA-256 throughout and a salt of 32 bytes, the size of its hash.
  EXPECT_TRUE(key.verify(JwsAlgorithm::kPS256, input, reference_signature(EVP_sha256(), 32)));
  // No salt at all, then one too short and one too long. All are valid PSS to a verifier that
  // reads the salt length from the signature, so the key must insist on 32.
  EXPECT_FALSE(key.verify(JwsAlgorithm::kPS256, input, reference_signature(EVP_sha256(), 0)));
  EXPECT_FALSE(key.verify(JwsAlgorithm::kPS256, input, reference_signature(EVP_sha256(), 20)));
  EXPECT_FALSE(key.verify(JwsAlgorithm::kPS256, input, reference_signature(EVP_sha256(), 64)));
  // The salt length is right here, and only the hash inside MGF1 differs.
  EXPECT_FALSE(key.verify(JwsAlgorithm::kPS256, input, reference_signature(EVP_sha1(), 32)));

  // Ours: randomised, so two signatures differ; each verifies under PS256 alone.
  std::vector<std::uint8_t> signature(key.signature_size());
  std::vector<std::uint8_t> again(key.signature_size());
  ASSERT_TRUE(key.sign(JwsAlgorithm::kPS256, input, signature));
  ASSERT_TRUE(key.sign(JwsAlgorithm::kPS256, input, again));
  // Equal signatures would mean that the salt was not drawn anew.
  EXPECT_NE(again, signature);
  for (const auto& made : {signature, again}) {
    EXPECT_TRUE(key.verify(JwsAlgorithm::kPS256, input, made));
    // These calls go straight to the key, without the engine's comparison of alg. An algorithm of
    // another hash, padding or key type must simply give false.
    EXPECT_FALSE(key.verify(JwsAlgorithm::kPS384, input, made));
    EXPECT_FALSE(key.verify(JwsAlgorithm::kRS256, input, made));
    EXPECT_FALSE(key.verify(JwsAlgorithm::kES256, input, made));
  }
}

}  // namespace
}  // namespace quorvane::auth
