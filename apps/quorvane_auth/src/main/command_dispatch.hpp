#pragma once

#include <expected>
#include <optional>

#include "command_failure.hpp"
#include "command_line.hpp"
#include "worker_threads.hpp"

namespace quorvane::cli {

/// Runs a parsed command line by its row of the command table (`issue` with
/// the option defaults when there is none): prints the banner where the row
/// says so and runs the command, which reads the key its row names.
/// Parallel work goes to the runtime's workers. Returns the first error of
/// the run, unchanged, as a failure with the code it was made with and its
/// hint; with `--json`, the rows that say so also write it to standard
/// output (see failure_json).
[[nodiscard]] std::expected<void, CommandFailure> run_command_body(std::optional<CliCommand> command, Runtime& runtime);

}  // namespace quorvane::cli
