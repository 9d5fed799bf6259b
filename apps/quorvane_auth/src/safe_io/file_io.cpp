/*
 * Wraps the POSIX calls for opening, reading and writing so that failures come back as values: an
 * errno, or a file mode when the wrong kind of file was opened. Descriptor owns the number that
 * open_regular_file obtains, while the read and write loops borrow a plain descriptor and leave
 * closing it to the caller. The loops take up again after EINTR and after short transfers.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::cli {

void Descriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// fd_ becomes -1 before the system call runs, so the destructor cannot close the same number
// again, even when this close reports an error.
int Descriptor::close() noexcept { return ::close(std::exchange(fd_, -1)); }

std::expected<Descriptor, OpenFailure> open_regular_file(const char* path, mode_t* mode) {
  Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::unexpected(OpenFailure{.error = errno});
  struct stat status{};
  // Asks about the open descriptor, not the path, so the file examined is the one later read even
  // if the path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) return std::unexpected(OpenFailure{.error = errno});
  if (!S_ISREG(status.st_mode)) return std::unexpected(OpenFailure{.mode = status.st_mode});
  if (mode != nullptr) *mode = status.st_mode;
  return file;
}

std::string_view kind_of_file(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return "Is a directory";
  if (S_ISFIFO(mode)) return "Is a FIFO, not a regular file";
  if (S_ISCHR(mode)) return "Is a character device, not a regular file";
  if (S_ISBLK(mode)) return "Is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "Is a socket, not a regular file";
  return "Is not a regular file";
}

std::expected<std::size_t, int> read_into(int fd, std::span<char> buffer) noexcept {
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    size += static_cast<std::size_t>(got);
  }
  return size;
}

std::expected<void, int> read_appending(int fd, std::string& text, std::size_t limit) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after the append, so text may end up to 4096 bytes over the limit, and a size above
    // it tells the caller that the input was too long. With an empty text, a limit of 10000 and
    // full reads, it stops at 12288.
    if (text.size() > limit) return {};
  }
}

std::expected<void, int> write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace quorvane::cli
