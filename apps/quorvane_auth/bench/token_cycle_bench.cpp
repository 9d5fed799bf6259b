// Micro-benchmarks of the issue-and-verify cycle and of each step in it.
//
// The cycle's unavoidable work is three MD5 digests: key and claims at issue
// time, the same again at verification, and the user id for the refresh
// token. BM_DigestFloor times exactly those over the same bytes with nettle's
// MD5, one after the other, so the ratio of the two is the cost of everything
// else, less what the engine's own digest code saves. After the runs a table
// gives the ratios that matter; with --program=PATH it also times
// `PATH benchmark` against the same floor timed the same way.
//
// A new row in the table is one more ratio() line in print_summary().

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_inputs.hpp"
#include "legacy/claims_json_reader.hpp"
#include "legacy/digest.hpp"
#include "legacy/md5_pair.hpp"
#include "program_comparison.hpp"
#include "text/base64.hpp"
#include "text/base64url.hpp"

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
QUORVANE_BENCHMARK(BM_Cycle);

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
QUORVANE_BENCHMARK(BM_CycleWithoutClock);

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
QUORVANE_BENCHMARK(BM_DigestFloor);

// The two digests of issuing (signature and refresh token) with nettle, one
// after the other, and with the engine's code side by side.
void BM_IssueDigestsNettle(benchmark::State& state) {
  const auto& ids = user_ids();
  const auto& documents = signed_documents();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & (kSamples - 1);
    benchmark::DoNotOptimize(detail::md5(documents[k]));
    benchmark::DoNotOptimize(detail::md5(ids[k]));
  }
}
QUORVANE_BENCHMARK(BM_IssueDigestsNettle);

void BM_IssueDigestsPaired(benchmark::State& state) {
  const auto& ids = user_ids();
  const auto& documents = signed_documents();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & (kSamples - 1);
    benchmark::DoNotOptimize(detail::md5_pair(documents[k], ids[k]));
  }
}
QUORVANE_BENCHMARK(BM_IssueDigestsPaired);

// Verification's one digest with the engine's code, against nettle's (the
// first half of BM_IssueDigestsNettle).
void BM_VerifyDigest(benchmark::State& state) {
  const auto& documents = signed_documents();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(detail::md5_single(documents[i++ & (kSamples - 1)]));
}
QUORVANE_BENCHMARK(BM_VerifyDigest);

void BM_VerifyDigestNettle(benchmark::State& state) {
  const auto& documents = signed_documents();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(detail::md5(documents[i++ & (kSamples - 1)]));
}
QUORVANE_BENCHMARK(BM_VerifyDigestNettle);

void BM_Issue(benchmark::State& state) {
  const TokenEngine engine(key());
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine.issue_token(next_id(i), kEmail, kRole, kTenant));
}
QUORVANE_BENCHMARK(BM_Issue);

void BM_Verify(benchmark::State& state) {
  const TokenEngine engine(key());
  const auto pair = engine.issue_token("user_4242", kEmail, kRole, kTenant);
  for (auto _ : state) benchmark::DoNotOptimize(engine.verify_token(pair->access_token));
}
QUORVANE_BENCHMARK(BM_Verify);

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
QUORVANE_BENCHMARK(BM_JsonWrite);

void BM_JsonRead(benchmark::State& state) {
  const auto& documents = claims_documents();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(detail::read_claims_json(documents[i++ & (kSamples - 1)]));
}
QUORVANE_BENCHMARK(BM_JsonRead);

// The claims as text in either alphabet, and back.
void encode_claims(benchmark::State& state, void (*append)(std::string_view, std::string&)) {
  const std::string& json = claims_documents().front();
  std::string text;
  for (auto _ : state) {
    text.clear();
    append(json, text);
    benchmark::DoNotOptimize(text.data());
  }
}

void decode_claims(benchmark::State& state, void (*append)(std::string_view, std::string&),
                   bool (*decode_append)(std::string_view, std::string&)) {
  std::string text;
  append(claims_documents().front(), text);
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    benchmark::DoNotOptimize(decode_append(text, bytes));
  }
}

