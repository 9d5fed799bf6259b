/*
 * Checks the text the command line shows for durations, fixed-decimal numbers, benchmark figures
 * and UTC times. Each table-driven test walks rows of input and expected text, and a trace names
 * the row that failed. The benchmark tests take Elapsed spans through average_latency_us and
 * throughput_per_second, and the table of figures compares the results after format_fixed has
 * rounded them. The tests share no state and can run in any order.
 */
#include "value_format.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/benchmark_command.hpp"

namespace quorvane::cli {
namespace {

struct DurationCase {
  // Seconds, then nanoseconds, which stay below 1'000'000'000 in every row.
  Elapsed elapsed;
  std::string_view text;
};

// Zeros are trimmed only at the end of the fraction: 1 s and 100 ns has the nine-digit fraction
// 000000100, which becomes 1.0000001s. The unit changes exactly at 1'000 ns, 1'000'000 ns and one
// second, so 999'999 ns still reads in microseconds.
TEST(NotationTest, DurationTakesTheLargestUnitAndKeepsEverySignificantDigit) {
  const DurationCase cases[] = {
      {{2, 500'000'000}, "2.5s"},
      {{3, 0}, "3s"},
      {{0, 1'234'500}, "1.2345ms"},
      {{0, 42'000}, "42\u00B5s"},
      {{0, 999}, "999ns"},
      {{0, 0}, "0ns"},
      {{0, 1'000}, "1\u00B5s"},
      {{0, 999'999}, "999.999\u00B5s"},
      {{0, 1'000'000}, "1ms"},
      {{0, 999'999'999}, "999.999999ms"},
      {{5, 1}, "5.000000001s"},
      {{1, 100}, "1.0000001s"},
      {{0, 1'000'001}, "1.000001ms"},
      {{0, 1'001}, "1.001\u00B5s"},
      {{18'446'744'073'709'551'615u, 999'999'999}, "18446744073709551615.999999999s"},
  };
  for (const auto& [elapsed, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_duration(elapsed), text);
  }
}

struct FixedCase {
  double value;
  int decimals;
  std::string_view text;
};

TEST(NotationTest, FixedRoundsTheExactValueHalfToEven) {
  const FixedCase cases[] = {
      // Exact ties go to the even digit.
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {1.0625, 3, "1.062"},
      {1.1875, 3, "1.188"},
      // Decimal-looking ties are not ties in binary: 2.675 is stored below
      // the half, 0.0005 above it.
      {2.675, 2, "2.67"},
      {0.0005, 3, "0.001"},
      {1.005, 2, "1.00"},
      // Plain notation, no grouping, padded with zeros.
      {0.0, 2, "0.00"},
      {14383.0, 2, "14383.00"},
      {1e20, 2, "100000000000000000000.00"},
      {1e-9, 3, "0.000"},
      {69.0, 3, "69.000"},
      {123456.789, 3, "123456.789"},
      // Values that are not numbers.
      {std::numeric_limits<double>::quiet_NaN(), 3, "NaN"},
      {std::numeric_limits<double>::infinity(), 2, "inf"},
      {-std::numeric_limits<double>::infinity(), 2, "-inf"},
  };
  for (const auto& [value, decimals, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_fixed(value, decimals), text);
  }
}

TEST(NotationTest, FixedWritesTheLargestDoubleInFull) {
  const std::string text = format_fixed(std::numeric_limits<double>::max(), 2);
  // The largest double has 309 digits before the point; the point and two decimals add three.
  EXPECT_EQ(text.size(), 309u + 3u);
  EXPECT_TRUE(text.starts_with("17976931348623157"));
  EXPECT_TRUE(text.ends_with(".00"));
}

struct FigureCase {
  Elapsed elapsed;
  // The last row fills this type: 4'294'967'295 s over as many cycles is one second each, hence
  // 1000000.000 and 1.00.
  std::uint32_t cycles;
  std::string_view latency;     // three decimals
  std::string_view throughput;  // two decimals
};

// For 1'999 ns and one cycle, latency counts 1 whole microsecond, while throughput is 1e9 / 1999,
// or 500250.13; from the truncated span it would be 1000000.00.
TEST(BenchmarkFiguresTest, LatencyUsesWholeMicrosecondsAndThroughputTheExactSpan) {
  const FigureCase cases[] = {
      {{2, 500'000'000}, 5, "500000.000", "2.00"},
      {{0, 1'999}, 1, "1.000", "500250.13"},  // the 999 ns are dropped from the latency only
      {{0, 69'523}, 1, "69.000", "14383.73"},
      {{1, 0}, 3, "333333.333", "3.00"},
      {{0, 0}, 0, "NaN", "NaN"},     // no cycles in no time
      {{0, 999}, 0, "NaN", "0.00"},  // less than a whole microsecond
      {{0, 1'000}, 0, "inf", "0.00"},
      {{0, 0}, 1, "0.000", "inf"},
      {{4'294'967'295, 0}, 4'294'967'295u, "1000000.000", "1.00"},
  };
  for (const auto& [elapsed, cycles, latency, throughput] : cases) {
    SCOPED_TRACE(testing::Message() << elapsed.seconds << "s " << elapsed.nanoseconds << "ns / " << cycles);
    // Comparing text also lets the NaN rows match, since NaN never equals itself as a double.
    EXPECT_EQ(format_fixed(average_latency_us(elapsed, cycles), 3), latency);
    EXPECT_EQ(format_fixed(throughput_per_second(elapsed, cycles), 2), throughput);
  }
}

TEST(BenchmarkFiguresTest, LatencyDoesNotOverflowForTheLongestSpan) {
  const Elapsed longest{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  // 2^64 s as microseconds exceeds 64 bits; the quotient must still be that big.
  EXPECT_GT(average_latency_us(longest, 1), 1.8e25);
}

struct IsoCase {
  std::int64_t seconds;
  std::string_view text;
};

// Times before 1970 must round down to the earlier day: -1 is the last second of 1969-12-31.
TEST(NotationTest, UtcDateAndTimeInIso8601) {
  const IsoCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'086'400, "2023-11-15T22:13:20Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62'167'219'200, "0000-01-01T00:00:00Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      // Outside four-digit years there is no date.
      {-62'167'219'201, ""},
      {253'402'300'800, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& [seconds, text] : cases) {
    // Traced by number because four rows share the empty text.
    SCOPED_TRACE(seconds);
    EXPECT_EQ(format_utc_iso8601(seconds), text);
  }
}

}  // namespace
}  // namespace quorvane::cli
