// The bash completion: one function that reads the words before the cursor
// for the command and subcommand they chose, and offers that command's
// options, subcommands or the values of the option before the cursor.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "command_tree.hpp"
#include "program.hpp"

namespace quorvane::cli::completion {

namespace {

// The text stops inside an open case, just where its first pattern belongs, so append_word_reading
// must be the next thing added. The loop skips the program's name and the word being completed:
// with cword at 3 it reads words 1 and 2.
constexpr std::string_view kHeader = R"(# bash completion for quorvane-auth, written by the build from the program's
# command table

_quorvane_auth() {
  local cur prev words cword
  _init_completion || return

  local command="" subcommand="" word
  local -a topic=()  # the words after help
  for word in "${words[@]:1:cword-1}"; do
    # What follows -- is a token, or nothing the program takes.
    [[ "$word" == -- ]] && return
    if [[ -z "$command" ]]; then
      case "$word" in
        )";

// What a command (or subcommand) offers for a word: its options, and for the
// word after an option, that option's values.
void append_options(std::string& out, const CompletedCommand& command) {
  // One pass over the options fills both strings: the flags for the options line, and a case
  // branch for each option that takes a value.
  std::string options;
  std::string values;
  for (const OptionSpec& spec : command.options) {
    const std::vector<std::string_view> flags = flags_of(spec);
    if (!options.empty()) options += " ";
    options += joined(flags, " ");
    if (!takes_value(spec)) continue;
    // The spellings of an option become one pattern, so "-u" and "--user-id" give "-u|--user-id)
    // ".
    values += "        " + joined(flags, "|") + ") ";
    if (!spec.choices.empty()) {
      values += "COMPREPLY=($(compgen -W \"" + std::string(spec.choices) + "\" -- \"$cur\")); return ;;\n";
    } else if (takes_file(spec)) {
      values += "_filedir; return ;;\n";
    } else {
      // Returning with no suggestions keeps the option list from being offered where a value
      // belongs.
      values += "return ;;  # a value of the user's own\n";
    }
  }
  out += "      options=\"" + options + "\"\n";
  if (!values.empty()) out += "      case \"$prev\" in\n" + values + "      esac\n";
}

// Which command and subcommand the words before the current one chose.
void append_word_reading(std::string& out, std::span<const CompletedCommand> commands) {
  // Finishes the case that kHeader leaves open. The word help is added by hand, as it is not one
  // of the commands passed in.
  out += names_of(commands, " | ");
  out += " | help) command=$word ;;\n      esac\n";
  out += "    elif [[ \"$command\" == help ]]; then\n      topic+=(\"$word\")\n";
  out += "    elif [[ -z \"$subcommand\" ]]; then\n      case \"$command $word\" in\n";
  for (const CompletedCommand& command : commands) {
    // The pattern holds command and subcommand together, so a word counts as a subcommand only
    // after the command that owns it.
    for (const CompletedCommand& subcommand : command.subcommands)
      out +=
          "        \"" + std::string(command.name) + " " + std::string(subcommand.name) + "\") subcommand=$word ;;\n";
  }
  out += "      esac\n    fi\n  done\n\n";
}

// Words after help are gathered in topic and never set subcommand, so this branch is always
// "help/". No topic yet offers every command, a command with subcommands offers those, and
// anything else offers nothing.
void append_help_topics(std::string& out, std::span<const CompletedCommand> commands) {
  out += "    help/)\n      case \"${topic[*]}\" in\n        \"\") COMPREPLY=($(compgen -W \"";
  out += names_of(commands, " ");
  out += "\" -- \"$cur\")) ;;\n";
  for (const CompletedCommand& command : commands) {
    if (command.subcommands.empty()) continue;
    out += "        " + std::string(command.name) + ") COMPREPLY=($(compgen -W \"" +
           names_of(command.subcommands, " ") + "\" -- \"$cur\")) ;;\n";
  }
  out += "      esac\n      return ;;\n";
}

}  // namespace

// The branches are keyed "command/subcommand", and an empty subcommand leaves "command/". They are
// built first but placed after the word reading, which sets the two variables they are matched
// against.
std::string bash_completion(std::span<const CompletedCommand> commands) {
  std::string cases;
  for (const CompletedCommand& command : commands) {
    cases += "    " + std::string(command.name) + "/)\n";
    append_options(cases, command);
    if (command.subcommands.empty()) {
      // Without subcommands the branch ends here; otherwise the subcommands line below carries the
      // ";;" that closes it.
      cases += "      ;;\n";
      continue;
    }
    cases += "      subcommands=\"" + names_of(command.subcommands, " ") + "\" ;;\n";
    for (const CompletedCommand& subcommand : command.subcommands) {
      cases += "    " + std::string(command.name) + "/" + std::string(subcommand.name) + ")\n";
      append_options(cases, subcommand);
      cases += "      ;;\n";
    }
  }

  std::string out(kHeader);
  append_word_reading(out, commands);
  out += "  local options=\"\" subcommands=\"\"\n  case \"$command/$subcommand\" in\n";
  // Collects the program's own flags for the "/" branch, which applies while no command has been
  // chosen.
  std::vector<std::string_view> program_flags;
  for (const OptionSpec& spec : program_options()) std::ranges::copy(flags_of(spec), std::back_inserter(program_flags));
  out += "    /)\n      options=\"" + joined(program_flags, " ") + "\"\n      subcommands=\"";
  out += names_of(commands, " ");
  out += " help\" ;;\n" + cases;
  append_help_topics(out, commands);
  // Reached when no branch has returned. Subcommands are offered if the chosen branch set them and
  // the word does not start with a dash; otherwise the options are.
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

}  // namespace quorvane::cli::completion
