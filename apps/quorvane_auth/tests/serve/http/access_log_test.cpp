/*
 * Checks the exact bytes that the access log and the server's own log write, because a client
 * chooses part of them and must not be able to forge a line or send control codes to a terminal.
 * The access log tests write to a file under the temporary directory and read it back whole; the
 * server log test captures standard error instead. Opening is covered too: the mode of a new file,
 * appending to an old one, and the error for a missing directory.
 */
#include "serve/access_log.hpp"
#include "serve/server_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvane::cli::serve {
namespace {

std::string read_all(const std::filesystem::path& path) {
  // Binary, so that no byte is translated on the way in.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side off each other's file. It is
    // removed first because the log appends, and leftovers would spoil the comparison.
    path_ = std::filesystem::temp_directory_path() / ("serve_access_log_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(AccessLogTest, WritesOneLineWithoutTheQueryAndEscapesWhatTheClientSent) {
  {
    auto log = AccessLog::open(path_.string());
    ASSERT_TRUE(log) << log.error();
    // The last three digits, 042, are the milliseconds in the expected line. Durations are cut,
    // not rounded: 1234 microseconds print as 1.234ms and 999 nanoseconds as 0.000ms.
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'577'353'042));
    (*log)->record(when, "127.0.0.1:40312", "GET", "/auth?aud=orders&token=secret", 401,
                   std::chrono::microseconds(1234), "expired");
    (*log)->record(when, "unix", "G\x1b[2J", "/a\r\nfake line\\\xc3\xa9", 400, std::chrono::nanoseconds(999),
                   "bad_request");
  }
  EXPECT_EQ(read_all(path_),
            "2026-06-16T02:35:53.042Z 127.0.0.1:40312 GET /auth 401 1.234ms expired\n"
            "2026-06-16T02:35:53.042Z unix G\\x1b[2J /a\\x0d\\x0afake line\\\\\\xc3\\xa9 400 0.000ms bad_request\n");
  struct stat status{};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640);
}

TEST_F(AccessLogTest, AppendsToAFileThatExists) {
  {
    std::ofstream(path_) << "before\n";
  }
  auto log = AccessLog::open(path_.string());
  ASSERT_TRUE(log) << log.error();
  (*log)->record(std::chrono::system_clock::time_point{}, "unix", "GET", "/healthz", 200, {}, "ok");
  // Read while the log is still open, so a record has to reach the file without waiting for a
  // close.
  EXPECT_EQ(read_all(path_), "before\n1970-01-01T00:00:00.000Z unix GET /healthz 200 0.000ms ok\n");
}

TEST(AccessLogOpenTest, FailsOnADirectoryThatIsNotThere) {
  const auto log = AccessLog::open("/nonexistent-directory/access.log");
  ASSERT_FALSE(log);
  // rfind from position 0 tests for a prefix. The system's own reason follows it and is left open.
  EXPECT_EQ(log.error().rfind("Cannot open the access log /nonexistent-directory/access.log: ", 0), 0u) << log.error();
}

// The server's own lines escape as the access log does: C1 controls (a
// terminal's CSI is 0x9b) too, which once went out raw.
TEST(ServerLogTest, EscapesEveryByteThatCouldDriveATerminal) {
  ::testing::internal::CaptureStderr();
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
  // "\x9b2" would be read as one character.
  log_line(
      "kept the keys in use, /k\x9b"
      "2J\x1b[31m\r\nfake \\ gave none");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kept the keys in use, /k\\x9b2J\\x1b[31m\\x0d\\x0afake \\\\ gave none\n");
}

}  // namespace
}  // namespace quorvane::cli::serve
