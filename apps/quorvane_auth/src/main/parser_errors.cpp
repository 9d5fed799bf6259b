#include "parser_errors.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "help_formatter.hpp"
#include "spelling.hpp"

namespace quorvane::cli {

const CLI::App& innermost(const CLI::App& command) {
  const std::vector<CLI::App*> chosen = command.get_subcommands();
  return chosen.empty() ? command : innermost(*chosen.front());
}

std::vector<std::string> subcommand_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* subcommand : command.get_subcommands({})) names.push_back(subcommand->get_name());
  return names;
}

std::string suggestion(std::string_view typed, std::span<const std::string> known) {
  const auto name = closest_name(typed, known);
  return name ? "; did you mean '" + *name + "'?" : "";
}

namespace {

// The option an error of the parser is about: its messages begin with the
// option's name and a colon.
const CLI::Option* option_named_in(const CLI::Error& error, const CLI::App& command) {
  const std::string_view message = error.what();
  for (const CLI::Option* option : command.get_options()) {
    const std::string name = option->get_name();
    if (!name.empty() && message.starts_with(name + ": ")) return option;
  }
  return nullptr;
}

// An argument that no command had a place for.
struct Leftover {
  std::string text;
  bool positional = false;          ///< not an option: it stood where a value or a token goes
  const CLI::App* owner = nullptr;  ///< the command it was given to
};

// The first argument that no command had a place for. The parser keeps a
// "--" among them; what follows it can only be positional.
std::optional<Leftover> first_leftover(const CLI::App& command) {
  bool after_guard = false;
  for (std::string& text : command.remaining()) {
    if (text == "--") {
      after_guard = true;
      continue;
    }
    const bool positional = after_guard || !text.starts_with('-') || text == "-";
    return Leftover{std::move(text), positional, &command};
  }
  for (const CLI::App* subcommand : command.get_subcommands()) {
    if (auto leftover = first_leftover(*subcommand)) return leftover;
  }
  return std::nullopt;
}

bool is_token_command(const CLI::App& command, std::span<const CLI::App* const> token_commands) {
  return std::find(token_commands.begin(), token_commands.end(), &command) != token_commands.end();
}

// The long flags that an unknown one given to `command` may have been meant
// as. Not the help flag of a command that takes a token, which would only
// end it as a usage error.
std::vector<std::string> long_flags(const CLI::App& command, bool takes_token) {
  std::vector<std::string> flags;
  for (const CLI::Option* option : command.get_options()) {
    if (takes_token && option == command.get_help_ptr()) continue;
    for (const std::string& name : option->get_lnames()) flags.push_back("--" + name);
  }
  return flags;
}

// The one flag among `flags` that `typed` begins, as "--tenant" begins
// "--tenant-id"; none for a word too short to say, or one that begins several.
std::optional<std::string> completed_flag(std::string_view typed, std::span<const std::string> flags) {
  constexpr std::size_t kShortest = 5;  // "--" and three letters
  if (typed.size() < kShortest) return std::nullopt;
  std::optional<std::string> found;
  for (const std::string& flag : flags) {
    if (!flag.starts_with(typed) || flag == typed) continue;
    if (found) return std::nullopt;
    found = flag;
  }
  return found;
}

// The command as its help names it: "keys rotate", not the program's name.
std::string command_name(const CLI::App& command) {
  const CLI::App* parent = command.get_parent();
  if (parent == nullptr || parent->get_parent() == nullptr) return command.get_name();
  return command_name(*parent) + " " + command.get_name();
}

/// Long flags, each with the commands that have it.
using FlagOwners = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The long flags of the commands below `command` but `except`, added to
// `flags` in the order of the help.
void add_flags_below(const CLI::App& command, const CLI::App& except, FlagOwners& flags) {
  for (const CLI::App* subcommand : command.get_subcommands({})) {
    if (subcommand != &except) {
      for (const std::string& flag : long_flags(*subcommand, true)) {
        const auto has_flag = [&flag](const auto& entry) { return entry.first == flag; };
        auto known = std::find_if(flags.begin(), flags.end(), has_flag);
        if (known == flags.end()) known = flags.insert(flags.end(), {flag, {}});
        known->second.push_back(command_name(*subcommand));
      }
    }
    add_flags_below(*subcommand, except, flags);
  }
}

// Where a flag that `command` lacks belongs, when another command has it
// (or one near it): "; '--session' is an option of revoke, not of sessions".
std::string other_command_hint(std::string_view typed, const CLI::App& top, const CLI::App& command) {
  FlagOwners others;
  add_flags_below(top, command, others);
  // Help and version are the program's own, which a command has reasons not
  // to take (see command_line.cpp): nothing to point elsewhere for. First,
  // so that a word as near to them as to another flag is taken for them.
  const std::vector<std::string> program_flags{"--help", "--version"};
  std::vector<std::string> names = program_flags;
  for (const auto& [flag, commands] : others) names.push_back(flag);
  std::optional<std::string> meant;
  if (std::find(names.begin(), names.end(), typed) != names.end()) meant = std::string(typed);
  if (!meant) meant = closest_name(typed, names);
  if (!meant) meant = completed_flag(typed, names);
  if (!meant || std::find(program_flags.begin(), program_flags.end(), *meant) != program_flags.end()) return {};
  const auto& commands =
      std::find_if(others.begin(), others.end(), [&](const auto& entry) { return entry.first == *meant; })->second;
  std::string where;
  for (std::size_t i = 0; i < commands.size(); ++i)
    where += (i == 0 ? "" : i + 1 == commands.size() ? " and " : ", ") + commands[i];
  return "; '" + *meant + "' is an option of " + where + ", not of " + command_name(command);
}

// An argument that no command had a place for, with the name it likely
// misspells when it stands for a subcommand or a long flag: of the
// command's own, or else where another command has it. Of "--name=value"
// only the name is repeated: the value may be a secret.
std::string unexpected_argument(const Leftover& leftover, const CLI::App& top,
                                std::span<const CLI::App* const> token_commands) {
  std::string_view text = leftover.text;
  std::string hint;
  if (leftover.positional) {
    hint = suggestion(text, subcommand_names(*leftover.owner));
  } else if (text.starts_with("--")) {
    text = text.substr(0, text.find('='));
    const std::vector<std::string> own = long_flags(*leftover.owner, is_token_command(*leftover.owner, token_commands));
    hint = suggestion(text, own);
    if (hint.empty()) {
      if (const auto completed = completed_flag(text, own)) hint = "; did you mean '" + *completed + "'?";
    }
    // Outside a command, a flag belongs to none yet.
    if (hint.empty() && leftover.owner != &top) hint = other_command_hint(text, top, *leftover.owner);
  }
  return "unexpected argument '" + std::string(text) + "' found" + hint;
}

}  // namespace