void BM_Base64Encode(benchmark::State& state) { encode_claims(state, detail::base64_append); }
QUORVANE_BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  decode_claims(state, detail::base64_append, detail::base64_decode_append);
}
QUORVANE_BENCHMARK(BM_Base64Decode);

// The same claims in a standard token's alphabet.
void BM_Base64urlEncode(benchmark::State& state) { encode_claims(state, detail::base64url_append); }
QUORVANE_BENCHMARK(BM_Base64urlEncode);

void BM_Base64urlDecode(benchmark::State& state) {
  decode_claims(state, detail::base64url_append, detail::base64url_decode_append);
}
QUORVANE_BENCHMARK(BM_Base64urlDecode);

void BM_Md5KeyAndClaims(benchmark::State& state) {
  const std::string& json = claims_documents().front();
  for (auto _ : state) benchmark::DoNotOptimize(detail::md5(key_text(), json));
}
QUORVANE_BENCHMARK(BM_Md5KeyAndClaims);

void BM_Hex(benchmark::State& state) {
  const detail::Md5Digest digest = detail::md5("x");
  for (auto _ : state) {
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(detail::to_hex(digest));
  }
}
QUORVANE_BENCHMARK(BM_Hex);

// Prints the usual table, and keeps each benchmark's time per iteration
// (the median when repeated) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // "BM_Name", or "BM_Name/4" for a benchmark run with an argument.
      const std::string name = run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      if (run.run_type != Run::RT_Aggregate) {
        // Unrepeated: the one time is both figures.
        if (run.repetitions <= 1) times_[name] = {run.GetAdjustedRealTime(), run.GetAdjustedRealTime()};
      } else if (run.aggregate_name == "median") {
        times_[name].median = run.GetAdjustedRealTime();
      } else if (run.aggregate_name == "min") {
        times_[name].best = run.GetAdjustedRealTime();
      }
    }
  }

  /// Figures measured outside the benchmarks, in the same unit as each other.
  void add(const std::string& name, double median, double best) { times_[name] = {median, best}; }

  void print_summary() const {
    std::printf(
        "\nSummary (ratios of times measured in this run: of the medians, and of the best repetitions,\n"
        "which other work on the machine disturbs least):\n");
    std::printf("  %-42s %7s %7s\n", "", "median", "best");
    ratio("cycle / digest floor", "BM_Cycle", "BM_DigestFloor", at_most(kTarget));
    ratio("cycle without clock reads / digest floor", "BM_CycleWithoutClock", "BM_DigestFloor",
          [](double, double) { return std::string("the same, with the time given"); });
    ratio("program benchmark / its digest floor", "program benchmark", "program floor", at_most(kTarget));
    ratio("issue's two digests side by side / nettle", "BM_IssueDigestsPaired", "BM_IssueDigestsNettle",
          below_one("side by side is faster"));
    ratio("verification's digest / nettle's", "BM_VerifyDigest", "BM_VerifyDigestNettle",
          below_one("the engine's MD5 is faster"));
    ratio("libjwt HS256 cycle / cycle", "BM_PeerLibjwtCycle", "BM_Cycle", at_least(10));
    ratio("OpenSSL MD5() floor / digest floor", "BM_DigestFloorOpenSslMd5", "BM_DigestFloor", which_faster("OpenSSL"));
    ratio("OpenSSL EVP_Digest floor / digest floor", "BM_DigestFloorOpenSsl", "BM_DigestFloor",
          which_faster("OpenSSL"));
    ratio("JWT HS256 cycle / its HMAC floor", "BM_JwtHs256Cycle", "BM_JwtHs256Floor", at_most(1.3));
    ratio("libjwt HS256 cycle / JWT HS256 cycle", "BM_PeerLibjwtJwtCycle", "BM_JwtHs256Cycle", at_least(10));
    ratio("JWT EdDSA cycle / its libsodium floor", "BM_JwtEdDsaCycle", "BM_JwtEdDsaFloor", at_most(1.10));
    ratio("JWT ES256 cycle / its OpenSSL EVP floor", "BM_JwtEs256Cycle", "BM_JwtEs256Floor", at_most(1.10));
    ratio("JWT RS256 verification / EVP_DigestVerify", "BM_JwtRs256Verify", "BM_JwtRs256VerifyFloor", at_most(1.05));
    // Hostile input: 16 times the bytes may take at most about 16 times as long.
    for (const auto& [label, name] :
         {std::pair{"header reader", "BM_HostileHeaderRead"}, std::pair{"claims reader", "BM_HostileClaimsRead"},
          std::pair{"decode reader", "BM_HostileDecode"},
          std::pair{"forged refresh token", "BM_HostileRefreshToken"}}) {
      const std::string name_of(name);
      for (const char* mebibytes : {"1", "4", "16"}) {
        const auto found = times_.find(name_of + "/" + mebibytes);
        if (found == times_.end()) continue;
        // In milliseconds, the unit these benchmarks report in.
        std::printf("  %-42s %7.1f %7.1f   (ms)\n", (std::string(label) + ", " + mebibytes + " MiB").c_str(),
                    found->second.median, found->second.best);
      }
      ratio((std::string(label) + ", 16 MiB / 1 MiB").c_str(), name_of + "/16", name_of + "/1", at_most(20));
    }
  }

 private:
  struct Times {
    double median = 0;
    double best = 0;
  };

  // What a pair of ratios says, in words true for both.
  using Note = std::function<std::string(double median, double best)>;

  static constexpr double kTarget = 1.15;

  static std::string verdict(bool median, bool best) {
    if (median && best) return "met";
    if (best) return "met by the best, not by the median";
    if (median) return "met by the median, not by the best";
    return "not met";
  }

  static Note at_most(double target) {
    return [target](double median, double best) {
      char text[64];
      std::snprintf(text, sizeof text, "target at most %.2f: ", target);
      return text + verdict(median <= target, best <= target);
    };
  }

  static Note at_least(double target) {
    return [target](double median, double best) {
      char text[64];
      std::snprintf(text, sizeof text, "target at least %g: ", target);
      return text + verdict(median >= target, best >= target);
    };
  }

  static Note below_one(std::string meaning) {
    return [meaning](double median, double best) {
      if (median < 1 && best < 1) return "below 1: " + meaning;
      return std::string("not below 1 in both: no clear difference");
    };
  }

  // Which of two MD5 codes is faster, from the ratio of the other one to nettle.
  static Note which_faster(std::string other) {
    return [other](double median, double best) {
      if (median < 0.98 && best < 0.98) return "below 1: " + other + "'s MD5 is faster";
      if (median > 1.02 && best > 1.02) return std::string("above 1: nettle's MD5 is faster");
      return std::string("within 2 % or mixed: about as fast as nettle's");
    };
  }

  void ratio(const char* label, const std::string& numerator, const std::string& denominator, const Note& note) const {
    const auto a = times_.find(numerator);
    const auto b = times_.find(denominator);
    if (a == times_.end() || b == times_.end()) return;
    const double median = a->second.median / b->second.median;
    const double best = a->second.best / b->second.best;
    std::printf("  %-42s %7.2f %7.2f   (%s)\n", label, median, best, note(median, best).c_str());
  }

  std::map<std::string, Times> times_;
};

// Takes out --program=PATH and --program_iterations=N, which are ours.
struct ProgramOptions {
  std::optional<std::string> path;
  std::uint32_t iterations = 300'000;
  int rounds = 9;
};

ProgramOptions take_program_options(int& argc, char** argv) {
  ProgramOptions options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--program=")) {
      options.path = std::string(argument.substr(std::strlen("--program=")));
    } else if (argument.starts_with("--program_iterations=")) {
      options.iterations = static_cast<std::uint32_t>(std::stoul(std::string(argument.substr(21))));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory freed stays with the process, as in a server that has run for a
  // while: otherwise the benchmarks of large inputs would time the kernel
  // handing the same pages over again on every run, not the code.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const ProgramOptions program = take_program_options(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (program.path) {
    if (const auto comparison = compare_with_program(*program.path, program.iterations, program.rounds)) {
      reporter.add("program benchmark", comparison->program_median_us, comparison->program_best_us);
      reporter.add("program floor", comparison->floor_median_us, comparison->floor_best_us);
    }
  }
  reporter.print_summary();
  benchmark::Shutdown();
}
