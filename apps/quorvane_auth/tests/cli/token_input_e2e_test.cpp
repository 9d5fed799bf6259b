// How verify, decode and refresh take their token: as a user copies it, and
// from a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end.hpp"
#include "program_runner.hpp"
#include "terminal/token_input.hpp"

namespace quorvane::cli::testing {
namespace {

// A standard key and a pair issued under it.
struct StandardPair {
  std::string setting;
  std::string access_token;
  std::string refresh_token;
};

std::string member(const std::string& json, const std::string& name) {
  const std::size_t start = json.find("\"" + name + "\":\"") + name.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

StandardPair standard_pair() {
  const std::string key = run_program({.args = {"keys", "generate"}}).out;
  StandardPair pair{"QUORVANE_SIGNING_KEY=" + key, {}, {}};
  const Outcome issued = run_program({.args = {"issue", "--json", "-u", "ada"}, .environment = {pair.setting}});
  pair.access_token = member(issued.out, "access_token");
  pair.refresh_token = member(issued.out, "refresh_token");
  return pair;
}

TEST(TokenInputEndToEndTest, WhiteSpaceAroundTheTokenIsDroppedFromTheArgumentAndStandardInput) {
  const StandardPair pair = standard_pair();
  const std::string legacy = run_program({.args = {"issue", "--json"}, .environment = {kTestKeySetting}}).out;
  const std::string legacy_token = member(legacy, "access_token");
  struct Case {
    std::vector<std::string> args;
    std::string setting;
    std::string token;
  };
  const Case cases[] = {
      {{"verify", "--json"}, kTestKeySetting, legacy_token},
      {{"verify", "--json"}, pair.setting, pair.access_token},
      {{"decode", "--json"}, "", pair.access_token},
      {{"refresh", "--json"}, pair.setting, pair.refresh_token},
  };
  for (const Case& c : cases) {
    for (const std::string& around :
         {std::string(" "), std::string("\n"), std::string(" \t\r\n\n"), std::string("\r\n\v\f")}) {
      SCOPED_TRACE(c.args.front() + " " + ::testing::PrintToString(around));
      std::vector<std::string> args = c.args;
      args.push_back("--");
      args.push_back(around + c.token + around);
      const Outcome from_argument = run_program({.args = args, .environment = {c.setting}});
      EXPECT_EQ(from_argument.err, "");
      EXPECT_EQ(from_argument.exit_status, 0);
      const Outcome from_input =
          run_program({.args = c.args, .environment = {c.setting}, .input = around + c.token + around});
      EXPECT_EQ(from_input.err, "");
      EXPECT_EQ(from_input.exit_status, 0);
    }
  }
}

TEST(TokenInputEndToEndTest, QuotesAndABearerPrefixAreNamedAsWhatIsWrong) {
  const StandardPair pair = standard_pair();
  const std::pair<std::string, std::string_view> copies[] = {
      {"\"" + pair.access_token + "\"", kTokenInQuotes},
      {"'" + pair.access_token + "'\n", kTokenInQuotes},
      {"Bearer " + pair.access_token, kTokenAfterBearer},
      {" bearer " + pair.access_token + "\n", kTokenAfterBearer},
  };
  for (const auto& [copy, message] : copies) {
    for (const std::string command : {"verify", "decode", "refresh"}) {
      SCOPED_TRACE(command + " " + copy);
      const Outcome from_argument = run_program({.args = {command, "--", copy}, .environment = {pair.setting}});
      EXPECT_EQ(from_argument.err, "Error: " + std::string(message) + "\n");
      EXPECT_EQ(from_argument.exit_status, 1);
      const Outcome from_input = run_program({.args = {command}, .environment = {pair.setting}, .input = copy});
      EXPECT_EQ(from_input.err, "Error: " + std::string(message) + "\n");
      EXPECT_EQ(from_input.exit_status, 1);
    }
  }
}

// The program with a pseudo-terminal as its standard input, as a user who
// runs `quorvane-auth verify` and pastes a token has it; standard output and
// standard error are pipes.
class TerminalRun {
 public:
  TerminalRun(std::vector<std::string> args, std::vector<std::string> environment) {
    if (::openpty(&controller_, &terminal_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::tcgetattr(terminal_, &found_);
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, terminal_, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    args.insert(args.begin(), program_path());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The sanitizers' settings reach the program, as run_program passes them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // In a process group of its own, whose parent (this test) is in another
    // group of the same session: otherwise, when the group this test runs in
    // has no parent in the session (a run whose starter has exited), the
    // kernel discards a stop signal's default action, and no run would stop.
    // With the signals under test at their defaults and none blocked, as a
    // shell gives them to a command in the foreground: one started in the
    // background inherits SIGINT ignored, which the program keeps ignoring.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    const int spawned = ::posix_spawn(&pid_, program_path(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn");
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;
  ~TerminalRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {controller_, terminal_, out_, err_}) ::close(fd);
  }

  // Reads the outputs (and the terminal's echo) until standard error holds
  // `text`, writing `typed` to the terminal on the way. False when the
  // program ends or the deadline passes first.
  bool exchange_until(std::string_view text, std::string typed = "") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t sent = 0;
    while (err.find(text) == std::string::npos || sent < typed.size()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd watched[3] = {{controller_, static_cast<short>(POLLIN | (sent < typed.size() ? POLLOUT : 0)), 0},
                           {out_, POLLIN, 0},
                           {err_, POLLIN, 0}};
      if (::poll(watched, 3, 1000) < 0) continue;
      char buffer[4096];
      if ((watched[0].revents & POLLIN) != 0) static_cast<void>(::read(controller_, buffer, sizeof buffer));
      if ((watched[0].revents & POLLOUT) != 0) {
        const ssize_t wrote = ::write(controller_, typed.data() + sent, typed.size() - sent);
        if (wrote > 0) sent += static_cast<std::size_t>(wrote);
      }
      for (const auto& [index, into] : {std::pair{1, &out}, std::pair{2, &err}}) {
        if ((watched[index].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t got = ::read(watched[index].fd, buffer, sizeof buffer);
        if (got > 0) into->append(buffer, static_cast<std::size_t>(got));
        if (got == 0 && index == 2) {  // the program has closed standard error: it has ended
          ended_ = true;
          return false;
        }
      }
    }
    return true;
  }

  // Reads both outputs to their end, then waits for the program; one that
  // has not ended by the deadline is killed, so that a fault fails the test
  // rather than hanging it.
  int finish() {
    exchange_until("\x01never\x01");
    if (!ended_) ::kill(pid_, SIGKILL);
    char buffer[4096];
    for (ssize_t got; (got = ::read(out_, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  void signal(int number) const { ::kill(pid_, number); }
  // The status of a stop or an end, or -1 when neither came by the deadline.
  [[nodiscard]] int wait_for_stop() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED | WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      ::usleep(1000);
    }
    return status;
  }

  // Waits until the program has set the terminal for reading again. False
  // when the deadline passes first.
  [[nodiscard]] bool wait_until_reading() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (as_found()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(1000);
    }
    return true;
  }

  // Whether the terminal is set as it was before the run.
  [[nodiscard]] bool as_found() const {
    termios now{};
    ::tcgetattr(terminal_, &now);
    return now.c_lflag == found_.c_lflag && now.c_iflag == found_.c_iflag && now.c_cc[VMIN] == found_.c_cc[VMIN] &&
           now.c_cc[VTIME] == found_.c_cc[VTIME];
  }

  std::string out;
  std::string err;

 private:
  int controller_ = -1;
  int terminal_ = -1;
  int out_ = -1;
  int err_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;  ///< standard error has reached its end
  termios found_{};
};

const std::string kPrompt = std::string(kPasteTokenPrompt) + "\n";

// A legacy token of more than 4096 bytes, which a canonical terminal would
// cut, and the claims verify --json prints for it.
std::pair<std::string, std::string> long_token() {
  const std::string claims = R"({"sub":"s","email":")" + std::string(6000, 'e') +
                             R"(@x.io","role":"r","tenant_id":"t","iat":5,"exp":253402300799,"hardware_lock":null})";
  return {signed_token(claims), claims};
}

TEST(TokenInputEndToEndTest, ATerminalIsAskedForTheTokenAndALongPastedLineIsReadWhole) {
  const auto [token, claims] = long_token();
  ASSERT_GT(token.size(), 4096u);
  TerminalRun run({"verify", "--json"}, {kTestKeySetting});
  ASSERT_TRUE(run.exchange_until(kPrompt)) << run.err;
  ASSERT_TRUE(run.exchange_until(kPrompt, token + "\n"));
  const int status = run.finish();
  EXPECT_TRUE(run.out == claims + "\n") << run.err;
  EXPECT_EQ(run.err, kPrompt);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(run.as_found());
}

TEST(TokenInputEndToEndTest, ASignalWhileWaitingForTheTokenLeavesTheTerminalAsItWas) {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    TerminalRun run({"decode"}, {});
    ASSERT_TRUE(run.exchange_until(kPrompt)) << run.err;
    EXPECT_FALSE(run.as_found());  // reading, in non-canonical mode
    run.signal(number);
    const int status = run.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << status;
    EXPECT_TRUE(run.as_found());
  }
}

TEST(TokenInputEndToEndTest, AStoppedRunGivesTheTerminalBackAndTakesItAgainWhenContinued) {
  const auto [token, claims] = long_token();
  TerminalRun run({"verify", "--json"}, {kTestKeySetting});
  ASSERT_TRUE(run.exchange_until(kPrompt)) << run.err;
  run.signal(SIGTSTP);
  const int stopped = run.wait_for_stop();
  ASSERT_TRUE(stopped != -1 && WIFSTOPPED(stopped) && WSTOPSIG(stopped) == SIGTSTP) << stopped;
  EXPECT_TRUE(run.as_found());
  run.signal(SIGCONT);
  ASSERT_TRUE(run.wait_until_reading());
  ASSERT_TRUE(run.exchange_until(kPrompt, token + "\n"));
  const int status = run.finish();
  EXPECT_TRUE(run.out == claims + "\n") << run.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(run.as_found());
}

}  // namespace
}  // namespace quorvane::cli::testing
