/*
 * Escapes a log line and writes it to standard error, dropping the line rather than throwing.
 */
#include "serve/server_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvane::cli::serve {

void log_line(std::string_view line) noexcept {
  try {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(line.size() + 1);
    for (const char c : line) {
      // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes;
      // unsigned, UTF-8 text goes through unchanged.
      const auto byte = static_cast<unsigned char>(c);
      // A line feed becomes \x0a. The backslash is doubled so that a literal \x0a in the input
      // stays distinguishable.
      if (byte < 0x20 || byte == 0x7f || byte == '\\') {
        out += '\\';
        if (byte == '\\') {
          out += '\\';
          continue;
        }
        out += 'x';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      } else {
        out += c;
      }
    }
    out += '\n';
    const char* data = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t written = ::write(STDERR_FILENO, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  } catch (...) {
    return;  // out of memory: the line is lost, the server goes on
  }
}

}  // namespace quorvane::cli::serve
