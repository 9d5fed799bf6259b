#pragma once

#include <cstdint>
#include <string>

namespace quorvane::cli {

/// A non-negative span of time as whole seconds and the nanoseconds beyond them.
struct Elapsed {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  ///< below 1,000,000,000

  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

/// The span in the largest unit that keeps its integer part above zero
/// (s, ms, µs, ns), with every significant digit and no trailing zeros:
/// "2.5s", "3s", "1.2345ms", "42µs", "999ns".
[[nodiscard]] std::string format_duration(Elapsed elapsed);

/// `value` in plain decimal notation with exactly `decimals` digits after the
/// point, the exact binary value rounded to nearest with ties to even;
/// "NaN" and "inf" (or "-inf") for the values that are not numbers.
[[nodiscard]] std::string format_fixed(double value, int decimals);

/// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" (UTC), or an empty text when the
/// year falls outside 0000 to 9999.
[[nodiscard]] std::string format_utc_iso8601(std::int64_t unix_seconds);

/// `value` in decimal.
[[nodiscard]] std::string decimal(std::uint64_t value);
[[nodiscard]] std::string decimal(std::int64_t value);

}  // namespace quorvane::cli
