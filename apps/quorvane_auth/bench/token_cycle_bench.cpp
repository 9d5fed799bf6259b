// Micro-benchmarks of the issue-and-verify cycle and of each step in it.
//
// The cycle's unavoidable work is three MD5 digests: key and claims at issue
// time, the same again at verification, and the user id for the refresh
// token. `BM_DigestFloor` times exactly those over the same bytes, so the
// ratio of the two is the cost of everything else.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base64.hpp"
#include "claims_json_reader.hpp"
#include "claims_json_writer.hpp"
#include "digest.hpp"
#include "token_engine.hpp"

namespace {

using namespace quorvane::auth;

constexpr std::string_view kEmail = "bench@quorvane.dev";
constexpr std::string_view kRole = "engineer";
constexpr std::string_view kTenant = "tenant_alpha";

const SigningKey kKey = [] {
  SigningKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}();

std::string_view key_text() { return {reinterpret_cast<const char*>(kKey.data()), kKey.size()}; }

// User ids as the benchmark command makes them: user_0, user_1, ...
class UserIds {
 public:
  const std::string& next() {
    if (ids_.empty())
      for (int i = 0; i < 1024; ++i) ids_.push_back("user_" + std::to_string(i * 9973));
    return ids_[index_++ & 1023];
  }

 private:
  std::vector<std::string> ids_;
  std::size_t index_ = 0;
};

std::string sample_json(std::string_view user_id) {
  std::string json;
  (void)detail::append_claims_json({user_id, kEmail, kRole, kTenant, 1765800000, 1765886400, {}}, json);
  return json;
}

void BM_Cycle(benchmark::State& state) {
  const TokenEngine engine(kKey);
  UserIds ids;
  for (auto _ : state) {
    auto pair = engine.issue_token(ids.next(), kEmail, kRole, kTenant);
    auto claims = engine.verify_token(pair->access_token);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_Cycle);

// The three digests of a cycle over precomputed inputs of the same sizes.
void BM_DigestFloor(benchmark::State& state) {
  std::vector<std::string> jsons;
  std::vector<std::string> ids;
  for (int i = 0; i < 1024; ++i) {
    ids.push_back("user_" + std::to_string(i * 9973));
    jsons.push_back(sample_json(ids.back()));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & 1023;
    benchmark::DoNotOptimize(detail::md5(key_text(), jsons[k]));
    benchmark::DoNotOptimize(detail::md5(key_text(), jsons[k]));
    benchmark::DoNotOptimize(detail::md5(ids[k]));
  }
}
BENCHMARK(BM_DigestFloor);

void BM_Issue(benchmark::State& state) {
  const TokenEngine engine(kKey);
  UserIds ids;
  for (auto _ : state) benchmark::DoNotOptimize(engine.issue_token(ids.next(), kEmail, kRole, kTenant));
}
BENCHMARK(BM_Issue);

void BM_Verify(benchmark::State& state) {
  const TokenEngine engine(kKey);
  const auto pair = engine.issue_token("user_4242", kEmail, kRole, kTenant);
  for (auto _ : state) benchmark::DoNotOptimize(engine.verify_token(pair->access_token));
}
BENCHMARK(BM_Verify);

void BM_JsonWrite(benchmark::State& state) {
  std::string json;
  for (auto _ : state) {
    json.clear();
    (void)detail::append_claims_json({"user_4242", kEmail, kRole, kTenant, 1765800000, 1765886400, {}}, json);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_JsonWrite);

void BM_JsonRead(benchmark::State& state) {
  const std::string json = sample_json("user_4242");
  for (auto _ : state) benchmark::DoNotOptimize(detail::read_claims_json(json));
}
BENCHMARK(BM_JsonRead);

void BM_Base64Encode(benchmark::State& state) {
  const std::string json = sample_json("user_4242");
  std::string text;
  for (auto _ : state) {
    text.clear();
    detail::base64_append(json, text);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  std::string text;
  detail::base64_append(sample_json("user_4242"), text);
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    benchmark::DoNotOptimize(detail::base64_decode_append(text, bytes));
  }
}
BENCHMARK(BM_Base64Decode);

void BM_Md5KeyAndClaims(benchmark::State& state) {
  const std::string json = sample_json("user_4242");
  for (auto _ : state) benchmark::DoNotOptimize(detail::md5(key_text(), json));
}
BENCHMARK(BM_Md5KeyAndClaims);

void BM_Hex(benchmark::State& state) {
  const detail::Md5Digest digest = detail::md5("x");
  for (auto _ : state) {
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(detail::to_hex(digest));
  }
}
BENCHMARK(BM_Hex);

}  // namespace

BENCHMARK_MAIN();
