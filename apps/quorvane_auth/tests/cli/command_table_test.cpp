// The rows of the command table against the parser built from them: each
// row is reachable by its name, reads into its own values and is found again
// by them, and a row that takes a token gets the help policy of such commands.
#include "command_table.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.hpp"
#include "exit_status.hpp"

namespace quorvane::cli {
namespace {

std::expected<Cli, ParserExit> parse(const std::vector<std::string_view>& args) {
  // A fixed array: GCC 12 sees null pointers in a vector built up here.
  std::array<std::string_view, 8> argv{"quorvane-auth"};
  std::copy(args.begin(), args.end(), argv.begin() + 1);
  return parse_command_line(std::span(argv.data(), args.size() + 1));
}

// The words that name a row's command, with its first subcommand if it has
// them, and a value for each option that must be given.
std::vector<std::string_view> words_of(const CommandEntry& entry, const CommandSyntax& syntax) {
  std::vector<std::string_view> words{entry.name};
  std::span<const OptionSpec> options = syntax.options;
  if (!syntax.subcommands.empty()) {
    words.push_back(syntax.subcommands.front().name);
    options = syntax.subcommands.front().options;
  }
  for (const OptionSpec& spec : options) {
    if (spec.kind != OptionKind::kRequired) continue;
    const std::string_view flags = spec.flags;
    words.push_back(flags.substr(flags.rfind(',') + 1));
    words.push_back("x");
  }
  return words;
}

bool takes_token(const CommandSyntax& syntax) {
  return std::ranges::any_of(syntax.options, [](const OptionSpec& spec) { return spec.kind == OptionKind::kToken; });
}

TEST(CommandTableTest, EveryRowParsesIntoValuesThatLeadBackToIt) {
  ASSERT_EQ(command_entries().size(), std::variant_size_v<CliCommand>);
  for (const CommandEntry& entry : command_entries()) {
    SCOPED_TRACE(entry.name);
    const auto parsed = parse(words_of(entry, entry.syntax()));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    ASSERT_TRUE(parsed->command.has_value());
    EXPECT_EQ(entry_of(*parsed->command).name, entry.name);
  }
}

TEST(CommandTableTest, RowsAndTheirOptionsHaveNamesOfTheirOwn) {
  std::set<std::string_view> names;
  for (const CommandEntry& entry : command_entries()) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(names.insert(entry.name).second);
    const CommandSyntax syntax = entry.syntax();
    std::vector<std::span<const OptionSpec>> option_lists{syntax.options};
    for (const SubcommandSyntax& subcommand : syntax.subcommands) option_lists.emplace_back(subcommand.options);
    for (const auto options : option_lists) {
      std::set<std::string_view> ids;
      for (const OptionSpec& spec : options) EXPECT_TRUE(ids.insert(spec.id).second) << spec.id;
    }
  }
  EXPECT_FALSE(names.contains("help"));  // the parser's own
}

TEST(CommandTableTest, HelpFlagsAreUsageErrorsExactlyForTheRowsThatTakeAToken) {
  for (const CommandEntry& entry : command_entries()) {
    SCOPED_TRACE(entry.name);
    const CommandSyntax syntax = entry.syntax();
    std::vector<std::string_view> words = words_of(entry, syntax);
    words.push_back("--help");
    const auto flagged = parse(words);
    ASSERT_FALSE(flagged.has_value());
    EXPECT_EQ(flagged.error().status, takes_token(syntax) ? kExitUsage : kExitSuccess);
    const auto asked = parse({"help", entry.name});
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error().status, kExitSuccess);
  }
}

}  // namespace
}  // namespace quorvane::cli