// What the parser found, in plain words where its own are unclear. An extra
// argument of a command that takes a token may be a token itself, which
// must not end up in a terminal's scrollback or a log: it is not repeated.
std::string describe(const CLI::Error& error, const CLI::App& top, const CLI::App& command,
                     std::span<const CLI::App* const> token_commands) {
  const bool extras = dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
  const bool required = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
  if (extras || required) {
    // An argument with no place is the finding, even where something
    // required is missing too: it may be that very thing, misspelt.
    if (const auto leftover = first_leftover(top)) {
      if (is_token_command(command, token_commands) && leftover->positional)
        return "unexpected extra argument: " + command.get_name() + " takes one token at most";
      return unexpected_argument(*leftover, top, token_commands);
    }
  }
  if (required && std::string_view(error.what()).starts_with("A subcommand is required")) {
    std::string names;
    for (const CLI::App* subcommand : command.get_subcommands({}))
      names += (names.empty() ? "" : ", ") + subcommand->get_name();
    return "a subcommand is required: one of " + names;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    for (const CLI::Option* option : command.get_options()) {
      if (option->count() > 1) return "the argument '" + option_label(*option) + "' cannot be used more than once";
    }
    if (const CLI::Option* option = option_named_in(error, command))
      return "a value is required for '" + option_label(*option) + "' but none was supplied";
  } else if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    // The checks word their findings in full.
    if (const CLI::Option* option = option_named_in(error, command))
      return std::string(error.what()).substr(option->get_name().size() + 2);
  }
  return error.what();
}

}  // namespace quorvane::cli
