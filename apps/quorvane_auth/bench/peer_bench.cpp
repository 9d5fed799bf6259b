// The same cycle with other code: libjwt's HS256 tokens, and the digest
// floor with OpenSSL's MD5, both its one-shot MD5() and EVP_Digest.

// MD5() is deprecated as an API in OpenSSL 3, not removed; it is the most
// direct way to time OpenSSL's own MD5 code.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_inputs.hpp"

namespace {

using namespace quorvane::auth;
using namespace quorvane::auth::bench;

void BM_PeerLibjwtCycle(benchmark::State& state) {
  const std::uint8_t* secret = key().data();
  const auto& ids = user_ids();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& id = ids[i++ & (kSamples - 1)];
    jwt_t* jwt = nullptr;
    jwt_new(&jwt);
    jwt_add_grant(jwt, "sub", id.c_str());
    jwt_add_grant(jwt, "email", kEmail.data());
    jwt_add_grant(jwt, "role", kRole.data());
    jwt_add_grant(jwt, "tenant_id", kTenant.data());
    jwt_add_grant_int(jwt, "iat", kIssuedAt);
    jwt_add_grant_int(jwt, "exp", kIssuedAt + kTokenLifetimeSeconds);
    jwt_set_alg(jwt, JWT_ALG_HS256, secret, static_cast<int>(kSigningKeySize));
    char* token = jwt_encode_str(jwt);
    jwt_free(jwt);

    jwt_t* decoded = nullptr;
    if (jwt_decode(&decoded, token, secret, static_cast<int>(kSigningKeySize)) != 0)
      state.SkipWithError("libjwt rejected its own token");
    benchmark::DoNotOptimize(jwt_get_grant(decoded, "sub"));
    jwt_free(decoded);
    std::free(token);
  }
}
QUORVANE_BENCHMARK(BM_PeerLibjwtCycle);

// The three digests of a cycle with OpenSSL's one-shot MD5 (EVP_Digest) over
// the same bytes, key and claims joined beforehand.
void BM_DigestFloorOpenSsl(benchmark::State& state) {
  const auto& signed_bytes = signed_documents();
  const auto& ids = user_ids();
  const EVP_MD* md5 = EVP_md5();
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & (kSamples - 1);
    EVP_Digest(signed_bytes[k].data(), signed_bytes[k].size(), digest, nullptr, md5, nullptr);
    benchmark::DoNotOptimize(digest);
    EVP_Digest(signed_bytes[k].data(), signed_bytes[k].size(), digest, nullptr, md5, nullptr);
    benchmark::DoNotOptimize(digest);
    EVP_Digest(ids[k].data(), ids[k].size(), digest, nullptr, md5, nullptr);
    benchmark::DoNotOptimize(digest);
  }
}
QUORVANE_BENCHMARK(BM_DigestFloorOpenSsl);

// The same with MD5(), without EVP's per-call look-up of the algorithm.
void BM_DigestFloorOpenSslMd5(benchmark::State& state) {
  const auto& signed_bytes = signed_documents();
  const auto& ids = user_ids();
  unsigned char digest[MD5_DIGEST_LENGTH];
  const auto bytes = [](const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); };
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & (kSamples - 1);
    benchmark::DoNotOptimize(MD5(bytes(signed_bytes[k]), signed_bytes[k].size(), digest));
    benchmark::DoNotOptimize(MD5(bytes(signed_bytes[k]), signed_bytes[k].size(), digest));
    benchmark::DoNotOptimize(MD5(bytes(ids[k]), ids[k].size(), digest));
  }
}
QUORVANE_BENCHMARK(BM_DigestFloorOpenSslMd5);

}  // namespace
