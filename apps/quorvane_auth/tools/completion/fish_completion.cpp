// The fish completion: one condition that reads the words before the cursor
// for the command they chose, and a `complete` line for each command,
// subcommand and option under it, with its description as the help gives
// it.
#include <string>
#include <string_view>
#include <vector>

#include "command_tree.hpp"
#include "program.hpp"

namespace quorvane::cli::completion {

namespace {

// The condition of the completions, after the list of the commands the
// words may choose ("set -l commands ...").
constexpr std::string_view kConditionStart = R"(
# Whether the words before the cursor chose the command in $argv: nothing
# for none yet, "keys rotate", "help keys". Never after a --, which only a
# token may follow.
function __quorvane_auth_at
)";
constexpr std::string_view kConditionEnd = R"(
    set -l at ''
    for word in (commandline -opc)[2..-1]
        if test "$word" = --
            return 1
        end
        set -l next (string trim -- "$at $word")
        if contains -- $next $commands
            set at $next
        end
    end
    test "$at" = "$argv"
end

complete -c quorvane-auth -f  # files only where an option names one
)";

// `text` as one word of the script, in single quotes.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The start of a completion offered where the words chose `path`.
std::string completion_at(std::string_view path) {
  std::string condition = "__quorvane_auth_at";
  if (!path.empty()) condition.append(" ").append(path);
  return "complete -c " + std::string(kCommandName) + " -n " + quoted(condition);
}

void append_option(std::string& out, std::string_view path, const OptionSpec& spec) {
  out += completion_at(path);
  for (const std::string_view flag : flags_of(spec)) {
    out += flag.starts_with("--") ? " -l " + std::string(flag.substr(2)) : " -s " + std::string(flag.substr(1));
  }
  if (takes_value(spec)) {
    if (!spec.choices.empty()) {
      out += " -x -a " + quoted(spec.choices);
    } else if (takes_file(spec)) {
      out += " -r -F";
    } else {
      out += " -x";  // a value of the user's own
    }
  }
  if (const std::string text = help_text(spec); !text.empty()) out += " -d " + quoted(text);
  out += "\n";
}

void append_command(std::string& out, std::string_view path, std::string_view name, std::string_view about) {
  out += completion_at(path) + " -a " + std::string(name) + " -d " + quoted(about) + "\n";
}

// "keys generate" below "keys".
std::string path_of(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : std::string(path) + " " + std::string(name);
}

// A command's completions, its subcommands', and those of help for it.
void append_tree(std::string& out, std::vector<std::string>& paths, std::string_view path,
                 const CompletedCommand& command) {
  const std::string own = path_of(path, command.name);
  paths.push_back(own);
  paths.push_back("help " + own);
  out += "\n# " + own + "\n";
  for (const CompletedCommand& subcommand : command.subcommands) {
    append_command(out, own, subcommand.name, subcommand.about);
    append_command(out, "help " + own, subcommand.name, subcommand.about);
  }
  for (const OptionSpec& spec : command.options) append_option(out, own, spec);
  for (const CompletedCommand& subcommand : command.subcommands) append_tree(out, paths, own, subcommand);
}

}  // namespace

std::string fish_completion(std::span<const CompletedCommand> commands) {
  std::string out =
      "# fish completion for quorvane-auth, written by the build from the program's\n"
      "# command table\n";
  std::string body = "\n# " + std::string(kCommandName) + "\n";
  for (const CompletedCommand& command : commands) {
    append_command(body, "", command.name, command.about);
    append_command(body, "help", command.name, command.about);
  }
  append_command(body, "", "help", kHelpCommandAbout);
  for (const OptionSpec& spec : program_options()) append_option(body, "", spec);
  std::vector<std::string> paths = {"help"};
  for (const CompletedCommand& command : commands) append_tree(body, paths, "", command);

  out += kConditionStart;
  out += "    set -l commands";
  for (const std::string& path : paths) out.append(" ").append(quoted(path));
  out += kConditionEnd;
  out += body;
  return out;
}

}  // namespace quorvane::cli::completion
