/*
 * Tests for the path, directory and uid helpers of the wiring layer, run against real files rather
 * than mocks. Nearly all the file-system cases build their input under a temporary directory,
 * which is passed in place of the default root, so the fixed system paths are not touched. The
 * running-codes cases share a fixture whose outside tree serves as a witness: it must survive
 * whatever is linked to it. Several of them give directories to uid 1500, so the process needs the
 * privilege to chown, normally root. The uid cases go from a status file, through its parsing, to
 * a lookup in the user database.
 */
#include "internal/wiring/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vx::testing::LogCapture;
using vx::testing::ReadFile;
using vx::testing::TempDir;
using vx::testing::WriteFile;

TEST(ModulePathsTest, RulesAndCachePathsLiveUnderVarDir) {
  EXPECT_EQ(GetRulesPath(), "/var/lib/vantrixo/ProcessAnalysis/rules.json");
  TempDir tmp;
  // Asking for the rules path only builds a string; the check that nothing exists afterwards pins
  // that down. GetFileSystemDB below differs, as it creates the directories on the way.
  EXPECT_EQ(GetRulesPath(tmp.path()), (tmp / "ProcessAnalysis/rules.json").string());
  EXPECT_FALSE(fs::exists(tmp / "ProcessAnalysis"));

  auto db = GetFileSystemDB(tmp.path());
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(*db, (tmp / "ProcessAnalysis/cache/filesystem.db").string());
  EXPECT_TRUE(fs::is_directory(tmp / "ProcessAnalysis/cache"));
  // Only the directory is prepared; the database file itself is left for whoever opens it.
  EXPECT_FALSE(fs::exists(*db));
  // The cache directory is closed to others, the module's directory is not;
  // one that an older release left open is closed too.
  EXPECT_EQ(fs::status(tmp / "ProcessAnalysis/cache").permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_NE(fs::status(tmp / "ProcessAnalysis").permissions() & fs::perms::others_read, fs::perms::none);
  // Reopens the existing directory to 0755, so the second call has to correct the mode and not
  // just find the directory there. The result is 0750: group access stays, others lose theirs.
  fs::permissions(tmp / "ProcessAnalysis/cache", fs::perms(0755));
  ASSERT_TRUE(GetFileSystemDB(tmp.path()));
  EXPECT_EQ(fs::status(tmp / "ProcessAnalysis/cache").permissions(), fs::perms(0750));

  // A regular file as the var directory means no subdirectory can be made below it, and the
  // failure must come back as an error value.
  WriteFile(tmp / "plainfile", "x");
  auto bad = GetFileSystemDB(tmp / "plainfile");
  EXPECT_FALSE(bad);
}

class RunningCodesDirTest : public ::testing::Test {
 protected:
  // Must stay declared before the two paths below, since members are initialized in declaration
  // order and both are built from it.
  TempDir tmp_;
  fs::path dir_ = tmp_ / "vx_running_codes";
  fs::path outside_ = tmp_ / "outside";

  void SetUp() override {
    fs::create_directories(outside_ / "sub");
    WriteFile(outside_ / "keep.txt", "keep");
    WriteFile(outside_ / "sub/keep2.txt", "keep2");
  }
};

TEST_F(RunningCodesDirTest, EmptiesTreeWithoutFollowingLinks) {
  fs::create_directories(dir_ / "a/b");
  WriteFile(dir_ / "code1.php", "<?php 1;");
  WriteFile(dir_ / "a/b/code2.php", "<?php 2;");
  // Covers a link to a file, to a directory, one nested deeper and one with no target. Emptying
  // must remove the links themselves; following one would destroy the files in the outside tree.
  fs::create_symlink(outside_ / "keep.txt", dir_ / "file_link");
  fs::create_symlink(outside_, dir_ / "dir_link");
  fs::create_symlink(outside_, dir_ / "a/nested_dir_link");
  fs::create_symlink(tmp_ / "nowhere", dir_ / "dangling");

  const auto got = GetRunningCodesDir(dir_);
  EXPECT_EQ(got.path, dir_.string());
  EXPECT_FALSE(got.error) << got.error->message();
  // Uses symlink_status so that a link at this name would not pass for a directory. It is fatal
  // because is_empty throws if the path is missing.
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(dir_)));
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(ReadFile(outside_ / "keep.txt"), "keep");
  EXPECT_EQ(ReadFile(outside_ / "sub/keep2.txt"), "keep2");
}

