#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/version.hpp"

namespace quorvane::cli {

inline constexpr std::string_view kCommandName = "quorvane-auth";
inline constexpr std::string_view kCommandVersion = auth::kVersion;

/// `issue`: the user to issue a token pair for.
struct IssueArgs {
  std::string user_id;
  std::string email;
  std::string role;
  bool json = false;  ///< the pair as one line of JSON, without the banner
  // Standard tokens only (a JWK key): absent when not given.
  std::optional<std::string> tenant_id{};
  std::optional<std::int64_t> ttl{};  ///< access-token lifetime in seconds, 1 to 31536000
  std::optional<std::string> iss{};
  std::optional<std::string> aud{};

  friend bool operator==(const IssueArgs&, const IssueArgs&) = default;
};

/// `benchmark`: how many issue-and-verify cycles to time, on how many threads.
struct BenchmarkArgs {
  std::uint32_t iterations = 0;
  std::uint32_t threads = 1;
  bool json = false;     ///< the results as one line of JSON, without the banner
  bool latency = false;  ///< also the percentiles of sampled cycles' latencies

  friend bool operator==(const BenchmarkArgs&, const BenchmarkArgs&) = default;
};

/// `verify`: the access token to verify.
struct VerifyArgs {
  std::optional<std::string> token;  ///< read from standard input when absent
  bool json = false;                 ///< the claims as one line of JSON, without the banner
  std::optional<std::string> jwks{};  ///< a public JWK Set file: the only keys, in place of the key setting
  // Standard tokens only (a JWK key or --jwks): absent when not given.
  std::optional<std::int64_t> leeway{};  ///< seconds of clock skew allowed, 0 to 3600
  std::optional<std::string> iss{};
  std::optional<std::string> aud{};

  friend bool operator==(const VerifyArgs&, const VerifyArgs&) = default;
};

/// `decode`: the token to show without verifying it.
struct DecodeArgs {
  std::optional<std::string> token;  ///< read from standard input when absent
  bool json = false;                 ///< {"verified":false,...} on one line

  friend bool operator==(const DecodeArgs&, const DecodeArgs&) = default;
};

/// `refresh`: the refresh token to exchange for a new pair.
struct RefreshArgs {
  std::optional<std::string> token;  ///< read from standard input when absent
  bool json = false;                 ///< the pair as one line of JSON, without the banner
  std::optional<std::int64_t> ttl{};  ///< access-token lifetime in seconds, at most the session's

  friend bool operator==(const RefreshArgs&, const RefreshArgs&) = default;
};

/// `keys rotate`: the file of the private key set to rotate, and how.
struct KeysRotateArgs {
  std::string file;
  std::optional<auth::JwsAlgorithm> algorithm;  ///< that of the signing key when absent
  std::uint32_t keep = 2;                       ///< retired keys kept at most

  friend bool operator==(const KeysRotateArgs&, const KeysRotateArgs&) = default;
};

/// The kinds of key `keys generate` makes.
enum class GeneratedKey { kEdDSA, kHS256, kLegacy };

/// `keys generate`: a new private key.
struct KeysGenerateArgs {
  GeneratedKey kind = GeneratedKey::kEdDSA;
  std::optional<std::string> out;  ///< a file to create; standard output when absent

  friend bool operator==(const KeysGenerateArgs&, const KeysGenerateArgs&) = default;
};

/// `keys public`: the public JWK Set of the configured key.
struct KeysPublicArgs {
  friend bool operator==(const KeysPublicArgs&, const KeysPublicArgs&) = default;
};

/// `keys`: making and publishing keys. Never prints the banner.
struct KeysArgs {
  std::variant<KeysGenerateArgs, KeysPublicArgs, KeysRotateArgs> action;

  friend bool operator==(const KeysArgs&, const KeysArgs&) = default;
};

/// The subcommand of a run, with its values.
using CliCommand = std::variant<IssueArgs, BenchmarkArgs, VerifyArgs, KeysArgs, DecodeArgs, RefreshArgs>;

/// The parsed command line.
struct Cli {
  std::optional<CliCommand> command;  ///< absent when no subcommand was given

  friend bool operator==(const Cli&, const Cli&) = default;
};

/// The issue values of a run without a subcommand: the option defaults.
[[nodiscard]] IssueArgs default_issue_args();

/// How the parser ends a run itself: help or version text for standard
/// output, or a usage error for standard error.
struct ParserExit {
  std::string text;
  bool to_standard_error = false;
  int status = 0;
};

/// Parses `args` (the program path first, as in argv). Writes nothing; help,
/// version and usage errors come back as the text to write and the status
/// to exit with.
[[nodiscard]] std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string_view> args);

/// An iteration count: decimal digits (an optional "+" before them) for a
/// value from 0 to 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_iterations(std::string_view text) noexcept;

/// A number of seconds: decimal digits (an optional "+" before them) for a
/// value from `least` to `most`.
[[nodiscard]] std::optional<std::int64_t> parse_seconds(std::string_view text, std::int64_t least,
                                                        std::int64_t most) noexcept;

/// A thread count: as parse_iterations, from 1 to 1024.
[[nodiscard]] std::optional<std::uint32_t> parse_threads(std::string_view text) noexcept;

/// The kind of key named by `keys generate --alg`: "EdDSA", "HS256" or
/// "legacy", spelt exactly so.
[[nodiscard]] std::optional<GeneratedKey> parse_generated_key(std::string_view text) noexcept;

/// The algorithm named by `keys rotate --alg`: "EdDSA" or "HS256".
[[nodiscard]] std::optional<auth::JwsAlgorithm> parse_jws_algorithm(std::string_view text) noexcept;

/// A count of retired keys for `keys rotate --keep`: as parse_iterations,
/// from 0 to kMostRetiredKeys.
[[nodiscard]] std::optional<std::uint32_t> parse_keep(std::string_view text) noexcept;

/// The last component of the path the program was started under, which
/// usage lines name it by; kCommandName when there is none.
[[nodiscard]] std::string program_name(std::string_view path);

}  // namespace quorvane::cli
