/*
 * Runs the command line parser in process on hand-written argument lists and compares what comes
 * back with expected values. The local parse helper puts a program path in front of each list and
 * hands it to parse_command_line, which yields either a Cli or a ParserExit. Accepted lines are
 * compared as whole Cli values, so a field set by mistake fails as surely as one left unset. The
 * number and program name helpers are called directly, with tables that sit on the edges of what
 * they accept.
 */
#include "command_line.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "exit_status.hpp"
#include "program_defaults.hpp"

namespace quorvane::cli {
namespace {

// The array holds 16 entries and the first is the program's path, so a case may give at most 15
// arguments. The span ends after the last one given, which keeps the parser from seeing the unused
// empty entries.
std::expected<Cli, ParserExit> parse(const std::vector<std::string_view>& args) {
  // A fixed array: GCC 12 sees null pointers in a vector built up here.
  std::array<std::string_view, 16> argv{"/usr/local/bin/quorvane-auth"};
  std::copy(args.begin(), args.end(), argv.begin() + 1);
  return parse_command_line(std::span(argv.data(), args.size() + 1));
}

struct ParsedCase {
  std::vector<std::string_view> args;
  Cli cli;
};

TEST(CommandLineTest, ConvertsSubcommandsAndTheirValues) {
  const IssueArgs defaults = default_issue_args();
  // Each row gives the whole expected value, defaults included. An option takes the next word
  // whatever it looks like, so "-u" followed by "-r" makes "-r" the user id, and an empty word is
  // a value too. "--sub" fills the same field as "--user-id". No arguments at all parse to a
  // default Cli, not to an error.
  const ParsedCase cases[] = {
      {{}, Cli{}},
      {{"issue"}, Cli{defaults}},
      {{"issue", "-u", "alice"}, Cli{IssueArgs{"alice", defaults.email, defaults.role}}},
      {{"issue", "--user-id", "alice"}, Cli{IssueArgs{"alice", defaults.email, defaults.role}}},
      {{"issue", "--user-id=alice"}, Cli{IssueArgs{"alice", defaults.email, defaults.role}}},
      {{"issue", "-r", "ops", "-e", "a@b.c", "-u", "u 1"}, Cli{IssueArgs{"u 1", "a@b.c", "ops"}}},
      {{"issue", "-u", ""}, Cli{IssueArgs{"", defaults.email, defaults.role}}},
      {{"issue", "-u", "-r"}, Cli{IssueArgs{"-r", defaults.email, defaults.role}}},
      {{"issue", "-u", "Zo\u00eb \"q\""}, Cli{IssueArgs{"Zo\u00eb \"q\"", defaults.email, defaults.role}}},
      {{"issue", "--sub", "alice"}, Cli{IssueArgs{"alice", defaults.email, defaults.role}}},
      {{"issue", "--sub=alice", "-r", "ops"}, Cli{IssueArgs{"alice", defaults.email, "ops"}}},
      {{"benchmark"}, Cli{BenchmarkArgs{settings::kDefaultIterations}}},
      {{"benchmark", "-i", "0"}, Cli{BenchmarkArgs{0}}},
      {{"benchmark", "--iterations", "4294967295"}, Cli{BenchmarkArgs{4'294'967'295u}}},
      {{"benchmark", "-i", "007"}, Cli{BenchmarkArgs{7}}},
      {{"benchmark", "--json"}, Cli{BenchmarkArgs{settings::kDefaultIterations, 1, true}}},
      {{"benchmark", "--latency", "-t", "2"}, Cli{BenchmarkArgs{settings::kDefaultIterations, 2, false, true}}},
      {{"benchmark", "--latency", "--json", "-i", "3"}, Cli{BenchmarkArgs{3, 1, true, true}}},
      {{"keys", "generate"}, Cli{KeysArgs{KeysGenerateArgs{GeneratedKey::kEdDSA, std::nullopt}}}},
      {{"keys", "generate", "--alg", "HS256"}, Cli{KeysArgs{KeysGenerateArgs{GeneratedKey::kHS256, std::nullopt}}}},
      {{"keys", "generate", "--out=k.jwk", "--alg=legacy"},
       Cli{KeysArgs{KeysGenerateArgs{GeneratedKey::kLegacy, "k.jwk"}}}},
      {{"keys", "generate", "--out", "-"}, Cli{KeysArgs{KeysGenerateArgs{GeneratedKey::kEdDSA, "-"}}}},
      {{"keys", "public"}, Cli{KeysArgs{KeysPublicArgs{}}}},
  };
  for (const auto& [args, cli] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto parsed = parse(args);
    // This has to be fatal: the next line dereferences the result, which must not be done when it
    // holds an error.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(*parsed, cli);
  }
}

// The defaults the help shows are filled in by the legacy format alone, once
// the key is known: what the parser yields is what was given.
TEST(CommandLineTest, DefaultIssueArgsAreIssueWithNothingGiven) {
  EXPECT_EQ(default_issue_args(), IssueArgs{});
  EXPECT_EQ(*parse({"issue"}), Cli{IssueArgs{}});
}

TEST(CommandLineTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // Help and version come back through the error side of the result although nothing failed; only
  // the status and the chosen stream tell them from a usage error.
  for (const auto& args : std::vector<std::vector<std::string_view>>{{"-h"}, {"help"}, {"issue", "-h"}, {"-V"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto parsed = parse(args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().to_standard_error);
    EXPECT_EQ(parsed.error().status, kExitSuccess);
  }
}

// Usage errors, their words and their status are CommandLineEndToEndTest's.

TEST(CommandLineTest, IterationsAreDecimalFromZeroToTheLargestUnsigned32BitValue) {
  // The limit is 2^32 - 1: 4294967295 is read and 4294967296 is not, and the twenty-digit row
  // would overflow even 64 bits. One leading plus is allowed, a minus never, even for zero.
  // Leading zeros do not mean octal, so "00012" is 12.
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},
      {"1", 1u},
      {"50000", 50000u},
      {"4294967295", 4'294'967'295u},
      {"+5", 5u},
      {"00012", 12u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5.0", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_iterations(text), value);
  }
}

TEST(CommandLineTest, ProgramNameIsTheLastPathComponent) {
  // A trailing slash is ignored, so "dir/qa/" gives "qa". Paths with no component left, "" and
  // "/", fall back to the fixed name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"quorvane-auth", "quorvane-auth"},
      {"/usr/bin/qa", "qa"},
      {"./build/qa", "qa"},
      {"dir/qa/", "qa"},
      {"", "quorvane-auth"},
      {"/", "quorvane-auth"},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(program_name(path), name);
  }
}

}  // namespace
}  // namespace quorvane::cli
