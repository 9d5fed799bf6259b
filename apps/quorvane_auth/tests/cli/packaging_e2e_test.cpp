// The man page's OPTIONS and the bash completion against the options the
// program itself has, as its help lists them, so that neither drifts from it.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.hpp"

namespace quorvane::cli::testing {
namespace {

using Flags = std::set<std::string>;

/// A command as `help` names it: "" for the program itself, "keys rotate".
using CommandFlags = std::map<std::string, Flags>;

const Flags kStandardFlags = {"-h", "--help", "-V", "--version"};

std::string read_text(const char* path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream stream(command);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

std::string join(const std::string& command, const std::string& word) {
  return command.empty() ? word : command + " " + word;
}

// The lines of the section "heading:" of a help text, without their indent.
std::vector<std::string> help_section(const std::string& help, const std::string& heading) {
  std::vector<std::string> lines;
  const std::size_t start = help.find("\n" + heading + ":\n");
  if (start == std::string::npos) return lines;
  std::istringstream stream(help.substr(start + heading.size() + 3));
  for (std::string line; std::getline(stream, line) && line.starts_with("  ");)
    lines.push_back(line.substr(line.find_first_not_of(' ')));
  return lines;
}

// Every command's flags, from its help, and the commands of each.
void read_program(const std::string& command, CommandFlags& flags, std::map<std::string, Flags>& subcommands) {
  std::vector<std::string> args = {"help"};
  for (const std::string& word : words_of(command)) args.push_back(word);
  const Outcome help = run_program({.args = args});
  ASSERT_EQ(help.exit_status, 0) << command << help.err;
  Flags& own = flags[command];
  // "-u, --user-id <USER_ID>  [default: ...]": the flags stand before the value name.
  for (const std::string& line : help_section(help.out, "Options")) {
    std::istringstream left(line.substr(0, line.find("  ")));
    for (std::string flag; left >> flag && flag.starts_with('-');) {
      if (flag.ends_with(',')) flag.pop_back();
      own.insert(flag);
    }
  }
  for (const std::string& line : help_section(help.out, "Commands")) {
    const std::string name = line.substr(0, line.find(' '));
    subcommands[command].insert(name);
    if (name != "help") read_program(join(command, name), flags, subcommands);
  }
}

// The flags of the OPTIONS section, under each command its entry names in
// parentheses, as in ".RB ( issue \", \" verify ,"; "" for an entry that
// names none.
CommandFlags man_page_options(const std::string& page) {
  const std::size_t start = page.find("\n.SH OPTIONS\n");
  EXPECT_NE(start, std::string::npos);
  const std::size_t end = page.find("\n.SH ", start + 1);
  std::vector<std::string> lines;
  std::istringstream stream(page.substr(start, end - start));
  for (std::string line; std::getline(stream, line);) {
    for (std::size_t dash; (dash = line.find("\\-")) != std::string::npos;) line.erase(dash, 1);
    lines.push_back(line);
  }
  const std::regex flag(R"((?:^|[^\w-])(--?[A-Za-z][\w-]*))");
  CommandFlags options;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    Flags entry;
    for (std::sregex_iterator it(lines[i + 1].begin(), lines[i + 1].end(), flag), last; it != last; ++it)
      entry.insert((*it)[1]);
    std::vector<std::string> commands;
    if (i + 2 < lines.size() && lines[i + 2].starts_with(".RB (")) {
      std::string scope = lines[i + 2].substr(5);
      std::erase(scope, '"');
      scope = scope.substr(0, scope.find(')'));
      std::istringstream parts(scope);
      for (std::string part; std::getline(parts, part, ',');) {
        const std::vector<std::string> words = words_of(part);
        std::string name;
        for (const std::string& word : words) name = join(name, word);
        if (!name.empty()) commands.push_back(name);
      }
    } else {
      commands.push_back("");
    }
    for (const std::string& command : commands) options[command].insert(entry.begin(), entry.end());
  }
  return options;
}

// What the completion offers for the last of `words`, the program's name first.
Flags completions(const std::vector<std::string>& words) {
  // Stand-ins for the bash-completion helpers the script calls.
  const std::string driver = R"(_init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; )"
                             R"(cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
         _filedir() { :; }
         source "$1"; shift
         COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
         _quorvane_auth
         printf '%s\n' "${COMPREPLY[@]}")";
  std::vector<std::string> args = {"-c", driver, "bash", QUORVANE_AUTH_COMPLETIONS "/bash/quorvane-auth"};
  args.insert(args.end(), words.begin(), words.end());
  const Outcome outcome = run_program({.args = args, .program = "/bin/bash"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  Flags offered;
  std::istringstream lines(outcome.out);
  for (std::string word; lines >> word;) offered.insert(word);
  return offered;
}

class PackagingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { read_program("", flags_, subcommands_); }

  static CommandFlags flags_;
  static std::map<std::string, Flags> subcommands_;
};

CommandFlags PackagingTest::flags_;
std::map<std::string, Flags> PackagingTest::subcommands_;

TEST_F(PackagingTest, TheManPageDescribesEveryOptionOfEveryCommandAndNoOther) {
  ASSERT_TRUE(flags_.contains("keys rotate"));
  CommandFlags documented = man_page_options(read_text(QUORVANE_AUTH_MAN_PAGE));
  for (const auto& [command, flags] : flags_) {
    SCOPED_TRACE("command '" + command + "'");
    Flags own = flags;
    Flags described = documented[command];
    // Help and version stand once, for the program; each command has help.
    if (!command.empty()) {
      for (const std::string& flag : kStandardFlags) own.erase(flag);
    }
    EXPECT_EQ(described, own);
    documented.erase(command);
  }
  EXPECT_TRUE(documented.empty()) << "options of commands the program does not have: " << documented.begin()->first;
}

TEST_F(PackagingTest, TheCompletionOffersEveryOptionThatEndsNoCommandWithAnError) {
  for (const auto& [command, flags] : flags_) {
    if (command == "help") continue;  // it completes command names
    SCOPED_TRACE("command '" + command + "'");
    std::vector<std::string> args = words_of(command);
    args.push_back("--help");
    Flags offered = flags;
    // A command that takes a token treats help as a usage error.
    if (run_program({.args = args}).exit_status != 0) {
      offered.erase("-h");
      offered.erase("--help");
    }
    std::vector<std::string> words = {"quorvane-auth"};
    for (const std::string& word : words_of(command)) words.push_back(word);
    words.push_back("-");
    EXPECT_EQ(completions(words), offered);
  }
}

TEST_F(PackagingTest, TheCompletionOffersEveryCommand) {
  Flags top = subcommands_[""];
  EXPECT_EQ(completions({"quorvane-auth", ""}), top);
  EXPECT_EQ(completions({"quorvane-auth", "keys", ""}), subcommands_["keys"]);
  top.erase("help");
  EXPECT_EQ(completions({"quorvane-auth", "help", ""}), top);
  EXPECT_EQ(completions({"quorvane-auth", "help", "keys", ""}), subcommands_["keys"]);
}

}  // namespace
}  // namespace quorvane::cli::testing
