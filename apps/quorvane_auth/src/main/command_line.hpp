#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_table.hpp"
#include "program.hpp"
#include "value_parsers.hpp"

namespace quorvane::cli {

/// The parsed command line.
struct Cli {
  std::optional<CliCommand> command;  ///< absent when no subcommand was given

  friend bool operator==(const Cli&, const Cli&) = default;
};

/// How the parser ends a run itself: help or version text for standard
/// output, or a usage error for standard error.
struct ParserExit {
  std::string text;
  bool to_standard_error = false;
  int status = 0;
};

/// Parses `args` (the program path first, as in argv) against the command
/// table. Writes nothing; help, version and usage errors come back as the
/// text to write and the status to exit with.
[[nodiscard]] std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string_view> args);

/// The last component of the path the program was started under, which
/// usage lines name it by; kCommandName when there is none.
[[nodiscard]] std::string program_name(std::string_view path);

}  // namespace quorvane::cli
