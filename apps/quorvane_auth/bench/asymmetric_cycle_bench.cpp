// Micro-benchmarks of standard tokens under RSA and EC keys, each against
// its library floor over the same bytes: the ES256 cycle (issue a pair,
// verify the access token) against one EVP signature, the refresh token's
// HMAC and one EVP verification; RS256 verification against
// EVP_DigestVerify alone, its key built in advance. The cycle's time over
// its floor is the cost of everything else: JSON, base64url, the JOSE form
// of ECDSA signatures, token ids.

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_inputs.hpp"
#include "jwt/jws_signature.hpp"
#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "text/base64url.hpp"

namespace {

using namespace quorvane::auth;
using namespace quorvane::auth::bench;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A key made by OpenSSL, which the floor uses as it is and the engine reads
// from its JWK.
struct KeyPair {
  // The deleter type is a plain function pointer, so the pointer has no default constructor and
  // must name EVP_PKEY_free here. make_key fills it later with reset, which keeps that deleter.
  Key evp{nullptr, EVP_PKEY_free};
  std::string jwk;
};

// Generates a new key, then reads each number back out of it to write the private JWK, so the
// engine and the floors work with the same key. Any failure aborts, since no figure would mean
// anything without the key.
KeyPair make_key(bool rsa) {
  KeyPair pair;
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t. No conversion happens for
  // such an argument, so the cast is required.
  pair.evp.reset(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(kDefaultRsaKeyBits))
                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pair.evp) std::abort();
  // The object stays open here. Each member appended below brings its own leading comma, and the
  // closing brace comes after the loop.
  pair.jwk = rsa ? R"({"kty":"RSA")" : R"({"kty":"EC","crv":"P-256")";
  const std::vector<std::pair<const char*, const char*>> members =
      rsa ? std::vector<std::pair<const char*, const char*>>{{"n", OSSL_PKEY_PARAM_RSA_N},
                                                             {"e", OSSL_PKEY_PARAM_RSA_E},
                                                             {"d", OSSL_PKEY_PARAM_RSA_D},
                                                             {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                             {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
                                                             {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                                             {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                                             {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}}
          : std::vector<std::pair<const char*, const char*>>{
                {"x", OSSL_PKEY_PARAM_EC_PUB_X}, {"y", OSSL_PKEY_PARAM_EC_PUB_Y}, {"d", OSSL_PKEY_PARAM_PRIV_KEY}};
  for (const auto& [name, param] : members) {
    // A null pointer makes OpenSSL allocate the number, which this loop must then free.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(pair.evp.get(), param, &value) != 1) std::abort();
    // RSA numbers take their shortest form: an exponent of 65537 is three bytes, "AQAB" in
    // base64url. P-256 values must be exactly 32 bytes, so a 31-byte coordinate gets one leading
    // zero byte.
    std::string bytes(rsa ? static_cast<std::size_t>(BN_num_bytes(value)) : 32, '\0');
    BN_bn2binpad(value, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Wiped as well as freed, because some of these numbers are private.
    BN_clear_free(value);
    pair.jwk += std::string(R"(,")") + name + R"(":")";
    detail::base64url_append(bytes, pair.jwk);
    pair.jwk += '"';
  }
  pair.jwk += "}";
  return pair;
}

// The first call makes both keys, whichever is asked for, so RSA key generation must stay outside
// timed loops. The references remain valid for the rest of the run.
const KeyPair& key_pair(bool rsa) {
  static const KeyPair ec = make_key(false);
  static const KeyPair rsa_pair = make_key(true);
  return rsa ? rsa_pair : ec;
}

// Reads the key back from the JWK text of key_pair, so tokens from this engine verify under the
// floor's EVP key. Like key_pair, it builds both variants on the first call.
const JwtEngine& engine(bool rsa) {
  static const auto make = [](bool is_rsa) {
    const auto keys = read_private_jwks(key_pair(is_rsa).jwk, "the benchmark key");
    if (!keys) std::abort();
    auto built = JwtEngine::create(*keys);
    if (!built) std::abort();
    // Dereferencing gives an lvalue, so without the move this would ask for a copy of the engine.
    return std::move(*built);
  };
  static const JwtEngine ec = make(false);
  static const JwtEngine rsa_engine = make(true);
  return rsa ? rsa_engine : ec;
}

// Filled by position, so the order must follow the fields of JwtIssueClaims. The last four are
// left empty.
JwtIssueClaims claims_for(const std::string& id) {
  return {id, kEmail, kRole, kTenant, kJwtDefaultLifetimeSeconds, {}, {}, {}, {}};
}

// The tokens of the user ids, and what their signatures cover.
struct Issued {
  // The four vectors run in parallel: entry i of each comes from the pair issued for
  // user_ids()[i], so one masked index serves them all.
  std::vector<std::string> access;
  std::vector<std::string> access_input;
  std::vector<std::string> refresh_input;
  std::vector<std::string> signature;  // of the access token, as the library writes it
};

// Issues every token at the fixed kIssuedAt. A verification must be given that same time, or the
// result would depend on when the benchmark runs.
const Issued& issued(bool rsa) {
  static const auto make = [](bool is_rsa) {
    Issued tokens;
    for (const std::string& id : user_ids()) {
      const auto pair = engine(is_rsa).issue_pair_at(kIssuedAt, claims_for(id));
      if (!pair) std::abort();
      // The last dot separates the signature from what it covers: in "h.c.s" it is at 3, so the
      // input is "h.c" and the signature starts at 4.
      const std::size_t dot = pair->access_token.rfind('.');
      tokens.access.push_back(pair->access_token);
      tokens.access_input.push_back(pair->access_token.substr(0, dot));
      tokens.refresh_input.push_back(pair->refresh_token.substr(0, pair->refresh_token.rfind('.')));
      std::string signature;
      // For RS256 the decoded bytes are what EVP_DigestVerify takes. For ES256 they are the JOSE
      // form, not the DER that OpenSSL expects, so the ES256 floor makes its own signature.
      if (!detail::base64url_decode_append(std::string_view(pair->access_token).substr(dot + 1), signature))
        std::abort();
      tokens.signature.push_back(std::move(signature));
    }
    return tokens;
  };
  static const Issued ec = make(false);
  static const Issued rsa_tokens = make(true);
  return rsa ? rsa_tokens : ec;
}

// Fetched once and kept for the whole run, so the timed loops don't pay for looking up the
// algorithm on each operation.
const EVP_MD* sha256() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

void BM_JwtEs256Cycle(benchmark::State& state) {
  const JwtEngine& jwt = engine(false);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index because kSamples is a power of two: 1025 & 1023 is 1.
    const auto pair = jwt.issue_pair(claims_for(user_ids()[i++ & (kSamples - 1)]));
    auto claims = jwt.verify_access_token(pair->access_token);
    benchmark::DoNotOptimize(claims);
  }
}
QUORVANE_BENCHMARK(BM_JwtEs256Cycle);

void BM_JwtEs256Floor(benchmark::State& state) {
  const Issued& tokens = issued(false);
  EVP_PKEY* key = key_pair(false).evp.get();
  // Only the key's length matters to the timing, not its bytes. It is built before the loop so
  // that its preparation isn't timed.
  const detail::HmacSha256Key refresh_key(std::array<std::uint8_t, 32>{1});
  // A P-256 signature in DER takes at most 72 bytes: two integers of up to 33 bytes with 2 bytes
  // of header each, and 2 for the sequence.
  std::array<unsigned char, 80> der{};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t sample = i++ & (kSamples - 1);
    const std::string& input = tokens.access_input[sample];
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Holds the capacity going in and the actual length coming out. DER lengths vary, so it must
    // be reset on each pass, and the verification below needs the length written here.
    std::size_t der_size = der.size();
    EVP_DigestSignInit(context, nullptr, sha256(), nullptr, key);
    EVP_DigestSign(context, der.data(), &der_size, bytes, input.size());
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(refresh_key.mac(tokens.refresh_input[sample]));
    context = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(context, nullptr, sha256(), nullptr, key);
    benchmark::DoNotOptimize(EVP_DigestVerify(context, der.data(), der_size, bytes, input.size()));
    EVP_MD_CTX_free(context);
  }
}
QUORVANE_BENCHMARK(BM_JwtEs256Floor);

// Only verification is timed; the tokens and the engine are ready before the loop starts.
void BM_JwtRs256Verify(benchmark::State& state) {
  const JwtEngine& jwt = engine(true);
  const Issued& tokens = issued(true);
  std::size_t i = 0;
  for (auto _ : state) {
    auto claims = jwt.verify_access_token_at(kIssuedAt, tokens.access[i++ & (kSamples - 1)]);
    benchmark::DoNotOptimize(claims);
  }
}
QUORVANE_BENCHMARK(BM_JwtRs256Verify);

void BM_JwtRs256VerifyFloor(benchmark::State& state) {
  const Issued& tokens = issued(true);
  EVP_PKEY* key = key_pair(true).evp.get();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t sample = i++ & (kSamples - 1);
    const std::string& input = tokens.access_input[sample];
    const std::string& signature = tokens.signature[sample];
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // With an RSA key the default padding is PKCS #1 v1.5, which is the one RS256 uses, so no
    // further setup is needed.
    EVP_DigestVerifyInit(context, nullptr, sha256(), nullptr, key);
    benchmark::DoNotOptimize(EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                                              signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                                              input.size()));
    EVP_MD_CTX_free(context);
  }
}
QUORVANE_BENCHMARK(BM_JwtRs256VerifyFloor);

}  // namespace