TEST_F(RunningCodesDirTest, CreatesMissingDirectory) {
  // The parent "x" is missing too, so the whole chain has to be created.
  const fs::path deep = tmp_ / "x/vx_running_codes";
  const auto got = GetRunningCodesDir(deep);
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(fs::is_directory(deep));
}

// The one entry beside `dir` that was moved aside to "<dir>.<random>".
fs::path MovedAside(const fs::path& dir) {
  // The trailing dot in the prefix keeps `dir` itself out of the matches. The count is checked
  // with EXPECT because ASSERT cannot be used in a function that returns a value; with no match
  // the caller gets an empty path.
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir.parent_path())) {
    if (e.path().filename().string().starts_with(dir.filename().string() + ".")) found.push_back(e.path());
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? fs::path() : found[0];
}

// Whatever stands at the name and is not the daemon's own closed directory
// (a link, a file, another user's directory, one others may write to) is
// moved aside whole and unchanged, and the daemon's own directory is made.
TEST_F(RunningCodesDirTest, WhatStandsAtTheNameIsMovedAsideUnchanged) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<void(const fs::path& aside)> unchanged;
  };
  const std::vector<Case> cases = {
      {"a link to a directory", [&] { fs::create_symlink(outside_, dir_); },
       [&](const fs::path& aside) { EXPECT_EQ(fs::read_symlink(aside), outside_); }},
      {"a file", [&] { WriteFile(dir_, "not a dir"); },
       [&](const fs::path& aside) { EXPECT_EQ(ReadFile(aside), "not a dir"); }},
      {"another user's directory",
       [&] {
         fs::create_directories(dir_);
         WriteFile(dir_ / "planted.php", "<?php 1;");
         ASSERT_EQ(::chown(dir_.c_str(), 1500, 1500), 0);
         ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
       },
       [&](const fs::path& aside) {
         EXPECT_EQ(ReadFile(aside / "planted.php"), "<?php 1;");
         struct stat st{};
         ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 1500u);
         // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a
         // change to any of those would show as well.
         EXPECT_EQ(st.st_mode & 07777, 0777u);
       }},
      {"root's directory others may write to",
       [&] {
         fs::create_directories(dir_);
         fs::create_symlink(outside_, dir_ / "planted-link");
         // Here the owner is right and only the mode, sticky but writable by all, is wrong.
         // Ownership alone is therefore not enough for a directory to be kept.
         ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
       },
       [&](const fs::path& aside) { EXPECT_EQ(fs::read_symlink(aside / "planted-link"), outside_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    LogCapture log;
    const auto got = GetRunningCodesDir(dir_);
    EXPECT_EQ(got.path, dir_.string());
    EXPECT_FALSE(got.error) << got.error->message();
    EXPECT_TRUE(got.usable);
    EXPECT_TRUE(IsPrivateDirectory(dir_));
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_EQ(fs::symlink_status(dir_).permissions(), fs::perms::owner_all);
    const fs::path aside = MovedAside(dir_);
    c.unchanged(aside);
    EXPECT_TRUE(log.Contains("moved aside unchanged to " + aside.string())) << c.what;
    EXPECT_EQ(ReadFile(outside_ / "keep.txt"), "keep");
    EXPECT_EQ(ReadFile(outside_ / "sub/keep2.txt"), "keep2");
    // Both names must be free before the next case: planting a link fails if the name is taken,
    // and MovedAside expects exactly one match. For the link case remove_all deletes the link, not
    // the tree it points to.
    fs::remove_all(aside);
    fs::remove_all(dir_);
  }
}

TEST_F(RunningCodesDirTest, TheDaemonsOwnDirectoryIsClosedAndKept) {
  // One the daemon makes is closed to others whatever the umask.
  const mode_t old = ::umask(0);
  const auto made = GetRunningCodesDir(dir_);
  ::umask(old);
  EXPECT_TRUE(made.usable);
  EXPECT_TRUE(IsPrivateDirectory(dir_));
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  struct stat first{};
  ASSERT_EQ(::lstat(dir_.c_str(), &first), 0);
  // One of its own that an older release left readable is closed, not moved.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_TRUE(EnsurePrivateDirectory(dir_.string()));
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  struct stat again{};
  ASSERT_EQ(::lstat(dir_.c_str(), &again), 0);
  // The same inode shows that the directory was tightened in place, not replaced by a new one.
  EXPECT_EQ(again.st_ino, first.st_ino);
  // Gone (a clean-up of /tmp) and taken by a user before the next use: taken back.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  ASSERT_EQ(::chown(dir_.c_str(), 1500, 1500), 0);
  EXPECT_TRUE(EnsurePrivateDirectory(dir_.string()));
  EXPECT_TRUE(IsPrivateDirectory(dir_));
  EXPECT_FALSE(MovedAside(dir_).empty());
}

TEST_F(RunningCodesDirTest, AParentThatIsAFileIsReported) {
  WriteFile(tmp_ / "file", "x");
  // A path component that is a regular file cannot be moved aside like an entry at the name
  // itself, so the call reports an error, marks the result unusable and leaves the file intact.
  const auto got = GetRunningCodesDir((tmp_ / "file/vx_running_codes").string());
  EXPECT_TRUE(got.error);
  EXPECT_FALSE(got.usable);
  EXPECT_EQ(ReadFile(tmp_ / "file"), "x");
}

TEST(FindUidFromPidTest, ReadsRealUidFromFakeProcRoot) {
  TempDir proc;
  fs::create_directories(proc / "4242");
  WriteFile(proc / "4242/status",
            "Name:\tphp\nUmask:\t0022\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n");
  auto uid = FindUidFromPid(4242, proc.path());
  ASSERT_TRUE(uid) << uid.error().message();
  // All four ids are 1000 here, so this does not show which one is taken; the "33 1 1 1" input of
  // the parser test does.
  EXPECT_EQ(*uid, 1000);

  auto gone = FindUidFromPid(99999, proc.path());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.value_or(-1), -1);
  EXPECT_THAT(gone.error().message(), HasSubstr((proc / "99999/status").string()));
}

