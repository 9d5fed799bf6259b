#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::cli::testing {

/// Where the program's standard output goes.
enum class OutputKind {
  kPipe,      ///< a pipe that the test reads
  kTerminal,  ///< a pseudo-terminal that the test reads (no output translation)
  kClosed,    ///< a pipe whose reading end is already closed
};

/// One run of the built program.
struct Invocation {
  std::vector<std::string> args{};         ///< after the program name
  std::vector<std::string> environment{};  ///< "NAME=value"; nothing else is inherited
  std::optional<std::string> input{};      ///< standard input; /dev/null when absent
  OutputKind output = OutputKind::kPipe;
  std::optional<std::string> program_name{};  ///< argv[0]; the program's path when absent
  std::optional<std::string> program{};       ///< the program file to run; program_path() when absent
  /// A command that starts the program, such as a shell that sets limits
  /// first: its first element (an absolute path) is run with the rest of it,
  /// then the program's path and `args`, as arguments. Empty to start the
  /// program directly; program_name is then not used.
  std::vector<std::string> launcher{};
};

struct Outcome {
  std::string out;
  std::string err;
  int exit_status = -1;  ///< -1 when the process did not exit normally
  int signal = 0;        ///< the signal that ended it, if one did
  bool core_dumped = false;
};

/// The path of the program under test.
[[nodiscard]] const char* program_path() noexcept;

/// Starts the program, feeds its input, collects both outputs and waits for
/// it. A run that outlives a generous deadline is killed and fails the test.
[[nodiscard]] Outcome run_program(const Invocation& run);

}  // namespace quorvane::cli::testing
