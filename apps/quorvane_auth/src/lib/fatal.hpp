#pragma once

#include <source_location>
#include <string_view>

namespace quorvane::auth {

/// For states the program cannot continue from: writes one line with the
/// message and where it was raised to standard error and aborts, without
/// unwinding.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace quorvane::auth
