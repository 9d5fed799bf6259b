// The readers of untrusted JSON against hostile input of 1, 4 and 16 MiB:
// objects that name members by the hundred thousand, each once, as an
// attacker would write them to make a reader that searches its names slow.
// Each reader must take time in proportion to its input, so the summary
// gives the time at 16 MiB over the time at 1 MiB (16 for a linear reader;
// caches make the larger input somewhat slower per byte).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_inputs.hpp"
#include "jwt/jws_header_reader.hpp"
#include "jwt/jwt_claims_reader.hpp"
#include "jwt_forging.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_decoding.hpp"

namespace {

using namespace quorvane::auth;

constexpr std::string_view kHsSecret = "a shared secret of at least 32 bytes, for HS256";

// `{"first member",` then distinct members, each holding a small object, up
// to `size` bytes.
std::string many_members(std::string_view first, std::size_t size) {
  std::string json(1, '{');
  json.append(first);
  for (std::size_t i = 0; json.size() < size - 32; ++i)
    json.append(",\"m").append(std::to_string(i)).append("\":{\"a\":[1]}");
  json += '}';
  return json;
}

std::size_t mebibytes(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)) << 20; }

void BM_HostileHeaderRead(benchmark::State& state) {
  const std::string header = many_members(R"("alg":"HS256")", mebibytes(state));
  for (auto _ : state) {
    auto read = detail::read_jws_header(header);
    if (!read) state.SkipWithError("the header was refused");
    benchmark::DoNotOptimize(read);
  }
}
QUORVANE_BENCHMARK(BM_HostileHeaderRead)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_HostileClaimsRead(benchmark::State& state) {
  const std::string claims = many_members(R"("exp":2000000000)", mebibytes(state));
  for (auto _ : state) {
    auto read = detail::read_jwt_claims(claims, false);
    if (!read) state.SkipWithError("the claims were refused");
    benchmark::DoNotOptimize(read);
  }
}
QUORVANE_BENCHMARK(BM_HostileClaimsRead)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// `decode` reads the claims of a token it holds no key for.
void BM_HostileDecode(benchmark::State& state) {
  const std::string token =
      forging::signing_input(R"({"alg":"HS256"})", many_members(R"("exp":2000000000)", mebibytes(state))) + ".c2ln";
  for (auto _ : state) {
    auto decoded = quorvane::auth::decode_token(token);
    if (!decoded) state.SkipWithError("the token was refused");
    benchmark::DoNotOptimize(decoded);
  }
}
QUORVANE_BENCHMARK(BM_HostileDecode)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// A forged refresh token under our own header, as `refresh` gets it: the
// signature is refused before anything reads the claims.
void BM_HostileRefreshToken(benchmark::State& state) {
  const std::vector<Jwk> keys{forging::hs256_key("hs", kHsSecret)};
  const auto engine = JwtEngine::create(keys);
  const auto pair = engine->issue_pair_at(bench::kIssuedAt, {"u", "e", "r", "t", 60, {}, {}, {}, {}});
  const std::string_view header = std::string_view(pair->refresh_token).substr(0, pair->refresh_token.find('.'));
  const std::string token = std::string(header) + "." +
                            forging::b64url(many_members(R"("exp":2000000000)", mebibytes(state) / 4 * 3)) + "." +
                            std::string(43, 'A');
  for (auto _ : state) {
    auto verified = engine->verify_refresh_token_at(bench::kIssuedAt, token);
    if (verified) state.SkipWithError("the forged token verified");
    benchmark::DoNotOptimize(verified);
  }
}
QUORVANE_BENCHMARK(BM_HostileRefreshToken)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
