#include "command_dispatch.hpp"

#include <unistd.h>

#include <utility>

#include "command_context.hpp"
#include "command_table.hpp"
#include "terminal/banner.hpp"
#include "terminal/console.hpp"
#include "terminal/environment.hpp"
#include "terminal/styled_text.hpp"

namespace quorvane::cli {

std::expected<void, CommandFailure> run_command_body(std::optional<CliCommand> command, Runtime& runtime) {
  const CliCommand chosen = command ? std::move(*command) : CliCommand{default_issue_args()};
  const CommandEntry& entry = entry_of(chosen);

  // The colour decision holds for the whole run.
  Console console(colour_wanted(colour_variables_from_environment(), isatty(STDOUT_FILENO) == 1));
  const bool json = wants_json(chosen);
  if (entry.banner == Banner::kUnlessJson && !json) print_banner(console);

  // The key is read in the command, after the banner, as its row says.
  CommandContext context(entry.key, runtime, console);
  auto ran = entry.run(chosen, context);
  // Beside the report on standard error, which stays as it is. The one place
  // where a failure gets its code.
  if (!ran && json && entry.failures == FailureReport::kAlsoJson) console.line(failure_json(ran.error()));
  return ran;
}

}  // namespace quorvane::cli
