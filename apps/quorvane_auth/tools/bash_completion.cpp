// Writes the bash completion of the program to standard output, from the
// command table: the commands and subcommands, each command's options (not
// the help flags of a command that takes a token, which would only end it
// with an error), and the values of options that name a file or take one of
// a few words. The build installs what it writes; the packaging tests check
// it against the help, so that a new command or option needs nothing but its
// row and its file.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_table.hpp"
#include "program.hpp"

namespace quorvane::cli {

namespace {

constexpr std::string_view kHeader = R"(# bash completion for quorvane-auth, written by the build from the program's
# command table

_quorvane_auth() {
  local cur prev words cword
  _init_completion || return

  local command="" subcommand="" word
  local -a topic=()  # the words after help
  for word in "${words[@]:1:cword-1}"; do
    if [[ -z "$command" ]]; then
      case "$word" in
        )";

void append_words(std::string& out, const std::vector<std::string_view>& words, std::string_view separator) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
}

// The flags of an option, "-u --user-id" for "-u,--user-id".
std::string flag_words(const OptionSpec& spec) {
  std::string words(spec.flags);
  std::ranges::replace(words, ',', ' ');
  return words;
}

// What a command (or subcommand) offers for a word: its options, and for the
// word after an option, that option's values.
void append_options(std::string& out, const std::vector<OptionSpec>& specs, bool takes_token) {
  std::string options;
  std::string values;
  for (const OptionSpec& spec : specs) {
    if (spec.kind == OptionKind::kToken) continue;
    const std::string flags = flag_words(spec);
    options += flags + " ";
    if (spec.kind == OptionKind::kFlag) continue;
    std::string pattern = flags;
    std::ranges::replace(pattern, ' ', '|');
    values += "        " + pattern + ") ";
    if (!spec.choices.empty()) {
      values += "COMPREPLY=($(compgen -W \"" + std::string(spec.choices) + "\" -- \"$cur\")); return ;;\n";
    } else if (spec.value_name == "FILE") {
      values += "_filedir; return ;;\n";
    } else {
      values += "return ;;  # a value of the user's own\n";
    }
  }
  // A command that takes a token treats help as a usage error.
  if (!takes_token) options += "-h --help";
  while (options.ends_with(' ')) options.pop_back();
  out += "      options=\"" + options + "\"\n";
  if (!values.empty()) out += "      case \"$prev\" in\n" + values + "      esac\n";
}

bool takes_token(const std::vector<OptionSpec>& specs) {
  return std::ranges::any_of(specs, [](const OptionSpec& spec) { return spec.kind == OptionKind::kToken; });
}

// Which command and subcommand the words before the current one chose.
void append_word_reading(std::string& out, const std::vector<std::string_view>& names,
                         const std::vector<std::string>& subcommands) {
  append_words(out, names, " | ");
  out += " | help) command=$word ;;\n      esac\n";
  out += "    elif [[ \"$command\" == help ]]; then\n      topic+=(\"$word\")\n";
  out += "    elif [[ -z \"$subcommand\" ]]; then\n      case \"$command $word\" in\n";
  for (const std::string& subcommand : subcommands) out += "        \"" + subcommand + "\") subcommand=$word ;;\n";
  out += "      esac\n    fi\n  done\n\n";
}

void append_help_topics(std::string& out, const std::vector<std::string_view>& names,
                        const std::vector<std::pair<std::string_view, std::string>>& subcommand_lists) {
  out += "    help/)\n      case \"${topic[*]}\" in\n        \"\") COMPREPLY=($(compgen -W \"";
  append_words(out, names, " ");
  out += "\" -- \"$cur\")) ;;\n";
  for (const auto& [name, list] : subcommand_lists)
    out += "        " + std::string(name) + ") COMPREPLY=($(compgen -W \"" + list + "\" -- \"$cur\")) ;;\n";
  out += "      esac\n      return ;;\n";
}

std::string bash_completion() {
  std::vector<std::string_view> names;
  std::vector<std::string> subcommands;  // "keys rotate"
  std::vector<std::pair<std::string_view, std::string>> subcommand_lists;
  std::string cases;
  for (const CommandEntry& entry : command_entries()) {
    names.push_back(entry.name);
    const CommandSyntax syntax = entry.syntax();
    cases += "    " + std::string(entry.name) + "/)\n";
    append_options(cases, syntax.options, takes_token(syntax.options));
    if (syntax.subcommands.empty()) {
      cases += "      ;;\n";
      continue;
    }
    std::vector<std::string_view> own;
    for (const SubcommandSyntax& subcommand : syntax.subcommands) own.push_back(subcommand.name);
    std::string list;
    append_words(list, own, " ");
    cases += "      subcommands=\"" + list + "\" ;;\n";
    subcommand_lists.emplace_back(entry.name, list);
    for (const SubcommandSyntax& subcommand : syntax.subcommands) {
      subcommands.push_back(std::string(entry.name) + " " + std::string(subcommand.name));
      cases += "    " + std::string(entry.name) + "/" + std::string(subcommand.name) + ")\n";
      append_options(cases, subcommand.options, takes_token(subcommand.options));
      cases += "      ;;\n";
    }
  }

  std::string out(kHeader);
  append_word_reading(out, names, subcommands);
  out += "  local options=\"\" subcommands=\"\"\n  case \"$command/$subcommand\" in\n";
  out += "    /)\n      options=\"-h --help -V --version\"\n      subcommands=\"";
  append_words(out, names, " ");
  out += " help\" ;;\n" + cases;
  append_help_topics(out, names, subcommand_lists);
  out +=
      "  esac\n\n"
      "  if [[ -n \"$subcommands\" && \"$cur\" != -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$subcommands\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      "  fi\n"
      "}\n"
      "complete -F _quorvane_auth " +
      std::string(kCommandName) + "\n";
  return out;
}

}  // namespace
}  // namespace quorvane::cli

int main() {
  const std::string text = quorvane::cli::bash_completion();
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
