#pragma once

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace quorvane::cli {

/// Lays out help text: the about text, a blank line, the usage line, then
/// the sections "Commands:", "Arguments:" and "Options:" as far as the
/// command has them, each an aligned two-column list, then the command's
/// footer, if it has one, after a blank line.
class HelpFormatter final : public CLI::FormatterBase {
 public:
  /// `path` is the program name followed by the subcommand names, if any.
  std::string make_help(const CLI::App* command, std::string path, CLI::AppFormatMode mode) const override;
};

/// How an option is written: its flags and, if it takes one, its value
/// name, e.g. "-u, --user-id <USER_ID>".
[[nodiscard]] std::string option_label(const CLI::Option& option);

/// "Usage: " and the synopsis of `command`, e.g.
/// "Usage: quorvane-auth issue [OPTIONS]", with its required options spelt
/// out, as in "Usage: quorvane-auth keys rotate [OPTIONS] --file <FILE>";
/// no line feed.
[[nodiscard]] std::string usage_line(const CLI::App& command);

/// The help text of `command`, for the help subcommand.
[[nodiscard]] std::string help_text(const CLI::App& command);

/// The text of a usage error: "error: " and the message (control characters
/// escaped, see visible_text), a blank line, the usage line of `command`, a
/// blank line and the pointer to --help.
[[nodiscard]] std::string usage_error_text(const CLI::App& command, std::string_view message);

}  // namespace quorvane::cli
