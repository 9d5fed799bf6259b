#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace quorvane::cli {

// The parser's findings in the program's own words: the messages of usage
// errors, but not their layout (see usage_error_text).

/// The command the parser got furthest into: a subcommand once its name has
/// been read, the top-level command otherwise.
[[nodiscard]] const CLI::App& innermost(const CLI::App& command);

/// The names that a word in the place of a subcommand of `command` may have
/// been meant as.
[[nodiscard]] std::vector<std::string> subcommand_names(const CLI::App& command);

/// "; did you mean 'NAME'?" for a misspelt name, or nothing.
[[nodiscard]] std::string suggestion(std::string_view typed, std::span<const std::string> known);

/// What the parser found, in plain words where its own are unclear: `error`
/// as raised while `top` was parsed, `command` the innermost command, and
/// `token_commands` the commands that take a token, whose extra arguments
/// are never repeated.
[[nodiscard]] std::string describe(const CLI::Error& error, const CLI::App& top, const CLI::App& command,
                                   std::span<const CLI::App* const> token_commands);

}  // namespace quorvane::cli
