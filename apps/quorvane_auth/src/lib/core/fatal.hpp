#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace quorvane::auth {

/// For states the program cannot continue from: writes one line with the
/// message and where it was raised to standard error and aborts, without
/// unwinding.
// Defined here, so that the engine library, the front end and the tests can
// all stop this way without one more library to install. Cold and never
// inlined: the callers' hot paths keep only the call.
[[noreturn, gnu::cold, gnu::noinline]] inline void fatal(
    std::string_view message, std::source_location where = std::source_location::current()) noexcept {
  std::fprintf(stderr, "fatal error: %.*s, at %s:%u:%u\n", static_cast<int>(message.size()), message.data(),
               where.file_name(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()));
  std::abort();
}

}  // namespace quorvane::auth
