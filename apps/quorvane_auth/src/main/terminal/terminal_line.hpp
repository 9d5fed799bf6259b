#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "quorvane_auth/auth_error.hpp"

namespace quorvane::cli {

/// One line typed or pasted on the terminal `fd`, without its end (Enter, or
/// the terminal's end-of-file character). The line is read in non-canonical
/// mode, since a canonical terminal cuts a line at 4096 bytes, and `prompt`
/// is written to standard error once the terminal is set for it. The
/// terminal's settings are put back before this returns, and before SIGINT,
/// SIGTERM, SIGHUP or SIGTSTP takes effect (after a stop the reading goes on
/// as before). Stops reading once the line is longer than `limit` bytes,
/// which the caller can tell by its size. Fails when the terminal cannot be
/// set or read.
[[nodiscard]] std::expected<std::string, auth::AuthError> read_terminal_line(int fd, std::string_view prompt,
                                                                             std::size_t limit);

}  // namespace quorvane::cli
