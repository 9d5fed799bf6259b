/*
 * Writes log lines to standard error. log_line escapes the text, adds the newline and passes the
 * whole to write_all, so a newline inside the text shows as \x0a and cannot start another line.
 */
#include "serve/server_log.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorvane::cli::serve {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Doubled, so that a backslash in the text is not taken for the start of an escape.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void log_line(std::string_view line) noexcept {
  try {
    std::string out;
    out.reserve(line.size() + 1);
    append_escaped(out, line);
    out += '\n';
    write_all(STDERR_FILENO, out);
  } catch (...) {
    return;  // out of memory: the line is lost, the server goes on
  }
}

}  // namespace quorvane::cli::serve
