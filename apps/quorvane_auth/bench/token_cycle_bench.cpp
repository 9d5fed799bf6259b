// Micro-benchmarks of the issue-and-verify cycle and of each step in it.
//
// The cycle's unavoidable work is three MD5 digests: key and claims at issue
// time, the same again at verification, and the user id for the refresh
// token. BM_DigestFloor times exactly those over the same bytes with the same
// MD5 code, so the ratio of the two is the cost of everything else. After the
// runs a table gives the ratios that matter.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base64.hpp"
#include "bench_inputs.hpp"
#include "claims_json_reader.hpp"
#include "digest.hpp"

namespace {

using namespace quorvane::auth;
using namespace quorvane::auth::bench;

const std::string& next_id(std::size_t& i) { return user_ids()[i++ & (kSamples - 1)]; }

void BM_Cycle(benchmark::State& state) {
  const TokenEngine engine(key());
  std::size_t i = 0;
  for (auto _ : state) {
    auto pair = engine.issue_token(next_id(i), kEmail, kRole, kTenant);
    auto claims = engine.verify_token(pair->access_token);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_Cycle);

// The same cycle with the time given rather than read from the clock: the
// difference is what the two clock readings cost.
void BM_CycleWithoutClock(benchmark::State& state) {
  const TokenEngine engine(key());
  std::size_t i = 0;
  for (auto _ : state) {
    auto pair = engine.issue_token_at(kIssuedAt, next_id(i), kEmail, kRole, kTenant);
    auto claims = engine.verify_token_at(kIssuedAt, pair->access_token);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_CycleWithoutClock);

void BM_DigestFloor(benchmark::State& state) {
  const auto& ids = user_ids();
  const auto& documents = claims_documents();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & (kSamples - 1);
    benchmark::DoNotOptimize(detail::md5(key_text(), documents[k]));
    benchmark::DoNotOptimize(detail::md5(key_text(), documents[k]));
    benchmark::DoNotOptimize(detail::md5(ids[k]));
  }
}
BENCHMARK(BM_DigestFloor);

void BM_Issue(benchmark::State& state) {
  const TokenEngine engine(key());
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine.issue_token(next_id(i), kEmail, kRole, kTenant));
}
BENCHMARK(BM_Issue);

void BM_Verify(benchmark::State& state) {
  const TokenEngine engine(key());
  const auto pair = engine.issue_token("user_4242", kEmail, kRole, kTenant);
  for (auto _ : state) benchmark::DoNotOptimize(engine.verify_token(pair->access_token));
}
BENCHMARK(BM_Verify);

void BM_JsonWrite(benchmark::State& state) {
  std::string json;
  std::size_t i = 0;
  for (auto _ : state) {
    json.clear();
    (void)detail::append_claims_json(
        {next_id(i), kEmail, kRole, kTenant, kIssuedAt, kIssuedAt + kTokenLifetimeSeconds, {}}, json);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_JsonWrite);

void BM_JsonRead(benchmark::State& state) {
  const auto& documents = claims_documents();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(detail::read_claims_json(documents[i++ & (kSamples - 1)]));
}
BENCHMARK(BM_JsonRead);

void BM_Base64Encode(benchmark::State& state) {
  const std::string& json = claims_documents().front();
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
  detail::base64_append(claims_documents().front(), text);
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    benchmark::DoNotOptimize(detail::base64_decode_append(text, bytes));
  }
}
BENCHMARK(BM_Base64Decode);

void BM_Md5KeyAndClaims(benchmark::State& state) {
  const std::string& json = claims_documents().front();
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

// Prints the usual table, and keeps each benchmark's time per iteration
// (the median when repeated) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      if (!aggregate && times_.contains(run.run_name.function_name) && repeated_) continue;
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      repeated_ = repeated_ || run.repetitions > 1;
    }
  }

  void print_summary() const {
    std::printf("\nSummary (ratios of times measured in this run):\n");
    ratio("cycle / digest floor", "BM_Cycle", "BM_DigestFloor", "target at most 1.25");
    ratio("cycle without clock reads / digest floor", "BM_CycleWithoutClock", "BM_DigestFloor",
          "the same, time given");
    ratio("libjwt HS256 cycle / cycle", "BM_PeerLibjwtCycle", "BM_Cycle", "target at least 10");
    ratio("OpenSSL MD5() floor / digest floor", "BM_DigestFloorOpenSslMd5", "BM_DigestFloor",
          "below 1: OpenSSL's MD5 is faster");
    ratio("OpenSSL EVP_Digest floor / digest floor", "BM_DigestFloorOpenSsl", "BM_DigestFloor",
          "below 1: OpenSSL's MD5 is faster");
    ratio("JWT HS256 cycle / its HMAC floor", "BM_JwtHs256Cycle", "BM_JwtHs256Floor", "target at most 1.3");
    ratio("libjwt HS256 cycle / JWT HS256 cycle", "BM_PeerLibjwtJwtCycle", "BM_JwtHs256Cycle", "target at least 10");
    ratio("JWT EdDSA cycle / its libsodium floor", "BM_JwtEdDsaCycle", "BM_JwtEdDsaFloor", "target at most 1.10");
  }

 private:
  void ratio(const char* label, const std::string& numerator, const std::string& denominator,
             const char* note) const {
    const auto a = times_.find(numerator);
    const auto b = times_.find(denominator);
    if (a == times_.end() || b == times_.end()) return;
    std::printf("  %-42s %7.2f   (%s)\n", label, a->second / b->second, note);
  }

  std::map<std::string, double> times_;
  bool repeated_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
}
