#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli::serve {

/// Writes `line` and a newline to standard error in one write, escaped as
/// append_escaped does, so that nothing a client or a key file holds can
/// start a line of its own or drive a terminal. Safe from any thread.
void log_line(std::string_view line) noexcept;

/// `text` with each control byte, DEL and byte past ASCII as \xHH and the
/// backslash as \\, appended to `out`.
void append_escaped(std::string& out, std::string_view text);

/// Writes all of `text` to `fd`, in one write where the kernel takes it so;
/// what it does not take after an error is lost.
void write_all(int fd, std::string_view text) noexcept;

}  // namespace quorvane::cli::serve
