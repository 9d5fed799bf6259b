#pragma once

#include <string_view>

namespace quorvane::cli::serve {

/// Writes `line` and a newline to standard error in one write, with every
/// control byte (and DEL) escaped as \xHH, so that nothing a client or a key
/// file holds can start a line of its own or drive a terminal. Safe from
/// any thread.
void log_line(std::string_view line) noexcept;

}  // namespace quorvane::cli::serve
