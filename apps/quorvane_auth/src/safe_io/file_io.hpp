#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane_auth/jwk.hpp"

namespace quorvane::cli {

/// The most a run reads of a file that should hold a key set.
inline constexpr std::size_t kLargestKeySetFile = auth::kLargestKeySetSize;

/// The most a run reads of a token. Far above any token a command line can
/// have issued; it only stops a stream that never ends (`yes | quorvane-auth
/// verify`) from taking all memory.
inline constexpr std::size_t kLargestTokenInput = std::size_t{16} << 20;

/// A file descriptor closed when it goes away.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;
  /// Closes it now, for the status: a write may fail only at the close.
  int close() noexcept;

 private:
  int fd_;
};

/// Why a file was not opened: the errno of open(2) or fstat(2), or, when
/// `error` is 0, the mode of a file that is there but is not a regular one.
struct OpenFailure {
  int error = 0;
  mode_t mode = 0;
};

/// Opens a regular file (or a link to one) for reading. A FIFO or a device
/// would leave the run waiting in open(2) or read(2) for a writer that may
/// never come, which is why the file is opened without blocking and looked
/// at before anything reads it. `mode` receives the mode of the file opened.
[[nodiscard]] std::expected<Descriptor, OpenFailure> open_regular_file(const char* path, mode_t* mode = nullptr);

/// What a file that is not a regular one is, in the words of strerror.
[[nodiscard]] std::string_view kind_of_file(mode_t mode) noexcept;

/// Reads `fd` into `buffer` until its end or until the buffer is full;
/// gives the count read, or the errno of the failure. A full buffer says
/// nothing about whether more was there: give it one byte more than will do.
[[nodiscard]] std::expected<std::size_t, int> read_into(int fd, std::span<char> buffer) noexcept;

/// Appends all of `fd` to `text`, stopping once it holds more than `limit`
/// bytes; gives the errno of a failed read. For text that holds no secret:
/// a growing string leaves copies of its content behind. May throw
/// std::bad_alloc.
[[nodiscard]] std::expected<void, int> read_appending(int fd, std::string& text, std::size_t limit);

/// Writes all of `text` to `fd`; gives the errno of a failed write.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view text) noexcept;

}  // namespace quorvane::cli
