#pragma once

namespace quorvane::cli {

/// The program: starts the runtime, runs the main task (parse, then the
/// command) on the calling thread, stops the runtime, reports the outcome
/// and returns the exit status.
[[nodiscard]] int start(int argc, const char* const* argv);

}  // namespace quorvane::cli
