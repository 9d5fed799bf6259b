#pragma once

// A throw-away PostgreSQL 15 cluster for tests: made with initdb in a fresh
// folder under /tmp, run by pg_ctl as the user quorvane-test (initdb refuses
// root, and the tests run as root), listening on a unix socket in that
// folder only. Stopped (pg_ctl stop -m immediate) and removed when the
// object goes, and by a watchdog process when the test program dies without
// running its destructors. It can be frozen (SIGSTOP to the postmaster and
// every process it started), as a hung disk or a cut network would leave it;
// stopping it, from here or from the watchdog, resumes it first.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::testing {

class TempPostgres {
 public:
  static constexpr const char* kUser = "quorvane-test";
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
  static constexpr const char* kDatabase = "quorvane";
  static constexpr int kPort = 5432;  // the socket is in a folder of its own, so any port does

  /// Makes the cluster and its database `quorvane`, and starts it.
  static std::expected<std::unique_ptr<TempPostgres>, std::string> make() {
    const passwd* user = ::getpwnam(kUser);
    if (user == nullptr) return std::unexpected(std::string("no user ") + kUser + ": run scripts/install-deps.sh");
    std::string folder = "/tmp/quorvane-pg-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return std::unexpected("mkdtemp: " + std::string(std::strerror(errno)));
    std::unique_ptr<TempPostgres> cluster(new TempPostgres(folder));
    // The server's user owns the folder; root's clients reach the socket in it.
    if (::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0 || ::chmod(folder.c_str(), 0755) != 0) {
      return std::unexpected("chown/chmod " + folder + ": " + std::strerror(errno));
    }
    if (auto made = cluster->run_as_server_user({std::string(kBin) + "/initdb", "-D", cluster->data(), "-U", kUser,
                                                 "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"},
                                                "initdb.log");
        !made) {
      return std::unexpected(made.error());
    }
    if (auto started = cluster->start(); !started) return std::unexpected(started.error());
    cluster->start_watchdog();
    if (auto made = cluster->make_database(kDatabase); !made) return std::unexpected(made.error());
    return cluster;
  }

  TempPostgres(const TempPostgres&) = delete;
  TempPostgres& operator=(const TempPostgres&) = delete;

  ~TempPostgres() {
    thaw();
    if (running_) (void)stop();
    if (watchdog_ > 0) {
      ::kill(watchdog_, SIGKILL);
      ::waitpid(watchdog_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  /// Starts the server (again), waiting until it takes connections.
  std::expected<void, std::string> start() {
    const std::string options = "-c listen_addresses='' -c unix_socket_directories=" + folder_ +
                                " -c port=" + std::to_string(kPort) + " -c fsync=off -c max_connections=200";
    auto started = run_as_server_user({std::string(kBin) + "/pg_ctl", "start", "-D", data(), "-w", "-t", "60", "-l",
                                       folder_ + "/server.log", "-o", options},
                                      "pg_ctl.log");
    if (started) running_ = true;
    return started;
  }

  /// Stops the server at once (pg_ctl stop -m immediate), as a crash would.
  std::expected<void, std::string> stop() {
    thaw();
    auto stopped = run_as_server_user({std::string(kBin) + "/pg_ctl", "stop", "-D", data(), "-m", "immediate", "-w"},
                                      "pg_ctl.log");
    if (stopped) running_ = false;
    return stopped;
  }

  /// Stops (SIGSTOP) the postmaster and then each process it started, so
  /// that the server takes connections but answers nothing; returns their
  /// pids. thaw() resumes them.
  std::expected<std::vector<pid_t>, std::string> freeze() {
    std::ifstream pid_file(data() + "/postmaster.pid");
    long postmaster = 0;
    if (!(pid_file >> postmaster) || postmaster <= 0) return std::unexpected("no postmaster.pid in " + data());
    const auto main_pid = static_cast<pid_t>(postmaster);
    if (::kill(main_pid, SIGSTOP) != 0) return std::unexpected("SIGSTOP: " + std::string(std::strerror(errno)));
    frozen_.push_back(main_pid);
    // Stopped, it starts no more: its children are all there is.
    for (const pid_t child : children_of(main_pid)) {
      if (::kill(child, SIGSTOP) == 0) frozen_.push_back(child);
    }
    return frozen_;
  }

  /// Resumes what freeze() stopped (nothing when nothing is frozen).
  void thaw() {
    for (const pid_t pid : frozen_) ::kill(pid, SIGCONT);
    frozen_.clear();
  }

  /// Makes another database; returns its URI.
  std::expected<std::string, std::string> make_database(std::string_view name) {
    auto made = run_as_server_user(
        {std::string(kBin) + "/createdb", "-h", folder_, "-p", std::to_string(kPort), "-U", kUser, std::string(name)},
        "createdb.log");
    if (!made) return std::unexpected(made.error());
    return uri(name);
  }

  /// postgresql://quorvane-test@/NAME?host=FOLDER&port=PORT
  [[nodiscard]] std::string uri(std::string_view database = kDatabase) const {
    return std::string("postgresql://") + kUser + "@/" + std::string(database) + "?host=" + folder_ +
           "&port=" + std::to_string(kPort);
  }
  [[nodiscard]] const std::string& socket_folder() const noexcept { return folder_; }
  [[nodiscard]] static int port() noexcept { return kPort; }
  [[nodiscard]] bool running() const noexcept { return running_; }

 private:
  explicit TempPostgres(std::string folder) : folder_(std::move(folder)) {}

  [[nodiscard]] std::string data() const { return folder_ + "/data"; }

  // The pids whose parent is `parent`, from /proc.
  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...: comm may hold spaces and parentheses.
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 1));
      std::string state;
      long ppid = 0;
      if (fields >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
  }

  // Runs `runuser -u quorvane-test -- ARGV`, its output in FOLDER/LOG.
  std::expected<void, std::string> run_as_server_user(const std::vector<std::string>& argv, const char* log) const {
    std::vector<std::string> full = {"/usr/sbin/runuser", "-u", kUser, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    const std::string log_path = folder_ + "/" + log;
    const pid_t child = ::fork();
    if (child < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
      const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (nothing >= 0) ::dup2(nothing, 0);
      ::chdir("/");
      std::vector<char*> args;
      for (const std::string& arg : full) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    return std::unexpected(argv.front() + " failed (status " + std::to_string(status) + "): " + text.str());
  }

  // A shell that stops the server and removes the folder once this process
  // is gone (killed by a timeout, say); the destructor ends it first.
  void start_watchdog() {
    const std::string parent = std::to_string(::getpid());
    // A cluster left frozen is resumed first: stopped, it would not stop.
    const std::string script = "while [ -d /proc/" + parent + " ]; do sleep 1; done; pid=$(head -n 1 " + data() +
                               "/postmaster.pid 2>/dev/null); [ -n \"$pid\" ] && kill -CONT $pid $(pgrep -P $pid) "
                               "2>/dev/null; runuser -u " +
                               kUser + " -- " + kBin + "/pg_ctl stop -D " + data() +
                               " -m immediate -w >/dev/null 2>&1; rm -rf " + folder_;
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
      ::setsid();  // out of the test's process group, so a signal to the group leaves it to clean up
      const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (nothing >= 0) {
        ::dup2(nothing, 0);
        ::dup2(nothing, 1);
        ::dup2(nothing, 2);
      }
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    watchdog_ = child;
  }

  std::string folder_;
  bool running_ = false;
  pid_t watchdog_ = -1;
  std::vector<pid_t> frozen_;
};

}  // namespace quorvane::testing
