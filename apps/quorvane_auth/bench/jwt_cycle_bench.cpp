// Micro-benchmarks of the standard-token cycle: issue a pair (access and
// refresh token), verify the access token.
//
// The floors are the cryptography of that cycle alone over the same bytes:
// for HS256, three HMACs with keys hashed in advance (access token signed,
// refresh token signed, access token verified); for EdDSA, one Ed25519
// signature, the refresh token's HMAC and one Ed25519 verification, made
// directly with libsodium. The cycle's time over its floor is the cost of
// everything else: JSON, base64url, token ids, allocation. libjwt does the
// HS256 cycle's work for comparison (two signed tokens, one verification).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#if defined(QUORVANE_BENCH_PEERS)
#include <jwt.h>
#include <cstdlib>
#endif

#include "bench_inputs.hpp"
#include "jwt/jws_signature.hpp"
#include "quorvane_auth/jwt_engine.hpp"

namespace {

using namespace quorvane::auth;
using namespace quorvane::auth::bench;

constexpr std::string_view kHsSecret = "a shared secret of at least 32 bytes, for HS256";
constexpr std::array<std::uint8_t, 32> kSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

Jwk bench_key(JwsAlgorithm algorithm) {
  Jwk key;
  key.algorithm = algorithm;
  // Kids as `keys generate` makes them: 128 random bits for HS256, the
  // RFC 7638 thumbprint for EdDSA.
  key.kid =
      algorithm == JwsAlgorithm::kHS256 ? "Jq5uVnS2cXb0Hk1tRz7wLg" : "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k";
  if (algorithm == JwsAlgorithm::kHS256) {
    key.secret.assign(kHsSecret.begin(), kHsSecret.end());
  } else {
    key.secret.assign(kSeed.begin(), kSeed.end());
    key.public_key = detail::Ed25519Signer(kSeed).public_key();
  }
  return key;
}

const JwtEngine& engine(JwsAlgorithm algorithm) {
  static const auto make = [](JwsAlgorithm alg) {
    const std::vector<Jwk> keys{bench_key(alg)};
    auto built = JwtEngine::create(keys);
    if (!built) std::abort();
    return std::move(*built);
  };
  static const JwtEngine hs256 = make(JwsAlgorithm::kHS256);
  static const JwtEngine eddsa = make(JwsAlgorithm::kEdDSA);
  return algorithm == JwsAlgorithm::kHS256 ? hs256 : eddsa;
}

JwtIssueClaims claims_for(const std::string& id) {
  return {id, kEmail, kRole, kTenant, kJwtDefaultLifetimeSeconds, {}, {}, {}, {}};
}

// The bytes each signature of a cycle covers: "<header>.<claims>" of the
// access and the refresh token issued for each user id.
struct SigningInputs {
  std::vector<std::string> access;
  std::vector<std::string> refresh;
};

const SigningInputs& signing_inputs(JwsAlgorithm algorithm) {
  static const auto make = [](JwsAlgorithm alg) {
    SigningInputs inputs;
    for (const std::string& id : user_ids()) {
      const auto pair = engine(alg).issue_pair_at(kIssuedAt, claims_for(id));
      if (!pair) std::abort();
      inputs.access.push_back(pair->access_token.substr(0, pair->access_token.rfind('.')));
      inputs.refresh.push_back(pair->refresh_token.substr(0, pair->refresh_token.rfind('.')));
    }
    return inputs;
  };
  static const SigningInputs hs256 = make(JwsAlgorithm::kHS256);
  static const SigningInputs eddsa = make(JwsAlgorithm::kEdDSA);
  return algorithm == JwsAlgorithm::kHS256 ? hs256 : eddsa;
}

void jwt_cycle(benchmark::State& state, JwsAlgorithm algorithm) {
  const JwtEngine& jwt = engine(algorithm);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto pair = jwt.issue_pair(claims_for(user_ids()[i++ & (kSamples - 1)]));
    auto claims = jwt.verify_access_token(pair->access_token);
    benchmark::DoNotOptimize(claims);
  }
}

void BM_JwtHs256Cycle(benchmark::State& state) { jwt_cycle(state, JwsAlgorithm::kHS256); }
QUORVANE_BENCHMARK(BM_JwtHs256Cycle);

void BM_JwtEdDsaCycle(benchmark::State& state) { jwt_cycle(state, JwsAlgorithm::kEdDSA); }
QUORVANE_BENCHMARK(BM_JwtEdDsaCycle);

// A cycle with a scope and a few custom claims, which issuing reads again
// strictly and verifying reads off the issued layout's fast path.
void BM_JwtHs256CustomClaimsCycle(benchmark::State& state) {
  const JwtEngine& jwt = engine(JwsAlgorithm::kHS256);
  constexpr std::string_view kCustom = R"({"plan":"pro","org":"org_8f2c","limits":{"rps":250,"burst":1000}})";
  std::size_t i = 0;
  for (auto _ : state) {
    JwtIssueClaims claims = claims_for(user_ids()[i++ & (kSamples - 1)]);
    claims.scope = "orders:read orders:write";
    claims.custom_claims = kCustom;
    const auto pair = jwt.issue_pair(claims);
    auto verified = jwt.verify_access_token(pair->access_token);
    benchmark::DoNotOptimize(verified);
  }
}
QUORVANE_BENCHMARK(BM_JwtHs256CustomClaimsCycle);

