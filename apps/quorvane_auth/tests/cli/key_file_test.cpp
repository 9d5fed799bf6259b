// Rewriting a key file: the new file's mode, symbolic links, and what a
// failed rewrite leaves behind.
#include "keys/key_file.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

// Each test works in a folder of its own, so names() can be compared with a complete listing and a
// stray temporary file shows up as an extra name.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "quorvane_key_file_XXXXXX";
    // mkdtemp replaces the X characters in the buffer itself, so it needs writable memory, and
    // folder_ can be set only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }

  void TearDown() override {
    // names() returns a finished copy, so nothing is removed while the folder is being read. On
    // POSIX std::remove also takes an empty folder, and removes a link rather than its target.
    for (const std::string& name : names()) std::remove((folder_ + "/" + name).c_str());
    ::rmdir(folder_.c_str());
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  void write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    // The temporary stream closes at the end of this statement, so the content is written before
    // chmod sets the exact mode, whatever the umask.
    std::ofstream(path(name)) << content;
    ::chmod(path(name).c_str(), mode);
  }

  std::string read(const std::string& name) const {
    std::ostringstream text;
    // A file that cannot be opened adds nothing to the text, so a missing file reads as an empty
    // string.
    text << std::ifstream(path(name)).rdbuf();
    return text.str();
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder_.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") found.push_back(name);
      }
      ::closedir(dir);
    }
    // readdir promises no order. Sorting by byte value makes listings comparable: '.' comes before
    // letters, and 'A' before 'a'.
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string folder_;
};

FileChange appending(std::string suffix) {
  // The suffix is captured by copy, so the change stays valid after appending() returns.
  return [suffix](std::string_view current) -> std::expected<SecretText, auth::AuthError> {
    SecretText next(current.size() + suffix.size());
    next.text().append(current).append(suffix);
    return next;
  };
}

TEST_F(KeyFileTest, ReplacesTheContentWithAFileOnlyItsOwnerCanRead) {
  // The old mode is 0644 so that the 0600 expected below cannot simply be the old mode carried
  // over.
  write("keys.json", "old", 0644);
  ASSERT_TRUE(rewrite_file(path("keys.json"), appending("+new")).has_value());
  EXPECT_EQ(read("keys.json"), "old+new");
  struct stat status{};
  ASSERT_EQ(::lstat(path("keys.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"keys.json"});
}

TEST_F(KeyFileTest, RewritesTheTargetOfASymbolicLinkAndKeepsTheLink) {
  write("real.json", "old");
  // The target is relative, so it resolves against the folder of the link and not the working
  // directory of the test.
  ASSERT_EQ(::symlink("real.json", path("link.json").c_str()), 0);
  ASSERT_TRUE(rewrite_file(path("link.json"), appending("+new")).has_value());
  struct stat status{};
  // lstat describes the link itself, where stat would follow it and S_ISLNK could not hold.
  ASSERT_EQ(::lstat(path("link.json").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(read("real.json"), "old+new");
  EXPECT_EQ(names(), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST_F(KeyFileTest, LeavesTheFileAsItWasWhenTheChangeFails) {
  write("keys.json", "old", 0640);
  const FileChange refusing = [](std::string_view) -> std::expected<SecretText, auth::AuthError> {
    return std::unexpected(auth::AuthError(std::string("no")));
  };
  const auto result = rewrite_file(path("keys.json"), refusing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "no");
  EXPECT_EQ(read("keys.json"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"keys.json"});
}

TEST_F(KeyFileTest, RemovesNewContentsThatAStoppedRewriteLeftBehind) {
  write("keys.json", "old");
  // This is the form that gets cleaned up: a dot, the name of the key file, twelve lower-case
  // hexadecimal digits and ".tmp". Each name below breaks one part of it.
  write(".keys.json.0123456789ab.tmp", "abandoned");
  // Not of the same making: other files, other lengths, other letters.
  for (const char* name : {".keys.json.0123456789a.tmp", ".keys.json.0123456789AB.tmp", ".other.json.0123456789ab.tmp",
                           "keys.json.0123456789ab.tmp"})
    write(name, "kept");
  ASSERT_TRUE(rewrite_file(path("keys.json"), appending("+new")).has_value());
  EXPECT_EQ(names(),
            (std::vector<std::string>{".keys.json.0123456789AB.tmp", ".keys.json.0123456789a.tmp",
                                      ".other.json.0123456789ab.tmp", "keys.json", "keys.json.0123456789ab.tmp"}));
}

TEST_F(KeyFileTest, NamesThePathAndTheReasonWhenTheFileCannotBeUsed) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  // The messages hold the path as the caller gave it: for the dangling link that is the link's own
  // path, not "nowhere".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.json", "the key file " + path("missing.json") + " cannot be read: No such file or directory"},
      {"dangling", "the key file " + path("dangling") + " cannot be read: No such file or directory"},
      {"folder", "the key file " + path("folder") + " is not a regular file"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    const auto result = rewrite_file(path(name), appending("x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), message);
  }
}

}  // namespace
}  // namespace quorvane::cli
