// keys rotate, run as a program: its output and failures, a rotation killed
// at any moment, and rotations of one file at the same time.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.hpp"
#include "quorvane_auth/jwk.hpp"

extern char** environ;

namespace quorvane::cli::testing {
namespace {

const std::regex kKidLine("[A-Za-z0-9_-]{22,43}\n");

class KeysRotateEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "quorvane_rotate_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_ = folder_ + "/keys.json";
  }

  void TearDown() override {
    // The files of the tests, and what a killed rotation may have left.
    std::vector<std::string> names;
    if (auto* dir = ::opendir(folder_.c_str())) {
      while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
      ::closedir(dir);
    }
    for (const std::string& name : names)
      if (name != "." && name != "..") std::remove((folder_ + "/" + name).c_str());
    ::rmdir(folder_.c_str());
  }

  void write_file(const std::string& content) const { std::ofstream(file_, std::ios::trunc) << content; }

  std::string read_file() const {
    std::ostringstream text;
    text << std::ifstream(file_).rdbuf();
    return text.str();
  }

  std::string generated_key(const std::string& alg = "EdDSA") const {
    const Outcome made = run_program({.args = {"keys", "generate", "--alg", alg}});
    EXPECT_EQ(made.exit_status, 0) << made.err;
    return made.out;
  }

  std::string folder_;
  std::string file_;
};

std::vector<std::string> kids_of(const std::string& json) {
  std::vector<std::string> kids;
  if (const auto keys = auth::read_private_jwks(json, "the key file"))
    for (const auth::Jwk& key : *keys) kids.push_back(key.kid);
  return kids;
}

