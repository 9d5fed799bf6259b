#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.hpp"

extern char** environ;

namespace quorvane::cli::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A datagram socket standing in for systemd's $NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;  // NOLINT
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] bool bound() const noexcept { return bound_; }
  /// The next message, or empty after 20 seconds without one.
  std::string receive() {
    char message[512];
    const ssize_t got = ::recv(fd_, message, sizeof message, 0);
    return got > 0 ? std::string(message, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// `serve` running in the background, its standard error in a file.
class ServeProcess {
 public:
  ServeProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
               std::filesystem::path error_file)
      : error_file_(std::move(error_file)) {
    std::vector<std::string> argv_text{program_path(), "serve"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment;
    std::vector<char*> env;
    for (std::string& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, program_path(), &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  void signal(int number) const { ::kill(pid_, number); }
  /// The exit status once it exits, or -1 when a signal ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  [[nodiscard]] std::string errors() const { return read_file(error_file_); }

 private:
  std::filesystem::path error_file_;
  pid_t pid_ = -1;
};

// One request over a fresh connection that asks to be closed: the whole answer.
std::string http_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {  // NOLINT
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

class ServeEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { jwk_ = run_program({.args = {"keys", "generate"}}).out; }

  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / ("serve_e2e_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  [[nodiscard]] std::vector<std::string> environment() const {
    return {"QUORVANE_SIGNING_KEY=" + jwk_, "NOTIFY_SOCKET=" + (directory_ / "notify").string()};
  }

  // The port of the first "Listening on http://127.0.0.1:PORT" line.
  static std::uint16_t port_in(const std::string& errors) {
    std::smatch match;
    if (!std::regex_search(errors, match, std::regex(R"(Listening on http://127\.0\.0\.1:(\d+)\n)"))) return 0;
    return static_cast<std::uint16_t>(std::stoul(match[1]));
  }

  static inline std::string jwk_;
  std::filesystem::path directory_;
};

TEST_F(ServeEndToEndTest, RefusesListenersAndOptionsThatCannotWork) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--listen", "0.0.0.0:7390"},
       "'--listen 0.0.0.0:7390' is not a loopback address: serve speaks plain HTTP, for a TLS proxy on the same "
       "host; to listen there anyway, add --insecure-remote"},
      {{"--listen", "[2001:db8::1]:80"},
       "'--listen [2001:db8::1]:80' is not a loopback address: serve speaks plain HTTP, for a TLS proxy on the same "
       "host; to listen there anyway, add --insecure-remote"},
      {{"--listen", "localhost:80"},
       "invalid value 'localhost:80' for '--listen <ADDR>': expected an IP address: 127.0.0.1:PORT, or an IPv6 one "
       "in brackets, [::1]:PORT"},
      {{"--listen", "::1:80"},
       "invalid value '::1:80' for '--listen <ADDR>': expected an IP address: 127.0.0.1:PORT, or an IPv6 one in "
       "brackets, [::1]:PORT"},
      {{"--listen", "127.0.0.1:65536"},
       "invalid value '127.0.0.1:65536' for '--listen <ADDR>': expected a port from 0 to 65535 after the last ':'"},
      {{"--listen", "unix:"}, "invalid value 'unix:' for '--listen <ADDR>': expected unix:PATH, with a path"},
      {{"--issue-listen", "127.0.0.1:7391", "--issue-uid", "0"},
       "invalid value '127.0.0.1:7391' for '--issue-listen <unix:PATH>': tokens are issued on a unix socket only"},
      {{"--issue-uid", "1000"}, "--issue-uid needs --issue-listen: the socket those users issue tokens on"},
      {{"--issue-listen", "unix:/tmp/x.sock"},
       "--issue-listen needs at least one --issue-uid: the users that may issue tokens"},
      {{"--issue-listen", "unix:/tmp/x.sock", "--issue-uid", "me"},
       "invalid value 'me' for '--issue-uid <UID>': expected a user id, a whole number, or the name of a user of this "
       "machine"},
      // A user's name is taken as well as a uid: the next finding is shown.
      {{"--issue-listen", "127.0.0.1:7391", "--issue-uid", "root"},
       "invalid value '127.0.0.1:7391' for '--issue-listen <unix:PATH>': tokens are issued on a unix socket only"},
      {{"--issue-uid", "root"}, "--issue-uid needs --issue-listen: the socket those users issue tokens on"},
      {{"--max-connections", "0"},
       "invalid value '0' for '--max-connections <N>': expected a whole number from 1 to 1000000"},
      {{"--cache-entries", "-1"},
       "invalid value '-1' for '--cache-entries <N>': expected a whole number from 0 to 100000000"},
  };
  for (const auto& [options, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome outcome = run_program({.args = args, .environment = environment()});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("error: " + error + "\n")) << outcome.err;
  }
}

TEST_F(ServeEndToEndTest, FailsToStartWithALegacyKeyOrNone) {
  for (const std::vector<std::string>& settings :
       {std::vector<std::string>{"QUORVANE_SIGNING_KEY=" + std::string(64, 'a')}, std::vector<std::string>{}}) {
    const Outcome outcome = run_program({.args = {"serve", "--listen", "127.0.0.1:0"}, .environment = settings});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
    EXPECT_EQ(outcome.err.find("Listening"), std::string::npos) << outcome.err;
  }
}

TEST_F(ServeEndToEndTest, ListensOnTheDefaultAddressUnlessToldOtherwise) {
  NotifySocket notify((directory_ / "notify").string());
  ASSERT_TRUE(notify.bound());
  ServeProcess serve({}, environment(), directory_ / "errors");
  // Another program may hold the port: then start-up says so, for the same address.
  const std::string ready = notify.receive();
  if (ready.empty()) {
    const int status = serve.wait();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(serve.errors().starts_with("Error: Cannot listen on 127.0.0.1:7390: ")) << serve.errors();
    return;
  }
  EXPECT_EQ(ready, "READY=1");
  EXPECT_TRUE(serve.errors().starts_with("Listening on http://127.0.0.1:7390\n")) << serve.errors();
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
}

// Ready once it answers; SIGHUP reloads without stopping; SIGTERM tells
// systemd it stops, and exits 0. The access log has the requests, without
// their queries.
TEST_F(ServeEndToEndTest, AnswersOnceReadyReloadsOnSighupAndStopsOnSigterm) {
  NotifySocket notify((directory_ / "notify").string());
  ASSERT_TRUE(notify.bound());
  const auto access_log = directory_ / "access.log";
  ServeProcess serve({"--listen", "127.0.0.1:0", "--listen", "unix:" + (directory_ / "serve.sock").string(),
                      "--access-log", access_log.string()},
                     environment(), directory_ / "errors");
  ASSERT_EQ(notify.receive(), "READY=1") << serve.errors();
  const std::string started = serve.errors();
  const std::uint16_t port = port_in(started);
  ASSERT_NE(port, 0) << started;
  EXPECT_NE(started.find("\nListening on unix:" + (directory_ / "serve.sock").string() + "\n"), std::string::npos)
      << started;
  EXPECT_EQ(started.find(jwk_.substr(0, jwk_.find('\n'))), std::string::npos) << "the key was shown";

  EXPECT_TRUE(http_get(port, "/healthz").starts_with("HTTP/1.1 200 OK\r\n"));
  serve.signal(SIGHUP);
  EXPECT_TRUE(http_get(port, "/healthz?probe=1").starts_with("HTTP/1.1 "));

  serve.signal(SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(serve.wait(), 0) << serve.errors();
  EXPECT_FALSE(std::filesystem::exists(directory_ / "serve.sock"));
  const std::string log = read_file(access_log);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(Z 127\.0\.0\.1:\d+ GET /healthz 200 \d+\.\d{3}ms ok\n)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(Z 127\.0\.0\.1:\d+ GET /healthz \d{3} )"))) << log;
  EXPECT_EQ(log.find("probe"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvane::cli::testing
