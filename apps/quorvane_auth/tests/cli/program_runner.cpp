/*
 * Runs a program with chosen arguments, environment, input and kind of output, and collects what
 * it writes and how it ends. run_program creates the channels, gives the child its ends through
 * posix_spawn, closes its own copies, exchanges data in a poll loop until every channel is closed,
 * and then reaps the child. Failed system calls in the setup throw, while a missed deadline is
 * recorded as a test failure and the partial outcome is still returned. The first call leaves
 * SIGPIPE ignored in the test process.
 */
#include "program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quorvane::cli::testing {

namespace {

// Covers the whole exchange, not each read, so a program that never stops writing is ended too.
constexpr auto kDeadline = std::chrono::seconds(120);

// Sanitizer settings reach the program, so that it runs under the same rules
// as the test.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// Reads errno, so the condition must come straight from a call that sets it.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Leaves -1 behind, so that only one object closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // The -1 makes a repeated call harmless and also marks the channel as finished for the loop in
  // run_program.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// For a terminal, read is the controlling side and write the side the program gets.
struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec keeps these descriptors out of the program; the copies dup2 makes for its standard
// streams do not carry the flag. A program holding the write end of its own input would never see
// that input end.
Pipe make_pipe() {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

// A pseudo-terminal whose output is passed on byte for byte, so that line
// feeds do not come back as CR LF.
Pipe make_terminal() {
  int controller = -1;
  int terminal = -1;
  check(::openpty(&controller, &terminal, nullptr, nullptr, nullptr) == 0, "openpty");
  // Owned from here on, so both ends are closed if a later check throws.
  Pipe ends{Fd(controller), Fd(terminal)};
  check(::fcntl(controller, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(terminal, F_SETFD, FD_CLOEXEC) == 0, "fcntl");
  termios settings{};
  check(::tcgetattr(terminal, &settings) == 0, "tcgetattr");
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  check(::tcsetattr(terminal, TCSANOW, &settings) == 0, "tcsetattr");
  return ends;
}

// The result points into the strings, so texts must outlive it and stay unchanged; the final null
// ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Reads what is there; false at the end. A terminal whose other side has
// gone reports EIO, which is its end.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  // Nothing was read, but the channel is still open: the caller polls again.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}

}  // namespace

const char* program_path() noexcept { return QUORVANE_AUTH_PROGRAM; }

Outcome run_program(const Invocation& run) {
  // Feeding a program that has already exited must fail the write, not end
  // the test.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe input = make_pipe();
  Pipe output = run.output == OutputKind::kTerminal ? make_terminal() : make_pipe();
  Pipe errors = make_pipe();
  Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  check(null_input.get() >= 0, "open /dev/null");
  // With no reader left before the program starts, its writes to standard output fail with EPIPE.
  if (run.output == OutputKind::kClosed) output.read.reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, run.input ? input.read.get() : null_input.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.write.get(), STDERR_FILENO);
  // The program starts with default signal dispositions, whatever the test has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the SIG_IGN set above would otherwise be
  // inherited.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  const std::string program = run.program.value_or(program_path());
  std::vector<std::string> argv_texts = run.launcher;
  // With a launcher, argv is the launcher's words, the program's path and the arguments, and
  // program_name is not used. Without one, program_name changes argv[0] only, not the file that is
  // executed.
  argv_texts.push_back(run.launcher.empty() ? run.program_name.value_or(program) : program);
  argv_texts.insert(argv_texts.end(), run.args.begin(), run.args.end());
  // posix_spawn does not search PATH, so this has to be a path.
  const std::string& executable = run.launcher.empty() ? program : run.launcher.front();
  // Apart from the sanitizer settings, the program inherits nothing from the test's environment.
  std::vector<std::string> env_texts = run.environment;
  for (const char* name : kPassedThrough) {
    if (const char* value = std::getenv(name)) env_texts.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number, so check, which reads errno, does not fit here.
  if (spawned != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));

  // While the test held a write end of the outputs, reading them would never reach an end and the
  // loop would run into the deadline.
  input.read.reset();
  output.write.reset();
  errors.write.reset();
  if (!run.input) input.write.reset();

  // Writing the input and reading both outputs in one loop, so that no
  // full pipe can stall the exchange.
  Outcome outcome;
  const std::string to_send = run.input.value_or("");
  std::size_t sent = 0;
  if (input.write.get() >= 0 && to_send.empty()) input.write.reset();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (input.write.get() >= 0 || output.read.get() >= 0 || errors.read.get() >= 0) {
    // poll skips negative descriptors and leaves their revents at 0, so closed channels need no
    // special case.
    pollfd watched[3] = {
        {input.write.get(), POLLOUT, 0}, {output.read.get(), POLLIN, 0}, {errors.read.get(), POLLIN, 0}};
    // The one-second timeout lets the deadline be noticed even when the program is silent.
    const int ready = ::poll(watched, 3, 1000);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the program did not finish in time";
      break;
    }
    if (ready < 0 && errno == EINTR) continue;
    check(ready >= 0, "poll");
    if (watched[0].revents != 0) {
      const ssize_t wrote = ::write(input.write.get(), to_send.data() + sent, to_send.size() - sent);
      if (wrote > 0) sent += static_cast<std::size_t>(wrote);
      // A failed write, as when the program exits without reading everything, just stops the
      // sending. After the last byte, closing is what tells the program its input has ended.
      if (wrote < 0 || sent == to_send.size()) input.write.reset();
    }
    // A hang-up can come with data still buffered, so any event leads to a read, and only drain
    // decides that the end is reached.
    if (watched[1].revents != 0 && !drain(output.read.get(), outcome.out)) output.read.reset();
    if (watched[2].revents != 0 && !drain(errors.read.get(), outcome.err)) errors.read.reset();
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) check(errno == EINTR, "waitpid");
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
    outcome.core_dumped = WCOREDUMP(status);
  }
  return outcome;
}

}  // namespace quorvane::cli::testing
