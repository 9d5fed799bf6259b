/*
 * Flattens the command table into a tree of names, descriptions and options, and answers the
 * questions the shell writers ask of each option. Every table row and its subcommands pass through
 * the same helper, which drops the token from the options and keeps only the fact that there is
 * one. The functions share no changing state, so they may be called in any order.
 */
#include "command_tree.hpp"

#include <algorithm>
#include <ranges>
#include <string_view>

#include "command_table.hpp"
#include "program.hpp"

namespace quorvane::cli::completion {

namespace {

const OptionSpec kHelpFlag{OptionKind::kFlag, "help", "-h,--help", "", kHelpFlagAbout};
const OptionSpec kVersionFlag{OptionKind::kFlag, "version", "-V,--version", "", kVersionFlagAbout};

CompletedCommand completed(std::string_view name, std::string_view about, const std::vector<OptionSpec>& specs) {
  CompletedCommand command{name, about, {}, false};
  for (const OptionSpec& spec : specs) {
    if (spec.kind == OptionKind::kToken) {
      command.takes_token = true;
    } else {
      command.options.push_back(spec);
    }
  }
  // Decided after the loop, since a token may stand anywhere among the specs.
  if (!command.takes_token) command.options.push_back(kHelpFlag);
  return command;
}

}  // namespace

std::vector<CompletedCommand> table_commands() {
  std::vector<CompletedCommand> commands;
  for (const CommandEntry& entry : command_entries()) {
    const CommandSyntax syntax = entry.syntax();
    // The reference holds only until the next emplace_back, which may move the elements; it is not
    // used past this iteration.
    CompletedCommand& command = commands.emplace_back(completed(entry.name, entry.about, syntax.options));
    for (const SubcommandSyntax& subcommand : syntax.subcommands)
      command.subcommands.push_back(completed(subcommand.name, subcommand.about, subcommand.options));
  }
  return commands;
}

std::vector<OptionSpec> program_options() { return {kHelpFlag, kVersionFlag}; }

std::vector<std::string_view> flags_of(const OptionSpec& spec) {
  std::vector<std::string_view> flags;
  std::string_view rest = spec.flags;
  while (!rest.empty()) {
    // With no comma left, find gives npos and min turns it into the whole rest.
    const std::size_t comma = std::min(rest.find(','), rest.size());
    flags.push_back(rest.substr(0, comma));
    // For "-u,--user-id" this drops 3 characters, then min(10, 9) = 9, which ends the loop;
    // remove_prefix must not exceed the size.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return flags;
}

bool takes_value(const OptionSpec& spec) { return spec.kind != OptionKind::kFlag; }

bool repeatable(const OptionSpec& spec) {
  // A kind added to OptionKind counts as repeatable unless it is excluded here.
  return spec.kind != OptionKind::kFlag && spec.kind != OptionKind::kValue && spec.kind != OptionKind::kRequired;
}

bool takes_file(const OptionSpec& spec) {
  // The alternatives are separated by '|'; an optional part in brackets
  // ("[ISSUER=]") may come before one.
  for (auto alternative : std::views::split(spec.value_name, '|')) {
    std::string_view form(alternative.begin(), alternative.end());
    // "[ISSUER=]FILE" loses 9 characters and leaves "FILE"; without a ']', npos + 1 wraps to 0 and
    // nothing is removed.
    if (form.starts_with('[')) form.remove_prefix(std::min(form.find(']') + 1, form.size()));
    if (form == "FILE") return true;
  }
  return false;
}

std::string help_text(const OptionSpec& spec) {
  std::string text(spec.description);
  if (!spec.default_text.empty())
    text += (text.empty() ? "[default: " : " [default: ") + std::string(spec.default_text) + "]";
  return text;
}

std::string joined(std::span<const std::string_view> words, std::string_view separator) {
  std::string out;
  for (const std::string_view word : words) {
    // Tests the output, not the position, so empty words at the front get no separator.
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

std::string names_of(std::span<const CompletedCommand> commands, std::string_view separator) {
  std::vector<std::string_view> names;
  for (const CompletedCommand& command : commands) names.push_back(command.name);
  return joined(names, separator);
}

}  // namespace quorvane::cli::completion
