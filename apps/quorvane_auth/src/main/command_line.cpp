#include "command_line.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "exit_status.hpp"
#include "help_formatter.hpp"
#include "parser_errors.hpp"
#include "quorvane_auth/utf8.hpp"

namespace quorvane::cli {

namespace {

constexpr const char* kAbout =
    "Quorvane Edge Auth - 1-Line Drop-in Token & Zero-Cloud Auth Engine (Zarvo / Quilix Killer)";

// How to hand a token to a command that takes one, shown below its help.
std::string token_command_footer(std::string_view name) {
  const std::string command = std::string(kCommandName) + " " + std::string(name);
  return "Give the token on standard input, where other users of the machine cannot see it:\n"
         "  printf '%s\\n' \"$TOKEN\" | " +
         command +
         "\n"
         "As an argument, put -- before it, so that a token that begins with - is not taken for an option:\n"
         "  " +
         command + " -- \"$TOKEN\"";
}

// The parser's option for one that a command declares. Flags and values
// come at most once, unless repeated ones; a default passes the same check
// as a given value.
CLI::Option* add_option(CLI::App& command, const OptionSpec& spec) {
  if (spec.kind == OptionKind::kToken)
    return command.add_option(std::string(spec.flags))
        ->description(std::string(spec.description))
        ->type_name(std::string(spec.value_name));
  if (spec.kind == OptionKind::kFlag) {
    CLI::Option* flag = command.add_flag(std::string(spec.flags))->description(std::string(spec.description));
    flag->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return flag;
  }
  CLI::Option* option = command.add_option(std::string(spec.flags))
                            ->description(std::string(spec.description))
                            ->type_name(std::string(spec.value_name))
                            ->expected(1);
  option->multi_option_policy(spec.kind == OptionKind::kRepeated ? CLI::MultiOptionPolicy::TakeAll
                                                                 : CLI::MultiOptionPolicy::Throw);
  if (spec.check != nullptr) option->check(spec.check, "");
  if (!spec.default_text.empty()) option->default_val(std::string(spec.default_text));
  if (spec.kind == OptionKind::kRequired) option->required();
  return option;
}

/// An option of the parser, as its command declared it.
struct DeclaredOption {
  std::string_view id;
  OptionKind kind;
  const CLI::Option* option;
};

/// A command (or subcommand) of the parser, with the options it declared.
struct ParserCommand {
  std::string_view name;
  CLI::App* app = nullptr;
  std::vector<DeclaredOption> options;
  bool takes_token = false;
};

ParserCommand add_command(CLI::App& parent, std::string_view name, std::string_view about,
                          std::span<const OptionSpec> specs) {
  ParserCommand command{name, parent.add_subcommand(std::string(name), std::string(about)), {}, false};
  command.options.reserve(specs.size());
  for (const OptionSpec& spec : specs) {
    command.takes_token = command.takes_token || spec.kind == OptionKind::kToken;
    command.options.push_back({spec.id, spec.kind, add_option(*command.app, spec)});
  }
  return command;
}

// The values of a parsed command: as given, or else the defaults.
OptionValues values_of(const ParserCommand& command, std::string_view subcommand) {
  std::vector<OptionValues::Entry> entries;
  entries.reserve(command.options.size());
  for (const auto& [id, kind, option] : command.options) {
    OptionValues::Entry entry{id, option->count() > 0, std::nullopt};
    if (kind != OptionKind::kFlag) {
      if (entry.given && kind == OptionKind::kRepeated) {
        entry.values = option->as<std::vector<std::string>>();
        entry.value = entry.values.back();
        // The parser lists an option once for each value it took.
        const std::vector<CLI::Option*>& order = command.app->parse_order();
        for (std::size_t position = 0; position < order.size(); ++position)
          if (order[position] == option) entry.positions.push_back(position);
      } else if (entry.given) {
        entry.value = option->as<std::string>();
      } else if (!option->get_default_str().empty()) {
        entry.value = option->get_default_str();
      }
    }
    entries.push_back(std::move(entry));
  }
  return OptionValues(subcommand, std::move(entries));
}

/// A row of the command table in the parser, with its subcommands.
struct TableCommand {
  ParserCommand command;
  std::vector<ParserCommand> subcommands;
};

/// The command definition, from the command table. It is built in place,
/// since CLI::App cannot move.
struct Definition {
  explicit Definition(std::string program) : app(kAbout, std::move(program)) {
    // Set before the subcommands are added, which inherit them.
    app.formatter(std::make_shared<HelpFormatter>());
    app.failure_message([this](const CLI::App* top, const CLI::Error& error) {
      const CLI::App& command = innermost(*top);
      return usage_error_text(command, describe(error, *top, command, token_commands));
    });
    app.set_help_flag("-h,--help", std::string(kHelpFlagAbout));
    app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kCommandVersion),
                         std::string(kVersionFlagAbout));
    app.require_subcommand(0, 1);

    commands.reserve(command_entries().size());
    for (const CommandEntry& entry : command_entries()) commands.push_back(add_table_command(entry));

    help = app.add_subcommand("help", std::string(kHelpCommandAbout));
    help_topic = help->add_option("command", "The subcommand whose help to print, such as verify or keys generate")
                     ->type_name("COMMAND")
                     ->expected(-1)
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }

