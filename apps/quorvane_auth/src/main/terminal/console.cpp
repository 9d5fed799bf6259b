#include "terminal/console.hpp"

#include <cstdio>
#include <cstdlib>

#include "exit_status.hpp"

namespace quorvane::cli {

namespace {

// Once standard output is gone (its reader closed the pipe, as in
// `quorvane-auth | head -c 10`, or the disk is full) nothing the run still
// does can reach anyone, so the run ends at this point with status 1 and no
// message: standard error is often the same broken pipe, and a pipeline that
// is being torn down wants no noise. SIGPIPE is ignored at start-up, so it is
// this exit, not the signal, that ends the process.
[[noreturn]] void end_run_for_lost_output() noexcept { std::_Exit(kExitFailure); }

}  // namespace

void write_output(std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) end_run_for_lost_output();
}

void flush_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) end_run_for_lost_output();
}

void write_error(std::string_view text) noexcept {
  if (!text.empty()) static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
}

}  // namespace quorvane::cli
