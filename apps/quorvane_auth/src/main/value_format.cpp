#include "value_format.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "fatal.hpp"

namespace quorvane::cli {

namespace {

// Appends `value` zero-filled on the left to `width` digits, then drops the
// trailing zeros; a fraction that ends up empty takes its point away too.
void append_fraction(std::uint32_t value, int width, std::string& out) {
  std::array<char, 9> digits;
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  std::size_t length = static_cast<std::size_t>(width);
  while (length > 0 && digits[length - 1] == '0') --length;
  if (length == 0) return;
  out.push_back('.');
  out.append(digits.data(), length);
}

template <typename Integer>
std::string integer_text(Integer value) {
  std::array<char, 24> digits;
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  return std::string(digits.data(), end);
}

}  // namespace

std::string decimal(std::uint64_t value) { return integer_text(value); }
std::string decimal(std::int64_t value) { return integer_text(value); }

std::string format_duration(Elapsed elapsed) {
  constexpr std::uint32_t kPerMilli = 1'000'000;
  constexpr std::uint32_t kPerMicro = 1'000;
  const std::uint32_t n = elapsed.nanoseconds;
  std::string text;
  if (elapsed.seconds > 0) {
    text = decimal(elapsed.seconds);
    append_fraction(n, 9, text);
    text += "s";
  } else if (n >= kPerMilli) {
    text = decimal(std::uint64_t{n / kPerMilli});
    append_fraction(n % kPerMilli, 6, text);
    text += "ms";
  } else if (n >= kPerMicro) {
    text = decimal(std::uint64_t{n / kPerMicro});
    append_fraction(n % kPerMicro, 3, text);
    text += "\u00B5s";
  } else {
    text = decimal(std::uint64_t{n});
    text += "ns";
  }
  return text;
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The fixed form of the largest double has 309 integer digits.
  std::string text(330 + static_cast<std::size_t>(decimals), '\0');
  // Fixed notation with a precision formats the exact binary value, rounded
  // to nearest with ties to even, as printf("%.*f") does.
  const auto [end, error] =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, decimals);
  if (error != std::errc{}) quorvane::auth::fatal("fixed-point text does not fit its buffer");
  text.resize(static_cast<std::size_t>(end - text.data()));
  return text;
}

std::string format_utc_iso8601(std::int64_t unix_seconds) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr std::int64_t kEarliest = -62'167'219'200;
  constexpr std::int64_t kLatest = 253'402'300'799;
  if (unix_seconds < kEarliest || unix_seconds > kLatest) return {};

  using namespace std::chrono;
  const sys_seconds instant{seconds{unix_seconds}};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{instant - day};

  const auto two_digits = [](std::string& out, long value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
  };
  const int year = static_cast<int>(date.year());
  std::string text;
  text.reserve(20);
  two_digits(text, year / 100);
  two_digits(text, year % 100);
  text.push_back('-');
  two_digits(text, static_cast<long>(static_cast<unsigned>(date.month())));
  text.push_back('-');
  two_digits(text, static_cast<long>(static_cast<unsigned>(date.day())));
  text.push_back('T');
  two_digits(text, time.hours().count());
  text.push_back(':');
  two_digits(text, time.minutes().count());
  text.push_back(':');
  two_digits(text, static_cast<long>(time.seconds().count()));
  text.push_back('Z');
  return text;
}

}  // namespace quorvane::cli