// Where the time of a cycle goes.
void BM_JwtHs256Issue(benchmark::State& state) {
  const JwtEngine& jwt = engine(JwsAlgorithm::kHS256);
  std::size_t i = 0;
  for (auto _ : state) {
    auto pair = jwt.issue_pair_at(kIssuedAt, claims_for(user_ids()[i++ & (kSamples - 1)]));
    benchmark::DoNotOptimize(pair);
  }
}
QUORVANE_BENCHMARK(BM_JwtHs256Issue);

void BM_JwtHs256Verify(benchmark::State& state) {
  const JwtEngine& jwt = engine(JwsAlgorithm::kHS256);
  std::vector<std::string> tokens;
  for (const std::string& id : user_ids()) tokens.push_back(jwt.issue_pair_at(kIssuedAt, claims_for(id))->access_token);
  std::size_t i = 0;
  for (auto _ : state) {
    auto claims = jwt.verify_access_token_at(kIssuedAt, tokens[i++ & (kSamples - 1)]);
    benchmark::DoNotOptimize(claims);
  }
}
QUORVANE_BENCHMARK(BM_JwtHs256Verify);

void BM_JwtHs256Floor(benchmark::State& state) {
  const SigningInputs& inputs = signing_inputs(JwsAlgorithm::kHS256);
  const detail::HmacSha256Key access_key(
      std::span(reinterpret_cast<const std::uint8_t*>(kHsSecret.data()), kHsSecret.size()));
  const detail::HmacSha256Key refresh_key(kSeed);  // a key of the same size as the derived one
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t sample = i++ & (kSamples - 1);
    benchmark::DoNotOptimize(access_key.mac(inputs.access[sample]));
    benchmark::DoNotOptimize(refresh_key.mac(inputs.refresh[sample]));
    benchmark::DoNotOptimize(access_key.mac(inputs.access[sample]));
  }
}
QUORVANE_BENCHMARK(BM_JwtHs256Floor);

void BM_JwtEdDsaFloor(benchmark::State& state) {
  const SigningInputs& inputs = signing_inputs(JwsAlgorithm::kEdDSA);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key;
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), kSeed.data());
  const detail::HmacSha256Key refresh_key(kSeed);
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t sample = i++ & (kSamples - 1);
    const auto& access = inputs.access[sample];
    const auto* bytes = reinterpret_cast<const unsigned char*>(access.data());
    crypto_sign_detached(signature.data(), nullptr, bytes, access.size(), secret_key.data());
    benchmark::DoNotOptimize(refresh_key.mac(inputs.refresh[sample]));
    benchmark::DoNotOptimize(crypto_sign_verify_detached(signature.data(), bytes, access.size(), public_key.data()));
  }
}
QUORVANE_BENCHMARK(BM_JwtEdDsaFloor);

#if defined(QUORVANE_BENCH_PEERS)
// libjwt doing the HS256 cycle's work: the access and the refresh token with
// the same claims (the refresh token under a second key), then the access
// token decoded and its signature checked.
void BM_PeerLibjwtJwtCycle(benchmark::State& state) {
  const auto* access_key = reinterpret_cast<const unsigned char*>(kHsSecret.data());
  const auto access_key_size = static_cast<int>(kHsSecret.size());
  const unsigned char* refresh_key = kSeed.data();
  std::size_t i = 0;
  const auto encode = [](const std::string& id, std::int64_t exp, const char* jti, const unsigned char* key,
                         int key_size) {
    jwt_t* jwt = nullptr;
    jwt_new(&jwt);
    jwt_add_grant(jwt, "sub", id.c_str());
    jwt_add_grant(jwt, "email", kEmail.data());
    jwt_add_grant(jwt, "role", kRole.data());
    jwt_add_grant(jwt, "tenant_id", kTenant.data());
    jwt_add_grant_int(jwt, "iat", kIssuedAt);
    jwt_add_grant_int(jwt, "exp", exp);
    jwt_add_grant(jwt, "jti", jti);
    jwt_set_alg(jwt, JWT_ALG_HS256, key, key_size);
    char* token = jwt_encode_str(jwt);
    jwt_free(jwt);
    return token;
  };
  for (auto _ : state) {
    const std::string& id = user_ids()[i++ & (kSamples - 1)];
    char* access =
        encode(id, kIssuedAt + kJwtDefaultLifetimeSeconds, "yFfUe9IFpEq5Ax4pX1c0Kw", access_key, access_key_size);
    char* refresh = encode(id, kIssuedAt + kJwtRefreshLifetimeSeconds, "0vJjH1tZQbWq9h3cO0Uf3A", refresh_key,
                           static_cast<int>(kSeed.size()));
    jwt_t* decoded = nullptr;
    if (jwt_decode(&decoded, access, access_key, access_key_size) != 0)
      state.SkipWithError("libjwt rejected its own token");
    benchmark::DoNotOptimize(jwt_get_grant(decoded, "sub"));
    jwt_free(decoded);
    std::free(access);
    std::free(refresh);
  }
}
QUORVANE_BENCHMARK(BM_PeerLibjwtJwtCycle);
#endif

}  // namespace
