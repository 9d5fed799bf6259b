#include "value_parsers.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <system_error>

#include "keys/key_set_rotation.hpp"
#include "program_defaults.hpp"

namespace quorvane::cli {

namespace {

// A whole decimal number, with an optional '+' and no other sign or space.
template <class Integer>
std::optional<Integer> parse_decimal(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take a minus sign for a signed type, so the first character must be a digit:
  // "-5", "+-5" and "++5" all fail here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  Integer value = 0;
  const char* const end = text.data() + text.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars is given the end
  const auto [last, error] = std::from_chars(text.data(), end, value, 10);
  // Refuses a number too big for the type, such as 4294967296 for 32 bits, and one with anything
  // after it, such as "12x".
  if (error != std::errc{} || last != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_iterations(std::string_view text) noexcept {
  return parse_decimal<std::uint32_t>(text);
}

std::optional<std::int64_t> parse_seconds(std::string_view text, std::int64_t least, std::int64_t most) noexcept {
  const auto value = parse_decimal<std::int64_t>(text);
  if (!value || *value < least || *value > most) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_duration(std::string_view text, std::int64_t least, std::int64_t most) noexcept {
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      // A last digit means plain seconds; any other character, as in "10w", fails there.
      default: return parse_seconds(text, least, most);
    }
    // A unit alone, such as "m", leaves an empty text, which parse_decimal refuses.
    text.remove_suffix(1);
  }
  const auto count = parse_decimal<std::int64_t>(text);
  // Checked before multiplying, so that no count overflows.
  if (!count || *count > most / unit) return std::nullopt;
  // "15m" gives 15 * 60 = 900. With a `most` of 100, "2m" has already been refused, since 100 / 60
  // is 1.
  const std::int64_t seconds = *count * unit;
  if (seconds < least) return std::nullopt;
  return seconds;
}

std::optional<std::uint32_t> parse_threads(std::string_view text) noexcept {
  const auto threads = parse_iterations(text);
  // Zero is a valid iteration count but not a valid thread count.
  if (!threads || *threads == 0 || *threads > settings::kMaxThreads) return std::nullopt;
  return threads;
}

std::optional<GeneratedKey> parse_generated_key(std::string_view text) noexcept {
  if (text == "EdDSA") return GeneratedKey::kEdDSA;
  if (text == "HS256") return GeneratedKey::kHS256;
  if (text == "ES256") return GeneratedKey::kES256;
  if (text == "RS256") return GeneratedKey::kRS256;
  if (text == "legacy") return GeneratedKey::kLegacy;
  return std::nullopt;
}

std::optional<auth::JwsAlgorithm> parse_jws_algorithm(std::string_view text) noexcept {
  const std::optional<auth::JwsAlgorithm> algorithm = auth::algorithm_named(text);
  if (!algorithm || !auth::traits_of(*algorithm).generated) return std::nullopt;
  return algorithm;
}

std::optional<std::uint32_t> parse_rsa_bits(std::string_view text) noexcept {
  const auto bits = parse_iterations(text);
  if (!bits || std::ranges::find(auth::kRsaKeyBitsChoices, *bits) == std::end(auth::kRsaKeyBitsChoices))
    return std::nullopt;
  return bits;
}

std::optional<std::uint32_t> parse_keep(std::string_view text) noexcept {
  const auto keep = parse_iterations(text);
  // Zero is accepted, and means that no retired key is kept.
  if (!keep || *keep > kMostRetiredKeys) return std::nullopt;
  return keep;
}

}  // namespace quorvane::cli
