#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_options.hpp"

namespace quorvane::cli::completion {

/// A command or a subcommand as the completions see it: what it offers after
/// its name. The help flags are among its options unless it takes a token,
/// since such a command treats them as a usage error.
struct CompletedCommand {
  std::string_view name;
  std::string_view about;
  std::vector<OptionSpec> options;  ///< without the token
  bool takes_token = false;
  std::vector<CompletedCommand> subcommands{};
};

/// The commands of the command table, in its order (`help`, which the
/// parser adds, is not among them), with their subcommands.
[[nodiscard]] std::vector<CompletedCommand> table_commands();

/// The options of the program itself: help and version.
[[nodiscard]] std::vector<OptionSpec> program_options();

/// The flags of an option, {"-u", "--user-id"} for "-u,--user-id".
[[nodiscard]] std::vector<std::string_view> flags_of(const OptionSpec& spec);

/// Whether an option takes a value after it.
[[nodiscard]] bool takes_value(const OptionSpec& spec);

/// Whether an option may be given again: flags and single values come once,
/// any other kind of value each time it is given.
[[nodiscard]] bool repeatable(const OptionSpec& spec);

/// Whether an option's value may be a file, and the shell should offer
/// files: FILE, or one of several forms of which FILE is one
/// ("[ISSUER=]FILE|URL").
[[nodiscard]] bool takes_file(const OptionSpec& spec);

/// What the help says of an option: its description and its default.
[[nodiscard]] std::string help_text(const OptionSpec& spec);

/// `words`, `separator` between them.
[[nodiscard]] std::string joined(std::span<const std::string_view> words, std::string_view separator);

/// The names of `commands`, `separator` between them.
[[nodiscard]] std::string names_of(std::span<const CompletedCommand> commands, std::string_view separator);

/// The completion script of each shell.
[[nodiscard]] std::string bash_completion(std::span<const CompletedCommand> commands);
[[nodiscard]] std::string zsh_completion(std::span<const CompletedCommand> commands);
[[nodiscard]] std::string fish_completion(std::span<const CompletedCommand> commands);

}  // namespace quorvane::cli::completion