// Starts the program with its output to `output` (or nowhere), without
// waiting for it.
pid_t start(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  std::vector<std::string> words{program_path()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(started, 0);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST_F(KeysRotateEndToEndTest, PrintsTheNewKidAndLeavesAFileOnlyItsOwnerReads) {
  write_file(generated_key());
  ::chmod(file_.c_str(), 0644);
  const std::vector<std::string> before = kids_of(read_file());
  const Outcome rotated = run_program({.args = {"keys", "rotate", "--file", file_}});
  EXPECT_EQ(rotated.exit_status, 0);
  EXPECT_EQ(rotated.err, "");
  EXPECT_TRUE(std::regex_match(rotated.out, kKidLine)) << rotated.out;
  EXPECT_EQ(kids_of(read_file()), (std::vector<std::string>{before[0], rotated.out.substr(0, rotated.out.size() - 1)}));
  struct stat status{};
  ASSERT_EQ(::stat(file_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The published set holds the next key before it signs.
  const Outcome published =
      run_program({.args = {"keys", "public"}, .environment = {"QUORVANE_SIGNING_KEY_FILE=" + file_}});
  EXPECT_EQ(published.exit_status, 0) << published.err;
  for (const std::string& kid : kids_of(read_file())) EXPECT_NE(published.out.find(kid), std::string::npos) << kid;
}

// A service reads its key through its group (0640 root:quorvane-auth): a
// rotation keeps the file's owner, group and mode, so that it never locks
// the service out. A mode that lets others at the key is narrowed, as above.
TEST_F(KeysRotateEndToEndTest, KeepsTheOwnerGroupAndModeOfTheFileItReplaces) {
  // As root, a file of another user and group; otherwise the test's own.
  const bool root = ::geteuid() == 0;
  const uid_t uid = root ? 65534 : ::geteuid();
  const gid_t gid = root ? 65534 : ::getegid();
  const std::vector<std::pair<mode_t, mode_t>> modes = {
      {0640, 0640}, {0440, 0440}, {0660, 0660}, {0600, 0600}, {0750, 0750}, {0604, 0600}, {0642, 0600},
  };
  for (const auto& [before, after] : modes) {
    SCOPED_TRACE(::testing::Message() << std::oct << before);
    std::remove(file_.c_str());
    write_file(generated_key());
    ASSERT_EQ(::chown(file_.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(file_.c_str(), before), 0);
    const Outcome rotated = run_program({.args = {"keys", "rotate", "--file", file_}});
    EXPECT_EQ(rotated.exit_status, 0);
    EXPECT_EQ(rotated.err, "");
    struct stat status{};
    ASSERT_EQ(::stat(file_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, uid);
    EXPECT_EQ(status.st_gid, gid);
    EXPECT_EQ(status.st_mode & 07777, after);
    EXPECT_EQ(kids_of(read_file()).size(), 2u);
  }
}

// Only root gives a file to another user. Anyone else's rotation keeps the
// group when it is one of theirs, or takes the group's access away with the
// group, and says whose the file is now.
TEST_F(KeysRotateEndToEndTest, ARotationByAnotherUserSaysWhoseTheKeyIsNow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to rotate another user's key as nobody";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  const auto owner = [](uid_t user, gid_t group) {
    return std::string(::getpwuid(user)->pw_name) + ":" + ::getgrgid(group)->gr_name;
  };
  // nobody writes the new file beside the old one.
  ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNogroup), 0);
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t after;
  };
  // Root's key that nobody reads through its group, which stays; nobody's
  // own key of root's group, which nobody cannot give it.
  for (const Case& c : {Case{0, kNogroup, 0640}, Case{kNobody, 0, 0600}}) {
    SCOPED_TRACE(owner(c.uid, c.gid));
    std::remove(file_.c_str());
    write_file(generated_key());
    ASSERT_EQ(::chown(file_.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    const Outcome rotated =
        run_program({.args = {"keys", "rotate", "--file", file_},
                     .launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
    EXPECT_EQ(rotated.exit_status, 0);
    EXPECT_EQ(rotated.err, "Warning: the key file " + file_ + " now belongs to " + owner(kNobody, kNogroup) +
                               ", not to " + owner(c.uid, c.gid) +
                               " as before (only root can give a file to another user); chown it back, or rotate "
                               "it as root\n");
    struct stat status{};
    ASSERT_EQ(::stat(file_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);
    EXPECT_EQ(status.st_gid, kNogroup);
    EXPECT_EQ(status.st_mode & 07777, c.after);
    EXPECT_EQ(kids_of(read_file()).size(), 2u);
  }
}

TEST_F(KeysRotateEndToEndTest, RefusesWhatItCannotRotateAndLeavesTheFileAsItWas) {
  const std::string legacy = "5f3c9a0e1d2b4c6a8e7f9012a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6\n";
  struct Case {
    std::string content;
    std::vector<std::string> options;
    int status;
    std::string error;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {legacy, {}, 1, "Error: the key file " + file_ + " holds no JWK or JWK Set; only those can be rotated"},
      {"{\"keys\":[]}", {}, 1, "Error: the key file " + file_ + " holds a key set with no keys"},
      {R"({"kty":"oct","k":")" + std::string(43, 'A') + "\"}",
       {},
       1,
       "Error: the key file " + file_ +
           " holds a key that has a \"k\" of zero bytes only, a placeholder rather than a key\n"},
      {legacy,
       {"--alg", "legacy"},
       2,
       "error: invalid value 'legacy' for '--alg <ALG>': expected EdDSA, HS256, ES256 or RS256"},
      {legacy, {"--keep", "-1"}, 2, "error: invalid value '-1' for '--keep <N>'"},
      {legacy, {"--keep", "101"}, 2, "error: invalid value '101' for '--keep <N>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + ::testing::PrintToString(c.options));
    write_file(c.content);
    std::vector<std::string> args{"keys", "rotate", "--file", file_};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome outcome = run_program({.args = args});
    EXPECT_EQ(outcome.exit_status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with(c.error)) << outcome.err;
    EXPECT_EQ(read_file(), c.content);
  }
  const Outcome missing = run_program({.args = {"keys", "rotate", "--file", folder_ + "/none.json"}});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, "Error: the key file " + folder_ + "/none.json cannot be read: No such file or directory\n");
  const Outcome no_file = run_program({.args = {"keys", "rotate"}});
  EXPECT_EQ(no_file.exit_status, 2);
}

// A rotation killed at any moment leaves the set it found or the one it
// made, never anything between: the delays before the kill spread over the
// whole run of the program, from before it reads the file to after it ends.
TEST_F(KeysRotateEndToEndTest, AKilledRotationLeavesTheOldSetOrTheNewOne) {
  write_file(generated_key());
  // How long a whole rotation takes here and now, so that the kills can
  // land anywhere in it; nothing is asserted about the time.
  long longest_ns = 0;
  for (int i = 0; i < 3; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    wait_for(start({"keys", "rotate", "--file", file_, "--keep", "100"}));
    longest_ns = std::max<long>(
        longest_ns, static_cast<long>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - begin).count()));
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay_ns(0, std::min<long>(longest_ns * 5 / 4, 999'999'999));
  std::vector<std::string> kids = kids_of(read_file());
  int rotated = 0;
  for (int i = 0; i < 100; ++i) {
    const pid_t pid = start({"keys", "rotate", "--file", file_, "--keep", "100"});
    const timespec delay{0, delay_ns(random)};
    ::nanosleep(&delay, nullptr);
    ::kill(pid, SIGKILL);
    wait_for(pid);

    const std::string content = read_file();
    const std::vector<std::string> now = kids_of(content);
    ASSERT_FALSE(now.empty()) << "not a valid key set after kill " << i << ":\n" << content;
    if (now == kids) continue;
    // The one rotation of the old set: its second key first, a new one, then
    // its first, then the rest.
    ASSERT_EQ(now.size(), kids.size() + 1) << content;
    if (kids.size() == 1) {
      EXPECT_EQ(now[0], kids[0]);
    } else {
      EXPECT_EQ(now[0], kids[1]);
      EXPECT_EQ(now[2], kids[0]);
      EXPECT_TRUE(std::equal(kids.begin() + 2, kids.end(), now.begin() + 3));
    }
    kids = now;
    ++rotated;
  }
  RecordProperty("completed_rotations", rotated);
}

// Rotations of one file at the same time each find the set the one before
// made: none of the new keys is lost.
TEST_F(KeysRotateEndToEndTest, RotationsAtTheSameTimeLoseNoKey) {
  write_file(generated_key());
  constexpr int kRotations = 8;
  std::vector<pid_t> running;
  for (int i = 0; i < kRotations; ++i)
    running.push_back(
        start({"keys", "rotate", "--file", file_, "--keep", "100"}, folder_ + "/kid" + std::to_string(i)));
  for (const pid_t pid : running) {
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> kids = kids_of(read_file());
  EXPECT_EQ(kids.size(), std::size_t{kRotations + 1});
  for (int i = 0; i < kRotations; ++i) {
    std::ostringstream printed;
    printed << std::ifstream(folder_ + "/kid" + std::to_string(i)).rdbuf();
    const std::string kid = printed.str().substr(0, printed.str().find('\n'));
    EXPECT_NE(std::find(kids.begin(), kids.end(), kid), kids.end()) << kid;
  }
}

// A rotation never waits for ever: not in open(2) for the writer of a FIFO,
// and not for the lock of another process, which it waits for 10 seconds at
// most (held here by the test's own process while the program runs).
TEST_F(KeysRotateEndToEndTest, NeitherAFifoNorAnotherProcesssLockKeepsARotationWaiting) {
  const std::string fifo = folder_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Outcome from_fifo = run_program({.args = {"keys", "rotate", "--file", fifo}});
  EXPECT_EQ(from_fifo.exit_status, 1);
  EXPECT_EQ(from_fifo.err, "Error: the key file " + fifo + " is not a regular file\n");

  const std::string key = generated_key();
  write_file(key);
  const int held = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const Outcome locked = run_program({.args = {"keys", "rotate", "--file", file_}});
  ::close(held);
  EXPECT_EQ(locked.exit_status, 1);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err, "Error: the key file " + file_ + " is locked by another process\n");
  EXPECT_EQ(read_file(), key);
}

// One limit for every reader of a key set: a file of 1 MiB is read as the
// key setting, by --jwks and by a rotation alike, and one of a byte more by
// none of them. Trailing white space, valid JSON, fills each file.
TEST_F(KeysRotateEndToEndTest, EveryReaderOfAKeySetFileTakesTheSameLimit) {
  const std::string key = generated_key();
  const std::string setting = "QUORVANE_SIGNING_KEY=" + key;
  const Outcome published = run_program({.args = {"keys", "public"}, .environment = {setting}});
  const Outcome issued = run_program({.args = {"issue", "--json", "-u", "ada"}, .environment = {setting}});
  const std::string token = issued.out.substr(17, issued.out.find('"', 17) - 17);  // {"access_token":"...
  const auto padded = [](std::string json, std::size_t size) {
    json.resize(size, ' ');
    return json;
  };
  const std::string limit = std::to_string(auth::kLargestKeySetSize);
  for (const std::size_t size : {auth::kLargestKeySetSize, auth::kLargestKeySetSize + 1}) {
    const bool over = size > auth::kLargestKeySetSize;
    SCOPED_TRACE(size);
    write_file(padded(key, size));
    ::chmod(file_.c_str(), 0600);
    const Outcome from_setting =
        run_program({.args = {"keys", "public"}, .environment = {"QUORVANE_SIGNING_KEY_FILE=" + file_}});
    EXPECT_EQ(from_setting.exit_status, over ? 1 : 0);
    EXPECT_EQ(from_setting.err, over ? "Error: QUORVANE_SIGNING_KEY_FILE names a file of more than " + limit +
                                           " bytes, too long to hold a key set\n"
                                     : "");

    write_file(padded(published.out, size));
    const Outcome verified = run_program({.args = {"verify", "--json", "--jwks", file_, token}});
    EXPECT_EQ(verified.exit_status, over ? 1 : 0);
    EXPECT_EQ(verified.err,
              over ? "Error: --jwks names a file that cannot be read (" + file_ + "): longer than " + limit + " bytes\n"
                   : "");

    write_file(padded(key, size));
    const Outcome rotated = run_program({.args = {"keys", "rotate", "--file", file_}});
    EXPECT_EQ(rotated.exit_status, over ? 1 : 0);
    EXPECT_EQ(
        rotated.err,
        over ? "Error: the key file " + file_ + " holds more than " + limit + " bytes, too many for a key set\n" : "");
  }
}

// A rotation writes no set that the key setting could not read: it stops,
// names the limit and the way out, and leaves the file as it was.
TEST_F(KeysRotateEndToEndTest, ARotationThatWouldPassTheLimitLeavesTheFileAsItWas) {
  std::string key = generated_key();
  key.resize(key.rfind('}'));
  // A member of the key's own that leaves too little room for a second key.
  key += R"(,"note":")" + std::string(auth::kLargestKeySetSize - key.size() - 32, 'n') + "\"}\n";
  write_file(key);
  const Outcome rotated = run_program({.args = {"keys", "rotate", "--file", file_}});
  EXPECT_EQ(rotated.exit_status, 1);
  EXPECT_EQ(rotated.out, "");
  EXPECT_EQ(rotated.err, "Error: the key file " + file_ + " would hold more than " +
                             std::to_string(auth::kLargestKeySetSize) +
                             " bytes after this rotation, the most a key set may hold: keep fewer retired keys with "
                             "--keep\n");
  EXPECT_EQ(read_file(), key);
}

}  // namespace
}  // namespace quorvane::cli::testing
