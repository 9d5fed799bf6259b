#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvane_auth/jwk.hpp"

namespace quorvane::cli {

/// An iteration count: decimal digits (an optional "+" before them) for a
/// value from 0 to 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_iterations(std::string_view text) noexcept;

/// A number of seconds: decimal digits (an optional "+" before them) for a
/// value from `least` to `most`.
[[nodiscard]] std::optional<std::int64_t> parse_seconds(std::string_view text, std::int64_t least,
                                                        std::int64_t most) noexcept;

/// A duration in seconds, from `least` to `most`: plain seconds as
/// parse_seconds takes them, or decimal digits (an optional "+" before them)
/// and one unit, "s", "m", "h" or "d" ("15m", "1h", "30d").
[[nodiscard]] std::optional<std::int64_t> parse_duration(std::string_view text, std::int64_t least,
                                                         std::int64_t most) noexcept;

/// A thread count: as parse_iterations, from 1 to 1024.
[[nodiscard]] std::optional<std::uint32_t> parse_threads(std::string_view text) noexcept;

/// The kinds of key `keys generate` makes.
enum class GeneratedKey { kEdDSA, kHS256, kES256, kRS256, kLegacy };

/// The kind of key named by `keys generate --alg`: "EdDSA", "HS256",
/// "ES256", "RS256" or "legacy", spelt exactly so.
[[nodiscard]] std::optional<GeneratedKey> parse_generated_key(std::string_view text) noexcept;

/// The algorithm named by `keys rotate --alg`: "EdDSA", "HS256", "ES256" or
/// "RS256".
[[nodiscard]] std::optional<auth::JwsAlgorithm> parse_jws_algorithm(std::string_view text) noexcept;

/// The size of an RSA key for `--bits`: 2048, 3072 or 4096.
[[nodiscard]] std::optional<std::uint32_t> parse_rsa_bits(std::string_view text) noexcept;

/// A count of retired keys for `keys rotate --keep`: as parse_iterations,
/// from 0 to kMostRetiredKeys.
[[nodiscard]] std::optional<std::uint32_t> parse_keep(std::string_view text) noexcept;

}  // namespace quorvane::cli
