/*
 * Builds help and usage-error text from the options and subcommands registered with CLI11.
 * make_help and usage_line share synopsis, so the usage line reads the same in both; help_text and
 * usage_line find the command's path by walking up its parents. Each section brings its own
 * leading blank line and vanishes when it has no rows, which lets make_help join the parts without
 * checking them.
 */
#include "help_formatter.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

using Row = std::pair<std::string, std::string>;

// The program name (the top-level command's name) and the subcommand names
// down to `command`.
std::string path_of(const CLI::App& command) {
  // The recursion ends at the command without a parent and adds names on the way back, giving for
  // example "quorvane-auth store prune".
  const CLI::App* parent = command.get_parent();
  return parent == nullptr ? command.get_name() : path_of(*parent) + " " + command.get_name();
}

bool is_standard_flag(const CLI::App& command, const CLI::Option* option) {
  // Compares identity, not names, so a renamed help or version flag is still recognised.
  return option == command.get_help_ptr() || option == command.get_version_ptr();
}

bool takes_value(const CLI::Option* option) { return option->get_items_expected_max() > 0; }

std::string positional_name(const CLI::Option* option) {
  return option->get_required() ? "<" + option->get_type_name() + ">" : "[" + option->get_type_name() + "]";
}

// Options without a short flag are indented so that long flags line up.
std::string option_column(const CLI::Option* option) {
  // Four spaces stand in for a short flag and its separator, as in "-u, ", so "--email" starts in
  // the same column as the "--user-id" of "-u, --user-id".
  return option->get_snames().empty() ? "    " + option_label(*option) : option_label(*option);
}

// Appends the notes in a fixed order, required before default: a description "The role" with the
// default "user" becomes "The role [default: user]". A space goes in only when text precedes it.
std::string option_description(const CLI::Option* option) {
  std::string text = option->get_description();
  if (option->nonpositional() && option->get_required()) text += text.empty() ? "[required]" : " [required]";
  if (const std::string fallback = option->get_default_str(); !fallback.empty()) {
    if (!text.empty()) text += ' ';
    text += "[default: " + fallback + "]";
  }
  return text;
}

std::string section(std::string_view heading, const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string text = "\n";
  text.append(heading);
  text += ":\n";
  for (const auto& [left, right] : rows) {
    text += "  " + left;
    // The width is the longest left cell, so the subtraction cannot wrap below zero. With cells of
    // 10 and 6 bytes, the shorter gets 10 - 6 + 2 = 6 spaces and the longer 2. A row without a
    // description gets no padding, hence no trailing spaces.
    if (!right.empty()) text += std::string(width - left.size() + 2, ' ') + right;
    text += '\n';
  }
  return text;
}

std::string synopsis(const CLI::App& command, std::string_view path) {
  std::string text = "Usage: ";
  text.append(path);
  const auto options = command.get_options(
      [&command](const CLI::Option* option) { return option->nonpositional() && !is_standard_flag(command, option); });
  // Help and version are filtered out above, so a command with no other optional flag does not
  // show [OPTIONS].
  if (std::any_of(options.begin(), options.end(), [](const CLI::Option* option) { return !option->get_required(); }))
    text += " [OPTIONS]";
  // A required option is spelt out, with its long flag where it has one.
  for (const CLI::Option* option : options) {
    if (!option->get_required()) continue;
    // One spelling is enough here, the first long flag or else the first short one. The filter
    // kept only options with a flag, so front() has a name to return when there is no long one.
    text += option->get_lnames().empty() ? " -" + option->get_snames().front() : " --" + option->get_lnames().front();
    if (takes_value(option)) text += " <" + option->get_type_name() + ">";
  }
  for (const CLI::Option* option : command.get_options([](const CLI::Option* o) { return o->get_positional(); }))
    text += " " + positional_name(option);
  // The empty filter selects the registered subcommands; the overload without an argument would
  // return only those parsed from the command line.
  if (!command.get_subcommands({}).empty())
    text += command.get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
  return text;
}

}  // namespace

std::string HelpFormatter::make_help(const CLI::App* command, std::string path, CLI::AppFormatMode) const {
  std::vector<Row> subcommands;
  for (const CLI::App* subcommand : command->get_subcommands({}))
    subcommands.emplace_back(subcommand->get_name(), subcommand->get_description());

  std::vector<Row> arguments;
  for (const CLI::Option* option : command->get_options([](const CLI::Option* o) { return o->get_positional(); }))
    arguments.emplace_back(positional_name(option), option->get_description());

  // The command's own options first, then help and version, each in the
  // order the command added them.
  const auto flags = command->get_options([](const CLI::Option* o) { return o->nonpositional(); });
  std::vector<Row> options;
  options.reserve(flags.size());
  // Two passes over the same list keep the order of registration within each group, which one pass
  // could not do without a second list.
  for (const bool standard : {false, true}) {
    for (const CLI::Option* option : flags)
      if (is_standard_flag(*command, option) == standard)
        options.emplace_back(option_column(option), option_description(option));
  }

  std::string footer = command->get_footer();
  if (!footer.empty()) footer = "\n" + footer + "\n";
  return command->get_description() + "\n\n" + synopsis(*command, path) + "\n" + section("Commands", subcommands) +
         section("Arguments", arguments) + section("Options", options) + footer;
}

std::string option_label(const CLI::Option& option) {
  std::string text;
  for (const std::string& name : option.get_snames()) text += (text.empty() ? "-" : ", -") + name;
  for (const std::string& name : option.get_lnames()) text += (text.empty() ? "--" : ", --") + name;
  if (takes_value(&option)) text += " <" + option.get_type_name() + ">";
  return text;
}

std::string usage_line(const CLI::App& command) { return synopsis(command, path_of(command)); }

// Uses the formatter installed on the command, so the layout is that of HelpFormatter only where
// the command was given one.
std::string help_text(const CLI::App& command) {
  return command.get_formatter()->make_help(&command, path_of(command), CLI::AppFormatMode::Normal);
}

std::string usage_error_text(const CLI::App& command, std::string_view message) {
  // Messages repeat arguments, which must not reach the terminal as
  // control characters.
  std::string text = "error: " + visible_text(message);
  // usage_line ends without a line feed, so both feeds after it are needed for the blank line.
  text += "\n\n" + usage_line(command) + "\n\nFor more information, try '--help'.\n";
  return text;
}

}  // namespace quorvane::cli
