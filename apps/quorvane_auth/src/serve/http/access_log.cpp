/*
 * Builds one text line per answered request and writes it to standard error or to a file opened
 * for appending. The descriptor is chosen once, when the log is opened, and closed at the end only
 * if it was opened here. Request text passes through append_escaped, and no exception leaves the
 * recording call.
 */
#include "serve/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "serve/server_log.hpp"

namespace quorvane::cli::serve {

std::expected<std::unique_ptr<AccessLog>, std::string> AccessLog::open(const std::string& where) {
  if (where == "-") return std::unique_ptr<AccessLog>(new AccessLog(STDERR_FILENO, false));
  // O_APPEND puts each write at the file's current end, even after the file was truncated. The
  // mode counts only when the file is created, and the umask still narrows it.
  const int fd = ::open(where.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) {
    std::string line = "Cannot open the access log ";
    append_escaped(line, where);
    return std::unexpected(line + ": " + std::strerror(errno));
  }
  return std::unique_ptr<AccessLog>(new AccessLog(fd, true));
}

AccessLog::~AccessLog() {
  if (owned_) ::close(fd_);
}

void AccessLog::record(std::chrono::system_clock::time_point when, std::string_view peer, std::string_view method,
                       std::string_view target, unsigned status, std::chrono::nanoseconds latency,
                       std::string_view outcome) noexcept {
  try {
    const auto since_epoch = when.time_since_epoch();
    // Floor, unlike a cast, rounds down before the epoch too, so millis stays within 0 to 999:
    // -0.25 s gives second -1 and 750 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t time = seconds.count();
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char stamp[40];
    const std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    // 1234567 ns become 1234 whole microseconds, shown as 1.234ms.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
    char numbers[64];
    const int numbers_size =
        std::snprintf(numbers, sizeof numbers, " %u %lld.%03lldms ", status, static_cast<long long>(micros / 1000),
                      static_cast<long long>(micros % 1000));

    std::string line;
    line.reserve(128 + target.size());
    line.append(stamp, stamp_size);
    char fraction[8];
    const int fraction_size = std::snprintf(fraction, sizeof fraction, ".%03lldZ ", static_cast<long long>(millis));
    line.append(fraction, static_cast<std::size_t>(fraction_size));
    append_escaped(line, peer);
    line += ' ';
    append_escaped(line, method);
    line += ' ';
    // The query is left out of the log: "/auth?a=1" is logged as "/auth". Without a '?', find
    // gives npos and substr keeps the whole target.
    append_escaped(line, target.substr(0, target.find('?')));
    line.append(numbers, static_cast<std::size_t>(numbers_size));
    append_escaped(line, outcome);
    line += '\n';

    write_all(fd_, line);
  } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory: the line is lost, the server goes on
  }
}

}  // namespace quorvane::cli::serve
