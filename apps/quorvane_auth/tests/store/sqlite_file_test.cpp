// The SQLite store's file: made 0600 with its -wal and -shm, refused when
// others can write it or its folder, and clear about files it cannot use.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_harness.hpp"

namespace quorvane::store::testing {
namespace {

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type: 0100600 becomes 0600. A missing file gives 0, which no check for 0600 accepts.
mode_t mode_of(const std::string& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// gtest makes a new fixture for each test, so each has a place of its own and may change modes or
// leave junk there. path() is the file on disk, shown() the form in which messages name it.
class SqliteFileTest : public ::testing::Test {
 protected:
  Place place_{Backend::kSqlite};
  const std::string& path() const { return place_.location().target; }
  const std::string& shown() const { return place_.location().shown; }

  // A write, so that the -wal file holds something.
  static void write_something(Store& store) {
    // A new id on each call, so that the write never collides with a family already in the store.
    const std::string id = new_family_id();
    ASSERT_TRUE(store.start_family(FamilyRecord{id, "", "alice", "", 100, 1000, "r0"}).has_value());
  }
};

TEST_F(SqliteFileTest, MakesTheFileAndItsCompanions0600WhateverTheUmask) {
  // With no umask, the 0600 below can only be the store's own doing. The umask belongs to the
  // whole process, so it is put back before any assertion can leave the test.
  const mode_t previous = ::umask(0);
  auto store = open_or_fail(place_.location());
  ::umask(previous);
  ASSERT_NE(store, nullptr);
  write_something(*store);
  // The store has to be open still: SQLite removes -wal and -shm when the last connection closes.
  // The empty suffix is the database itself.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(path() + suffix), 0600U);
  }
  EXPECT_EQ(place_.sql("PRAGMA journal_mode"), "wal");
}

TEST_F(SqliteFileTest, CompanionsLeftUnder0644Become0600) {
  {
    // The store returned is closed at the end of this statement and takes its companions with it,
    // so the loop below makes them anew, empty.
    ASSERT_NE(open_or_fail(place_.location()), nullptr);
  }
  for (const std::string suffix : {"-wal", "-shm"}) {
    std::ofstream(path() + suffix).flush();
    // Set outright, since the mode a new file gets depends on the umask.
    ASSERT_EQ(::chmod((path() + suffix).c_str(), 0644), 0);
  }
  auto store = open_or_fail(place_.location(), SchemaUse::kCurrent);
  ASSERT_NE(store, nullptr);
  write_something(*store);
  EXPECT_EQ(mode_of(path() + "-wal"), 0600U);
  EXPECT_EQ(mode_of(path() + "-shm"), 0600U);
}

// One file and folder, and how opening them ends. For a row that is taken, kind and message are
// not read.
struct ModeCase {
  const char* name;
  mode_t file;    ///< 0: no file yet
  mode_t folder;
  bool taken;
  StoreError::Kind kind;
  const char* message;  ///< a part of the message
};

// Reading by the group is accepted; a write bit for group or others is not: 0620 has 020 and 0602
// has 002. The sticky bit of 01777 makes no exception. A file its owner cannot write, 0400, is
// another kind of error, kUnavailable.
const std::vector<ModeCase> kModeCases = {
    {"private", 0600, 0700, true, {}, ""},
    {"group_may_read", 0640, 0750, true, {}, ""},
    {"group_writes_file", 0620, 0700, false, StoreError::Kind::kSetting,
     "can be written by its group or others (mode 0620)"},
    {"others_write_file", 0602, 0700, false, StoreError::Kind::kSetting,
     "can be written by its group or others (mode 0602)"},
    {"group_writes_folder", 0600, 0770, false, StoreError::Kind::kSetting,
     "in a folder that its group or others can write"},
    {"others_write_folder", 0600, 0707, false, StoreError::Kind::kSetting,
     "in a folder that its group or others can write"},
    {"sticky_shared_folder", 0600, 01777, false, StoreError::Kind::kSetting,
     "in a folder that its group or others can write"},
    {"others_write_folder_no_file", 0, 0707, false, StoreError::Kind::kSetting,
     "in a folder that its group or others can write"},
    {"read_only", 0400, 0700, false, StoreError::Kind::kUnavailable, "is read-only (mode 0400)"},
};

TEST_F(SqliteFileTest, RefusesFilesAndFoldersOthersCanWrite) {
  for (const ModeCase& mode_case : kModeCases) {
    SCOPED_TRACE(mode_case.name);
    std::filesystem::remove(path());
    ASSERT_EQ(::chmod(place_.folder().c_str(), 0700), 0);
    if (mode_case.file != 0) {
      {
        // Made while the folder is still 0700, and closed again, because the row's own modes may
        // be ones the store refuses.
        ASSERT_NE(open_or_fail(place_.location()), nullptr);
      }
      ASSERT_EQ(::chmod(path().c_str(), mode_case.file), 0);
    }
    ASSERT_EQ(::chmod(place_.folder().c_str(), mode_case.folder), 0);
    for (const SchemaUse use : {SchemaUse::kCurrent, SchemaUse::kMigrate}) {
      // Without a file there is nothing current to open, so that row is tried with kMigrate alone.
      if (mode_case.file == 0 && use == SchemaUse::kCurrent) continue;
      auto opened = Store::open(place_.location(), use);
      if (mode_case.taken) {
        EXPECT_TRUE(opened.has_value()) << opened.error().message;
        continue;
      }
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind, mode_case.kind);
      EXPECT_NE(opened.error().message.find(shown()), std::string::npos) << opened.error().message;
      EXPECT_NE(opened.error().message.find(mode_case.message), std::string::npos) << opened.error().message;
    }
    if (mode_case.file == 0) {
      // The folder has to be refused before the file is made, or a refusal would leave one behind.
      EXPECT_FALSE(std::filesystem::exists(path()));
    }
  }
  ASSERT_EQ(::chmod(place_.folder().c_str(), 0700), 0);
}

TEST_F(SqliteFileTest, RefusesASymbolicLink) {
  const std::string real = place_.folder() + "/real.db";
  {
    const StoreLocation elsewhere{StoreLocation::Kind::kSqlite, real, "sqlite:" + real};
    // The target is a good store in the same private folder, so the link is the only thing left to
    // refuse.
    ASSERT_NE(open_or_fail(elsewhere), nullptr);
  }
  std::filesystem::create_symlink(real, path());
  for (const SchemaUse use : {SchemaUse::kCurrent, SchemaUse::kMigrate}) {
    auto opened = Store::open(place_.location(), use);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, StoreError::Kind::kSetting);
    EXPECT_EQ(opened.error().message, "the store " + shown() + " is a symbolic link");
  }
}

TEST_F(SqliteFileTest, ACorruptFileIsUnavailableByName) {
  {
    std::ofstream junk(path(), std::ios::binary);
    junk << std::string(8192, 'x');
  }
  // Keeps the mode from being the reason: a file left writable by its group would be refused as
  // kSetting before its content counted.
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  for (const SchemaUse use : {SchemaUse::kCurrent, SchemaUse::kMigrate}) {
    auto opened = Store::open(place_.location(), use);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, StoreError::Kind::kUnavailable);
    EXPECT_EQ(opened.error().message, "the store " + shown() + ": file is not a database");
  }
}

// A file that an earlier run made and left empty (a crash at the wrong
// moment) is made into a store.
TEST_F(SqliteFileTest, AnEmptyFileIsMigrated) {
  std::ofstream(path()).flush();
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  // Has to come before the migration, after which the file holds a schema and this opening would
  // succeed.
  EXPECT_FALSE(Store::open(place_.location(), SchemaUse::kCurrent).has_value());
  auto store = open_or_fail(place_.location());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->schema_version().value_or(0), current_schema_version());
}

}  // namespace
}  // namespace quorvane::store::testing