TEST(FindUidFromPidTest, OwnProcessUnderRealProc) {
  auto uid = FindUidFromPid(::getpid());
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, static_cast<int64_t>(::getuid()));
}

TEST(ParseUidFromStatusTest, FirstUidLineWithTwoFields) {
  // A line counts only if it has a value after the "Uid:" field. In the second input the bare
  // "Uid:" and the one-field "Uid:7" are passed over, 33 is taken and the later 44 is ignored. The
  // third input ends without a newline.
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"Uid:\t0\t0\t0\t0\n", 0},
      {"Uid:\n Uid:7\nUid:  33 1 1 1\nUid: 44\n", 33},
      {"Name:\tx\nUid:\t65534", 65534},
  };
  for (const auto& [text, want] : good) {
    auto r = ParseUidFromStatus(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
  }

  auto none = ParseUidFromStatus("Name:\tphp\nGid:\t1\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "UID not found");

  for (const char* bad : {"Uid:\tabc\t1\n", "Uid:\t12x\n", "Uid:\t\n Uid:\t-\n Uid: 1.5\n"}) {
    auto r = ParseUidFromStatus(bad);
    EXPECT_FALSE(r) << bad;
  }
  // The empty first line is skipped and the search goes on, but a value that is present and
  // malformed ends in a parse error that quotes it, not in "UID not found".
  EXPECT_EQ(ParseUidFromStatus("Uid:\t\nUid:\t1.5\n").error().message(), "parsing uid \"1.5\": invalid syntax");
}

TEST(GetUsernameFromUidTest, LooksUpUserDatabase) {
  EXPECT_EQ(GetUsernameFromUid(0).value(), "root");
  // Starts at a high number and steps up until the user database has no entry, so the test does
  // not depend on the accounts of the host.
  uint32_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  EXPECT_FALSE(GetUsernameFromUid(uid));
}

}  // namespace
}  // namespace vx
