#include "terminal/terminal_line.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "terminal/console.hpp"
#include "terminal/token_input.hpp"

namespace quorvane::cli {

namespace {

// The signals after which the terminal must be as it was: those that end
// the process by default, and the stop that hands the terminal to the shell.
constexpr std::array kSignals = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};

// What the handler puts back and sets again. Written before the handlers are
// installed and not changed while they are.
int terminal_fd = -1;
termios terminal_as_found{};
termios terminal_for_reading{};

// Puts the terminal back, then lets the signal do what it does by default.
// Only a stop comes back from raise(), once the process is continued: then
// the reading goes on, in the mode it needs. Every call here is safe in a
// signal handler.
void restore_then_raise(int signal) {
  const int saved_errno = errno;
  ::tcsetattr(terminal_fd, TCSANOW, &terminal_as_found);
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  struct sigaction ours{};
  ::sigaction(signal, &fallback, &ours);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal);
  ::sigaction(signal, &ours, nullptr);
  ::tcsetattr(terminal_fd, TCSANOW, &terminal_for_reading);
  errno = saved_errno;
}

// Holds the terminal in non-canonical mode, with handlers that put it back,
// for as long as it lives. A signal the process ignores stays ignored.
class NonCanonicalTerminal {
 public:
  NonCanonicalTerminal(int fd, const termios& found) {
    terminal_fd = fd;
    terminal_as_found = found;
    terminal_for_reading = found;
    // Byte by byte as they come, with no line editing and no line limit;
    // Ctrl-C and Ctrl-Z still send their signals.
    terminal_for_reading.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    terminal_for_reading.c_cc[VMIN] = 1;
    terminal_for_reading.c_cc[VTIME] = 0;
    struct sigaction handler{};
    handler.sa_handler = restore_then_raise;
    sigemptyset(&handler.sa_mask);
    for (const int signal : kSignals) sigaddset(&handler.sa_mask, signal);
    handler.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &handler, nullptr);
    }
    set_ = ::tcsetattr(fd, TCSANOW, &terminal_for_reading) == 0;
  }
  NonCanonicalTerminal(const NonCanonicalTerminal&) = delete;
  NonCanonicalTerminal& operator=(const NonCanonicalTerminal&) = delete;
  ~NonCanonicalTerminal() {
    ::tcsetattr(terminal_fd, TCSANOW, &terminal_as_found);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }

  [[nodiscard]] bool set() const noexcept { return set_; }

 private:
  std::array<struct sigaction, kSignals.size()> previous_{};
  bool set_ = false;
};

std::unexpected<auth::AuthError> failure(std::string_view message) {
  return std::unexpected(auth::AuthError(auth::JwtErrorCode::kInput, message));
}

}  // namespace

std::expected<std::string, auth::AuthError> read_terminal_line(int fd, std::string_view prompt, std::size_t limit) {
  termios found{};
  if (::tcgetattr(fd, &found) != 0)
    return failure(std::string(kTokenNotRead) + " from the terminal: " + std::strerror(errno));
  // Enter ends the line whether or not the terminal turns CR into LF, and
  // so does the end-of-file character (Ctrl-D), which in this mode is only
  // a byte.
  std::string line_ends = "\n\r";
  if (found.c_cc[VEOF] != _POSIX_VDISABLE) line_ends.push_back(static_cast<char>(found.c_cc[VEOF]));

  const NonCanonicalTerminal terminal(fd, found);
  if (!terminal.set()) return failure(std::string(kTokenNotRead) + " from the terminal: " + std::strerror(errno));
  write_error(std::string(prompt) + "\n");
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(std::string(kTokenNotRead) + " from the terminal: " + std::strerror(errno));
    }
    if (got == 0) return line;  // the terminal has gone
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    const std::size_t end = chunk.find_first_of(line_ends);
    line.append(chunk.substr(0, end));
    if (end != std::string_view::npos || line.size() > limit) return line;
  }
}

}  // namespace quorvane::cli
