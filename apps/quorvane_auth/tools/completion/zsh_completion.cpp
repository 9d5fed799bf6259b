// The zsh completion: _arguments for each command, with the description of
// each option and command as the help gives it, the value name of each
// option as its message, and its words or files as its values.
#include <string>
#include <string_view>
#include <vector>

#include "command_tree.hpp"
#include "program.hpp"

namespace quorvane::cli::completion {

namespace {

// help's case: the commands, then the subcommands of the one named (the
// cases of the commands that have them go between these two parts).
constexpr std::string_view kHelpCaseStart = R"(        (help)
          case $CURRENT in
            (2) _quorvane-auth_commands && ret=0 ;;
            (3)
              case $words[2] in
)";
constexpr std::string_view kHelpCaseEnd = R"(              esac ;;
          esac ;;
)";

constexpr std::string_view kFooter = R"(# Autoloaded from $fpath, the file runs as the function; sourced, it
# registers it.
if [[ $funcstack[1] == _quorvane-auth ]]; then
  _quorvane-auth "$@"
else
  compdef _quorvane-auth quorvane-auth
fi
)";

// `text` as one word of the script, in single quotes.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += R"('\'')";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `text` with a backslash before each of `special`.
std::string escaped(std::string_view text, std::string_view special) {
  std::string out;
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// What an option excludes from the rest of the line: help and version end
// it, an option given once itself under any of its flags.
std::string excluded_by(const OptionSpec& spec, std::span<const std::string_view> flags) {
  if (spec.id == "help" || spec.id == "version") return "(- *)";
  if (repeatable(spec)) return "*";
  if (flags.size() < 2) return {};
  return std::string("(").append(joined(flags, " ")).append(")");
}

// The specs of one option for _arguments, one per flag: "-u+" and
// "--user-id=" take their value in the same word or the next; an option
// given once is not offered again, under either of its flags.
std::vector<std::string> option_specs(const OptionSpec& spec) {
  const std::vector<std::string_view> flags = flags_of(spec);
  const std::string excluded = excluded_by(spec, flags);
  std::string after;
  if (const std::string text = help_text(spec); !text.empty())
    after.append("[").append(escaped(text, "\\[]")).append("]");
  if (takes_value(spec)) {
    after.append(":").append(escaped(spec.value_name, "\\:")).append(":");
    if (!spec.choices.empty()) {
      after.append("(").append(spec.choices).append(")");
    } else if (takes_file(spec)) {
      after += "_files";
    } else {
      after += " ";  // a value of the user's own: its name shown, nothing offered
    }
  }
  std::vector<std::string> specs;
  for (const std::string_view flag : flags) {
    const std::string_view joint = !takes_value(spec) ? "" : flag.starts_with("--") ? "=" : "+";
    specs.push_back(quoted(excluded + std::string(flag) + std::string(joint) + after));
  }
  return specs;
}

// A call of _arguments with `specs`, each on a line of its own.
std::string arguments_call(std::string_view indent, std::string_view switches, const std::vector<std::string>& specs) {
  std::string out = std::string(indent) + "_arguments " + std::string(switches);
  for (const std::string& spec : specs) out += " \\\n" + std::string(indent) + "  " + spec;
  return out + " && ret=0";
}

// The specs of a command that takes no subcommand: its options, then its
// token. After a --, only the token.
std::vector<std::string> leaf_specs(const CompletedCommand& command) {
  std::vector<std::string> specs;
  for (const OptionSpec& spec : command.options) {
    for (std::string& one : option_specs(spec)) specs.push_back(std::move(one));
  }
  if (command.takes_token) specs.push_back(quoted("1:token: "));
  return specs;
}

// A function that offers `commands` with their about texts, and whatever its
// caller passes as well ("help:..."), as _describe's "name:about" words.
void append_command_list(std::string& out, const std::string& function, std::string_view what,
                         std::span<const CompletedCommand> commands) {
  out += function + "() {\n  local -a commands=(\n";
  for (const CompletedCommand& command : commands)
    out += "    " + quoted(escaped(command.name, "\\:") + ":" + std::string(command.about)) + "\n";
  out += "    \"$@\"\n  )\n  _describe -t commands " + quoted(what) + " commands\n}\n\n";
}

// The function of a command with subcommands (or of the program): its
// options or a subcommand, and then the subcommand's own arguments.
// `more_commands` are the words `function`_commands offers besides the
// subcommands, `more_cases` the cases of the words after them.
void append_dispatcher(std::string& out, const std::string& function, std::string_view context,
                       const std::vector<OptionSpec>& options, std::span<const CompletedCommand> commands,
                       std::string_view more_cases, std::string_view more_commands) {
  std::vector<std::string> specs;
  for (const OptionSpec& spec : options) {
    for (std::string& one : option_specs(spec)) specs.push_back(std::move(one));
  }
  specs.push_back(quoted("(-): :->command"));
  specs.push_back(quoted("(-)*:: :->arguments"));
  out += function + "() {\n  local curcontext=$curcontext state line ret=1\n  typeset -A opt_args\n";
  out += arguments_call("  ", "-C -S", specs) + "\n";
  out += "  case $state in\n    (command) " + function + "_commands" + std::string(more_commands) +
         " && ret=0 ;;\n    (arguments)\n";
  out += "      curcontext=${curcontext%:*:*}:" + std::string(context) + "-$words[1]:\n";
  out += "      case $words[1] in\n";
  for (const CompletedCommand& command : commands) {
    out += "        (" + std::string(command.name) + ")\n";
    if (command.subcommands.empty()) {
      out += arguments_call("          ", "-S", leaf_specs(command)) + " ;;\n";
    } else {
      out += "          " + function + "_" + std::string(command.name) + " && ret=0 ;;\n";
    }
  }
  out += more_cases;
  out += "      esac ;;\n  esac\n  return ret\n}\n\n";
}

}  // namespace

std::string zsh_completion(std::span<const CompletedCommand> commands) {
  const std::string name(kCommandName);
  const std::string program = "_" + name;
  std::string out = "#compdef " + name +
                    "\n# zsh completion for quorvane-auth, written by the build from the program's\n"
                    "# command table\n\n";
  append_command_list(out, program + "_commands", name + " command", commands);
  std::string help_topics;  // what help offers after a command with subcommands
  for (const CompletedCommand& command : commands) {
    if (command.subcommands.empty()) continue;
    const std::string function = program + "_" + std::string(command.name);
    append_command_list(out, function + "_commands", name + " " + std::string(command.name) + " command",
                        command.subcommands);
    append_dispatcher(out, function, name + "-" + std::string(command.name), command.options, command.subcommands, "",
                      "");
    help_topics += "                (" + std::string(command.name) + ") " + function + "_commands && ret=0 ;;\n";
  }
  const std::string help_case = std::string(kHelpCaseStart) + help_topics + std::string(kHelpCaseEnd);
  append_dispatcher(out, program, name, program_options(), commands, help_case,
                    std::string(" ").append(quoted("help:" + std::string(kHelpCommandAbout))));
  out += kFooter;
  return out;
}

}  // namespace quorvane::cli::completion
