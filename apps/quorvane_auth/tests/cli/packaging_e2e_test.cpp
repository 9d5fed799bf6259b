// The man page's OPTIONS and the bash, zsh and fish completions against the
// options the program itself has, as its help lists them, so that none
// drifts from it; each completion as its shell runs it. The systemd unit as
// systemd reads it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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

/// A shell the build writes a completion for.
enum class Shell { kBash, kZsh, kFish };

void PrintTo(Shell shell, std::ostream* out);

std::string shell_name(Shell shell) {
  switch (shell) {
    case Shell::kBash: return "bash";
    case Shell::kZsh: return "zsh";
    case Shell::kFish: return "fish";
  }
  return "";
}

void PrintTo(Shell shell, std::ostream* out) { *out << shell_name(shell); }

// Each driver is given the completion's folder, the folder to complete
// files in, and the lines to complete at their end. After each line it
// prints what was offered, one "offered:WORD" a line, then "<end>".

// bash: stand-ins for the bash-completion helpers the script calls.
constexpr const char* kBashDriver = R"(
_init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
_filedir() { COMPREPLY=($(compgen -f -- "$cur")); }
source "$1/quorvane-auth"; cd "$2"; shift 2
for line; do
  read -ra COMP_WORDS <<< "$line"
  [[ "$line" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMPREPLY=()
  _quorvane_auth
  (( ${#COMPREPLY[@]} )) && printf 'offered:%s\n' "${COMPREPLY[@]}"
  echo '<end>'
done)";

// zsh completes only in its line editor: a second zsh in a pseudo-terminal
// (zpty) runs the completion system as the user's would, each line typed
// with a TAB after it, and prints each match compadd is given. Its setup
// comes through the environment, so that its text is not typed.
constexpr const char* kZshDriver = R"(
zmodload zsh/zpty || exit 1
export COMPLETIONS=$1 FOLDER=$2; shift 2
zpty completer zsh -f -i
zpty -w completer 'eval "$COMPLETION_SETUP"'
for line; do
  zpty -n -w completer "$line"$'\t'
  zpty -r completer output '*<end>*' || exit 1
  print -r -- "$output"
  zpty -n -w completer $'\C-u'
done
zpty -d completer)";
constexpr const char* kZshSetup = R"(PS1='' RPS1=''
fpath=("$COMPLETIONS" $fpath); cd "$FOLDER"
autoload -Uz compinit && compinit -u -D
compadd() {
  if (( ${@[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi
  local -a found
  builtin compadd -O found "$@"
  print -rl -- '' offered:${^found}
  builtin compadd "$@"
}
complete-and-mark() { zle complete-word; print -rl -- '' '<end>' }
zle -N complete-and-mark
bindkey '^I' complete-and-mark)";

// fish: its completion loaded as installed, from a folder on its path.
constexpr const char* kFishDriver = R"(
set -p fish_complete_path $argv[1]; cd $argv[2]
for line in $argv[3..-1]
  for match in (complete -C "$line")
    echo offered:(string split -f1 \t -- $match)
  end
  echo '<end>'
end)";

// A folder with one file in it, for the options that take a file.
class FileFolder {
 public:
  FileFolder() {
    std::string pattern = ::testing::TempDir() + "quorvane_completion_XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
    std::ofstream(path_ + "/" + kFile) << "{}\n";
  }
  ~FileFolder() {
    std::remove((path_ + "/" + kFile).c_str());
    ::rmdir(path_.c_str());
  }
  FileFolder(const FileFolder&) = delete;
  FileFolder& operator=(const FileFolder&) = delete;

  static constexpr const char* kFile = "signing.jwk";
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the completion of `shell` offers at the end of each of `lines` (the
// words after the program's name), files among it by their names alone.
std::vector<Flags> offered(Shell shell, const std::vector<std::string>& lines) {
  const FileFolder folder;
  const std::string completions = std::string(QUORVANE_AUTH_COMPLETIONS) + "/" + shell_name(shell);
  // The program on the path, where fish looks before it loads a completion.
  const std::string program = program_path();
  Invocation run{.environment = {"PATH=" + program.substr(0, program.rfind('/')) + ":/usr/bin:/bin"}};
  switch (shell) {
    case Shell::kBash:
      run.program = "/bin/bash";
      run.args = {"-c", kBashDriver, "bash"};
      break;
    case Shell::kZsh:
      run.program = "/usr/bin/zsh";
      run.args = {"-f", "-c", kZshDriver, "zsh"};
      run.environment.push_back(std::string("COMPLETION_SETUP=") + kZshSetup);
      break;
    case Shell::kFish:
      run.program = "/usr/bin/fish";
      run.args = {"--no-config", "-c", kFishDriver};
      break;
  }
  run.args.push_back(completions);
  run.args.push_back(folder.path());
  for (const std::string& line : lines) run.args.push_back("quorvane-auth " + line);
  const Outcome outcome = run_program(run);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;

  std::vector<Flags> sets(1);
  std::istringstream output(outcome.out);
  for (std::string line; std::getline(output, line);) {
    std::erase(line, '\r');
    if (const std::size_t at = line.find("offered:"); at != std::string::npos) {
      const std::string word = line.substr(at + 8);
      sets.back().insert(word.substr(word.find_last_of('/') + 1));
    } else if (line.find("<end>") != std::string::npos) {
      sets.emplace_back();
    }
  }
  sets.pop_back();
  EXPECT_EQ(sets.size(), lines.size()) << outcome.out;
  sets.resize(lines.size());
  return sets;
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

class CompletionTest : public PackagingTest, public ::testing::WithParamInterface<Shell> {};

TEST_P(CompletionTest, OffersEveryOptionThatEndsNoCommandWithAnError) {
  std::vector<std::string> lines;
  std::vector<Flags> expected;
  for (const auto& [command, flags] : flags_) {
    if (command == "help") continue;  // it completes command names
    std::vector<std::string> args = words_of(command);
    args.push_back("--help");
    Flags offered_flags = flags;
    // A command that takes a token treats help as a usage error.
    if (run_program({.args = args}).exit_status != 0) {
      offered_flags.erase("-h");
      offered_flags.erase("--help");
    }
    lines.push_back(join(command, "-"));
    expected.push_back(offered_flags);
  }
  const std::vector<Flags> sets = offered(GetParam(), lines);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(sets[i], expected[i]) << "after '" << lines[i] << "'";
}

TEST_P(CompletionTest, OffersEveryCommand) {
  Flags top = subcommands_[""];
  Flags topics = top;
  topics.erase("help");
  const std::vector<Flags> sets = offered(GetParam(), {"", "keys ", "help ", "help keys "});
  EXPECT_EQ(sets[0], top);
  EXPECT_EQ(sets[1], subcommands_["keys"]);
  EXPECT_EQ(sets[2], topics);
  EXPECT_EQ(sets[3], subcommands_["keys"]);
}

TEST_P(CompletionTest, OffersTheWordsOrTheFilesAnOptionTakes) {
  const std::vector<std::pair<std::string, Flags>> cases = {
      {"keys generate --alg ", {"ES256", "EdDSA", "HS256", "RS256", "legacy"}},
      {"keys rotate --alg H", {"HS256"}},
      {"keys generate --out ", {FileFolder::kFile}},
      {"keys rotate --file s", {FileFolder::kFile}},
      {"verify --jwks ", {FileFolder::kFile}},
      // A value of the user's own: neither words nor files.
      {"issue --iss ", {}},
      {"benchmark -i ", {}},
      {"verify --json --aud ", {}},
  };
  std::vector<std::string> lines;
  for (const auto& [line, words] : cases) lines.push_back(line);
  const std::vector<Flags> sets = offered(GetParam(), lines);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sets[i], cases[i].second) << "after '" << lines[i] << "'";
}

// After --, only a token may come: no option, file or command is offered.
TEST_P(CompletionTest, OffersNothingAfterTheDashesBeforeAToken) {
  const std::vector<std::string> lines = {"verify -- ", "verify -- -", "decode --json -- --", "refresh -- ",
                                          "issue -- -"};
  const std::vector<Flags> sets = offered(GetParam(), lines);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(sets[i], Flags{}) << "after '" << lines[i] << "'";
}

TEST_P(CompletionTest, IsAScriptItsShellReads) {
  const std::string folder = std::string(QUORVANE_AUTH_COMPLETIONS) + "/" + shell_name(GetParam());
  Invocation check;
  switch (GetParam()) {
    case Shell::kBash: check = {.args = {"-n", folder + "/quorvane-auth"}, .program = "/bin/bash"}; break;
    case Shell::kZsh: check = {.args = {"-n", folder + "/_quorvane-auth"}, .program = "/usr/bin/zsh"}; break;
    case Shell::kFish:
      check = {.args = {"--no-execute", folder + "/quorvane-auth.fish"}, .program = "/usr/bin/fish"};
      break;
  }
  const Outcome outcome = run_program(check);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionTest, ::testing::Values(Shell::kBash, Shell::kZsh, Shell::kFish),
                         [](const ::testing::TestParamInfo<Shell>& shell) { return shell_name(shell.param); });

// zsh leaves out an option already given, under either of its flags: the
// program takes each of these once.
TEST_F(PackagingTest, TheZshCompletionOffersAnOptionGivenOnceNoMore) {
  const std::vector<Flags> sets = offered(Shell::kZsh, {"issue -u alice --json --ttl=60 -"});
  for (const std::string flag : {"-u", "--user-id", "--json", "--ttl"}) EXPECT_FALSE(sets[0].contains(flag)) << flag;
  EXPECT_TRUE(sets[0].contains("--email"));
}

// The unit the package installs: one that systemd takes, with the built
// program in it, and hardened to an exposure below 2.0 (of 10) as
// systemd-analyze rates it, which needs no running systemd.
TEST(ServiceUnitTest, IsOneSystemdTakesAndRatesAsHardened) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << analyze << " (Debian's systemd package)";
  const FileFolder folder;
  const std::string unit = folder.path() + "/quorvane-auth.service";
  std::string text = read_text(QUORVANE_AUTH_SERVICE_UNIT);
  const std::string installed = "/usr/bin/quorvane-auth";
  ASSERT_NE(text.find("ExecStart=" + installed + " serve"), std::string::npos);
  for (std::size_t at; (at = text.find(installed)) != std::string::npos;)
    text.replace(at, installed.size(), program_path());
  std::ofstream(unit) << text;
  const Outcome verified = run_program({.args = {"verify", "--man=no", unit}, .program = analyze});
  const Outcome rated =
      run_program({.args = {"security", "--offline=yes", "--threshold=20", "--no-pager", unit}, .program = analyze});
  std::remove(unit.c_str());
  EXPECT_EQ(verified.exit_status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(rated.exit_status, 0) << rated.out << rated.err;
  EXPECT_NE(rated.out.find("Overall exposure level for quorvane-auth.service"), std::string::npos) << rated.out;
}

}  // namespace
}  // namespace quorvane::cli::testing
