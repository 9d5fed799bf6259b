#include "startup.hpp"

#include <sys/prctl.h>

#include <csignal>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command_dispatch.hpp"
#include "command_failure.hpp"
#include "command_line.hpp"
#include "exit_status.hpp"
#include "overloaded.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "terminal/console.hpp"
#include "worker_threads.hpp"

namespace quorvane::cli {

namespace {

/// How the main task ended: success, the parser's own end of the run (help,
/// version or a usage error), or the failure a command stopped with.
using TaskResult = std::expected<void, std::variant<ParserExit, CommandFailure>>;

TaskResult main_task(std::span<const std::string_view> args, Runtime& runtime) {
  auto cli = parse_command_line(args);
  if (!cli) return std::unexpected(std::move(cli.error()));
  // Nothing of the parser outlives the conversion; the command body gets
  // the values alone.
  auto ran = run_command_body(std::move(cli->command), runtime);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

int report(const TaskResult& result) {
  int status = kExitSuccess;
  if (!result) {
    status = std::visit(Overloaded{
                            [](const ParserExit& exit) {
                              if (exit.to_standard_error) {
                                write_error(exit.text);
                              } else {
                                write_output(exit.text);
                              }
                              return exit.status;
                            },
                            [](const CommandFailure& failure) {
                              // A report that cannot be written changes nothing.
                              std::string report = "Error: " + failure.error.message() + "\n";
                              if (!failure.hint.empty()) report += failure.hint + "\n";
                              write_error(report);
                              return failure.status;
                            },
                        },
                        result.error());
  }
  flush_output();
  return status;
}

}  // namespace

int start(int argc, const char* const* argv) {
  // The key lives in this process's memory. A fatal stop aborts, and so
  // would anything the program cannot catch; where core dumps are on, the
  // core would hold the key for anyone who can read it. A process that is
  // not dumpable leaves no core and cannot be attached to by other
  // processes of the same user. This cannot fail for a value of 0.
  static_cast<void>(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));

  // A closed standard output is noticed at the write that fails, which ends
  // the run quietly (see console.cpp), rather than by a signal.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv, argv + argc);
  const TaskResult result = [&args] {
    Runtime runtime;
    return runtime.block_on([&args, &runtime]() -> TaskResult {
      // Running out of memory (a tight `ulimit -v`, a huge input) ends the
      // run as a failure with a message, rather than as an abort.
      try {
        return main_task(args, runtime);
      } catch (const std::bad_alloc&) {
        return std::unexpected(CommandFailure(auth::AuthError(std::string("out of memory"))));
      }
    });
  }();  // the workers have stopped here
  return report(result);
}

}  // namespace quorvane::cli
