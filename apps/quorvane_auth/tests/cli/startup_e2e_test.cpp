// Start-up under hostile limits: a runtime that cannot start all its workers
// ends the run at once, and no crash leaves the key in a core file. The
// limits bind only users without privileges, so the program runs as one.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end.hpp"
#include "program_runner.hpp"

namespace quorvane::cli::testing {
namespace {

// Every command meets the runtime first.
const std::vector<std::vector<std::string>> kCommands = {
    {}, {"issue", "--json"}, {"verify", "--json"}, {"benchmark", "-i", "1", "-t", "2"}};

class UnprivilegedStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as the unprivileged user nobody";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody to run the program as";
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " is missing";
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;

    // A directory of nobody's own, for a copy of the program that nobody may
    // run and for any core file.
    std::string pattern = ::testing::TempDir() + "quorvane_unprivileged_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    ASSERT_EQ(::chown(directory_.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(directory_.c_str(), 0755), 0);
    std::filesystem::copy_file(program_path(), program());
    std::filesystem::permissions(program(), std::filesystem::perms(0755));
  }

  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  [[nodiscard]] std::string program() const { return directory_ + "/quorvane-auth"; }

  // Runs `program` as nobody from its directory, after the shell commands
  // `limits`.
  [[nodiscard]] Outcome run_as_nobody(const std::string& limits, const std::string& program,
                                      const std::vector<std::string>& args) const {
    return run_program(
        {.args = args,
         .environment = {kTestKeySetting},
         .program = program,
         .launcher = {kSetpriv, "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
                      "--", "/bin/bash", "-c", "cd '" + directory_ + "' && " + limits + " && exec \"$0\" \"$@\""}});
  }

 private:
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string directory_;
};

// The first worker starts, the second may not (RLIMIT_NPROC counts threads):
// a runtime that waited for the first one, never told to stop, hung here.
TEST_F(UnprivilegedStartTest, AWorkerThatCannotStartEndsTheRunAtOnce) {
  if (std::thread::hardware_concurrency() < 2)
    GTEST_SKIP() << "one processor: the runtime starts a single worker, so none can fail after another started";
  for (const auto& args : kCommands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run_as_nobody("ulimit -u 2", program(), args);
    EXPECT_EQ(outcome.signal, SIGABRT) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("fatal error: Failed building the Runtime: ")) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

// A fatal stop aborts; the process holds the key by then, and a core file
// would keep it for anyone who can read the file.
TEST_F(UnprivilegedStartTest, AFatalStopLeavesNoCoreFile) {
  const std::string limits = "ulimit -c unlimited && ulimit -u 1";
  const Outcome control = run_as_nobody(limits, "/bin/bash", {"-c", "kill -ABRT $$"});
  if (!control.core_dumped) GTEST_SKIP() << "this machine writes no core files, so none can be missed";
  for (const auto& args : kCommands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run_as_nobody(limits, program(), args);
    EXPECT_EQ(outcome.signal, SIGABRT) << outcome.err;
    EXPECT_FALSE(outcome.core_dumped);
  }
}

}  // namespace
}  // namespace quorvane::cli::testing