  /// A command that takes a token must never end the run with status 0
  /// without having verified one, so every way the parser has of ending a
  /// run successfully (help, version) is a usage error for it: see
  /// `refuse_success_without_token`.
  TableCommand add_table_command(const CommandEntry& entry) {
    CommandSyntax syntax = entry.syntax();
    TableCommand added{add_command(app, entry.name, entry.about, syntax.options), {}};
    CLI::App& command = *added.command.app;
    for (const SubcommandSyntax& subcommand : syntax.subcommands)
      added.subcommands.push_back(add_command(command, subcommand.name, subcommand.about, subcommand.options));
    if (!added.subcommands.empty()) command.require_subcommand(1);

    const bool takes_token = added.command.takes_token;
    std::string footer = takes_token ? token_command_footer(entry.name) : std::string();
    if (!syntax.footer.empty()) footer += (footer.empty() ? "" : "\n") + syntax.footer;
    // After the subcommands, which would inherit it.
    if (!footer.empty()) command.footer(std::move(footer));
    if (takes_token) token_commands.push_back(&command);
    return added;
  }

  CLI::App app;
  std::vector<const CLI::App*> token_commands;
  std::vector<TableCommand> commands;  ///< in the order of the table
  CLI::App* help = nullptr;
  CLI::Option* help_topic = nullptr;
};

ParserExit usage_error(const CLI::App& command, std::string_view message) {
  return {usage_error_text(command, message), true, kExitUsage};
}

// Help, version and the parser's errors, in the words of the parser's
// formatter and failure message; its own exit codes are not ours.
ParserExit parser_exit(const CLI::App& app, const CLI::ParseError& error) {
  std::ostringstream output;
  std::ostringstream errors;
  if (app.exit(error, output, errors) == 0) return {output.str(), false, kExitSuccess};
  return {errors.str(), true, kExitUsage};
}

// A command that takes a token ends with status 0 only when a token has
// verified. Help or version asked of one (which can be a token that looks
// like "--help" or "-hx") therefore ends the run as a usage error, though
// the help is still shown, on standard error; `help NAME` gives it with
// status 0. This is the one place every successful end of the parser passes
// through, so a new command that takes a token needs nothing but to declare
// it (OptionKind::kToken).
ParserExit refuse_success_without_token(const Definition& definition, ParserExit exit) {
  if (exit.status != kExitSuccess) return exit;
  for (const CLI::App* command : definition.token_commands) {
    if (!command->parsed()) continue;
    const std::string name = command->get_name();
    std::string text = help_text(*command);
    text += "\nerror: " + name;
    text += " treats help and version flags as errors, so that a token that looks like one never passes; run '";
    text += definition.app.get_name() + " help " + name + "' for its help\n";
    return {std::move(text), true, kExitUsage};
  }
  return exit;
}

// `help` alone is the top-level help; `help NAME...` that of the subcommand
// the names lead to, such as `help keys generate`.
ParserExit help_request(const Definition& definition) {
  const CLI::App* command = &definition.app;
  const auto names =
      definition.help_topic->count() == 0 ? std::vector<std::string>{} : definition.help_topic->results();
  for (const std::string& name : names) {
    const auto subcommands = command->get_subcommands({});
    // Past a command without subcommands may stand a token: it is not repeated.
    if (subcommands.empty())
      return usage_error(*definition.help, "unexpected extra argument: " + command->get_name() + " has no subcommands");
    const auto named = std::find_if(subcommands.begin(), subcommands.end(),
                                    [&name](const CLI::App* subcommand) { return subcommand->get_name() == name; });
    if (named == subcommands.end())
      return usage_error(*definition.help,
                         "unrecognized subcommand '" + name + "'" + suggestion(name, subcommand_names(*command)));
    command = *named;
  }
  return {help_text(*command), false, kExitSuccess};
}

// The values of the command that was given, read by its row of the table.
std::expected<Cli, ParserExit> to_cli(const Definition& definition) {
  const auto entries = command_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TableCommand& command = definition.commands[i];
    if (!command.command.app->parsed()) continue;
    const ParserCommand* chosen = &command.command;
    std::string_view subcommand;
    for (const ParserCommand& candidate : command.subcommands) {
      if (candidate.app->parsed()) {
        chosen = &candidate;
        subcommand = candidate.name;
      }
    }
    auto read = entries[i].read(values_of(*chosen, subcommand));
    if (!read) return std::unexpected(usage_error(*chosen->app, read.error()));
    return Cli{std::move(*read)};
  }
  return Cli{};
}

}  // namespace

std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string_view> args) {
  Definition definition(program_name(args.empty() ? std::string_view{} : args.front()));
  const auto arguments = args.empty() ? args : args.subspan(1);

  // The parser takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  const bool all_utf8 = std::all_of(arguments.begin(), arguments.end(), auth::is_valid_utf8);
  // A text that is not UTF-8 outranks every other finding, and is reported
  // against the command that the parser got to.
  const auto not_utf8 = [&definition] {
    return std::unexpected(usage_error(innermost(definition.app), "invalid UTF-8 was detected in an argument"));
  };

  try {
    definition.app.parse(std::move(reversed));
  } catch (const CLI::ParseError& error) {
    if (!all_utf8) return not_utf8();
    return std::unexpected(refuse_success_without_token(definition, parser_exit(definition.app, error)));
  }
  if (!all_utf8) return not_utf8();
  if (definition.help->parsed())
    return std::unexpected(refuse_success_without_token(definition, help_request(definition)));
  return to_cli(definition);
}

std::string program_name(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.empty() ? kCommandName : path);
}

}  // namespace quorvane::cli
