#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::cli::serve {

/// The access log of `serve` (--access-log FILE|-): one line per request,
///   2026-12-16T02:49:13.123Z 127.0.0.1:40312 GET /auth 200 0.087ms ok
/// the time (RFC 3339, UTC), the peer, the method, the path without its
/// query, the status, the latency and the outcome code. Never a header, a
/// token or a body; control bytes (and the backslash) of what a client
/// sent are written as \xHH (\\). Each line is one write, appended.
class AccessLog {
 public:
  /// Opens FILE for appending (made 0640 when new), or "-" for standard
  /// error. Fails with the line start-up reports.
  [[nodiscard]] static std::expected<std::unique_ptr<AccessLog>, std::string> open(const std::string& where);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  /// Writes a request's line. Safe from any thread; a failed write is lost.
  void record(std::chrono::system_clock::time_point when, std::string_view peer, std::string_view method,
              std::string_view target, unsigned status, std::chrono::nanoseconds latency,
              std::string_view outcome) noexcept;

 private:
  AccessLog(int fd, bool owned) noexcept : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

}  // namespace quorvane::cli::serve
