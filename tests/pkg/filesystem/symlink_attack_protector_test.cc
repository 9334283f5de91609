/*
 * Checks file operations that refuse to pass through symbolic links, along with the lexical path
 * helpers. The fixture builds a real tree and a look-alike tree elsewhere whose files say
 * "outside", so following a link shows up as wrong content and not merely as an error. Links are
 * planted at each directory level, at the final name, and by a second thread while operations are
 * running. Refusals must name the offending path, leave the outside tree untouched and, where
 * checked, leave the working directory as it was.
 */
#include "pkg/filesystem/symlink_attack_protector.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/filesystem/path.h"
#include "support/test_util.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using vx::testing::ReadFile;
using vx::testing::TempDir;
using vx::testing::WriteFile;

// These helpers work on the text of the path alone; none of the paths needs to exist.
TEST(PathTest, LexicalHelpers) {
  struct Case {
    std::string in, clean, dir, base;
  };
  for (const auto& c : std::vector<Case>{{"", ".", ".", "."},
                                         {"/", "/", "/", "/"},
                                         {"/a/b/c", "/a/b/c", "/a/b", "c"},
                                         {"a//b/./c/", "a/b/c", "a/b/c", "c"},
                                         {"/a/../../b", "/b", "/a/..", "b"},
                                         {"../x/..", "..", "../x", ".."},
                                         {"run.php", "run.php", ".", "run.php"}}) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    // The expected directory is cleaned before comparing, so the table can show the raw prefix:
    // for "/a/../../b" that is "/a/..", which cleans to "/".
    EXPECT_EQ(DirName(c.in), CleanPath(c.dir)) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  // An absolute second part does not replace the first; it is appended below it. Empty parts add
  // no separator.
  EXPECT_EQ(JoinPath("/home/u", "/tmp/x.php"), "/home/u/tmp/x.php");
  EXPECT_EQ(JoinPath("/home/u", ""), "/home/u");
  EXPECT_EQ(JoinPath("", ""), "");
}

// Runs a body in another working directory and comes back.
class CwdGuard {
 public:
  // The old directory is saved in the initializer list, before the body changes it.
  explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// root_ and elsewhere_ are initialized from tmp_, so tmp_ must stay declared ahead of them.
class SymlinkAttackProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "a/b/c");
    // The same b/c/f.txt exists below both trees, so a path that went through a planted link would
    // find a file to open.
    fs::create_directories(elsewhere_ / "b/c");
    WriteFile(root_ / "a/b/c/f.txt", "inside");
    WriteFile(elsewhere_ / "b/c/f.txt", "outside");
    WriteFile(elsewhere_ / "f.txt", "outside");
  }

  TempDir tmp_;
  // Canonical, so the walk does not meet a link in the temporary directory itself.
  fs::path root_ = fs::canonical(tmp_.path()) / "root";
  fs::path elsewhere_ = fs::canonical(tmp_.path()) / "elsewhere";
  SymlinkAttackProtector sap_;
};

TEST_F(SymlinkAttackProtectorTest, NormalPathsWork) {
  const std::string f = root_ / "a/b/c/f.txt";
  EXPECT_EQ(sap_.FileGetContents(f).value(), "inside");

  auto st = sap_.Stat(f);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_size, 6);

  auto fd = sap_.GetSafeDescriptor(root_ / "a/new.txt", 0640);
  ASSERT_TRUE(fd) << fd.error();
  struct stat fst{};
  ASSERT_EQ(::fstat(fd->get(), &fst), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back. The file's mode
  // is the requested one less the mask: 0640 under 077 would be 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fst.st_mode & 0777, 0640 & ~mask);

  const std::string put = root_ / "a/put.txt";
  WriteFile(put, "ab");
  // "FILE_APPEND" adds to the existing "ab", while "w" discards the old content first. Both return
  // the number of bytes written by this call, hence 2 and not 4.
  ASSERT_EQ(sap_.FilePutContents(put, "cd", "FILE_APPEND").value(), 2u);
  EXPECT_EQ(ReadFile(put), "abcd");
  ASSERT_EQ(sap_.FilePutContents(put, "cd", "w").value(), 2u);
  EXPECT_EQ(ReadFile(put), "cd");

  EXPECT_TRUE(sap_.QuickCheckPath(f));
  EXPECT_TRUE(sap_.Exists(f));
  EXPECT_FALSE(sap_.IsLink(f));
  // This checks only that a result came back instead of an error. For a link the same call returns
  // an error, as LinkAtFinalName shows.
  EXPECT_TRUE(sap_.HardenedIsLink(f));
  EXPECT_TRUE(sap_.RestoreOriginalCwd());
  EXPECT_EQ(fs::current_path(), sap_.createCwd());
}

// Reading a missing file succeeds with empty text and leaves a new file behind, with no permission
// bits set. Callers can't use an error to detect absence.
TEST_F(SymlinkAttackProtectorTest, MissingFileIsCreatedEmptyWithoutPermissions) {
  const fs::path f = root_ / "a/missing.txt";
  auto got = sap_.FileGetContents(f);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "");
  ASSERT_TRUE(fs::exists(f));
  EXPECT_EQ(fs::status(f).permissions(), fs::perms::none);
}

TEST_F(SymlinkAttackProtectorTest, LinkAtEachDirectoryComponentIsRefused) {
  const fs::path before = fs::current_path();
  // Replace a, a/b, a/b/c in turn by a link to a look-alike tree elsewhere.
  for (const std::string component : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(component);
    const fs::path real = root_ / component;
    const fs::path moved = root_ / (component + ".real");
    fs::rename(real, moved);
    // The target is chosen so that the full path still resolves: whichever level is replaced,
    // root/a/b/c/f.txt would lead to elsewhere/b/c/f.txt.
    const fs::path target = component == "a" ? elsewhere_ : component == "a/b" ? elsewhere_ / "b" : elsewhere_ / "b/c";
    fs::create_directory_symlink(target, real);
    const std::string f = root_ / "a/b/c/f.txt";
    const std::string expected = real.string();

    // An ASSERT inside the lambda leaves only the lambda, so the remaining operations are still
    // tried after one fails.
    auto expectRefused = [&](const Error& e) {
      auto link = AsSymlinkDetected(e);
      ASSERT_TRUE(link.has_value()) << e.message();
      EXPECT_EQ(link->Path, expected);
      EXPECT_EQ(e.message(), "Symlink detected at path [" + expected + "]");
    };
    expectRefused(sap_.FileGetContents(f).error());
    expectRefused(sap_.FilePutContents(f, "x", "").error());
    expectRefused(sap_.Stat(f).error());
    expectRefused(sap_.GetSafeDescriptor(f, 0644).error());
    expectRefused(sap_.Copy(f, root_ / "copy.txt").error());
    expectRefused(sap_.unlink(f).error());
    expectRefused(sap_.Rename(f, "renamed.txt").error());
    expectRefused(sap_.navigateSafeToDir(DirName(f)).error());
    EXPECT_FALSE(sap_.QuickCheckPath(f));

    // With writing, deleting and renaming all attempted above, intact outside files show that none
    // of them acted before the refusal.
    EXPECT_EQ(ReadFile(elsewhere_ / "b/c/f.txt"), "outside");
    EXPECT_EQ(ReadFile(elsewhere_ / "f.txt"), "outside");
    EXPECT_FALSE(fs::exists(root_ / "copy.txt"));
    // A walk that is broken off must also leave the process in the directory where it started.
    EXPECT_EQ(fs::current_path(), before);

    // fs::remove deletes the link and not the tree behind it; the real directory then returns to
    // its name for the next round.
    fs::remove(real);
    fs::rename(moved, real);
  }
}

TEST_F(SymlinkAttackProtectorTest, LinkAtFinalName) {
  const fs::path link = root_ / "a/link.txt";
  fs::create_symlink(elsewhere_ / "f.txt", link);

  auto fd = sap_.GetSafeDescriptor(link, 0644);
  ASSERT_FALSE(fd);
  EXPECT_EQ(AsSymlinkDetected(fd.error())->Path, link.string());
  EXPECT_FALSE(sap_.FilePutContents(link, "pwned", "FILE_APPEND"));
  EXPECT_EQ(ReadFile(elsewhere_ / "f.txt"), "outside");
  EXPECT_FALSE(sap_.Copy(link, "copy.txt"));  // the source is never read through the link
  EXPECT_FALSE(fs::exists(root_ / "a/copy.txt"));

  auto st = sap_.Stat(link);
  ASSERT_TRUE(st);
  // Stat describes the link itself and not its target, so a link as the last component is
  // reported, where a link in a directory component is refused.
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_TRUE(sap_.IsLink(link));
  auto hardened = sap_.HardenedIsLink(link);
  ASSERT_FALSE(hardened);
  EXPECT_EQ(AsSymlinkDetected(hardened.error())->Path, link.string());
  EXPECT_FALSE(sap_.QuickCheckPath(link));

  // unlink removes the link itself, never its target.
  ASSERT_TRUE(sap_.unlink(link));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(elsewhere_ / "f.txt"));

  // A copy destination that is a link is not written through.
  fs::create_symlink(elsewhere_ / "f.txt", root_ / "a/dest.txt");
  EXPECT_FALSE(sap_.Copy(root_ / "a/b/c/f.txt", root_ / "a/dest.txt"));
  EXPECT_EQ(ReadFile(elsewhere_ / "f.txt"), "outside");
}

// Another thread swaps a/b between the real directory and a link to a
// look-alike tree, thousands of times, while files below it are read and
// written: every operation either works inside the root or is refused, and
// nothing outside is ever read or written.
TEST_F(SymlinkAttackProtectorTest, LinkSwappedInBetweenWalkStepsIsNeverFollowed) {
  // Both names must lie on one filesystem for the exchange. RENAME_EXCHANGE swaps them atomically,
  // so a/b is at every moment either the directory or the link and is never missing.
  const fs::path b = root_ / "a/b", spare = root_ / "a/b.swap";
  fs::create_directory_symlink(elsewhere_ / "b", spare);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, b.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  const std::string f = b / "c/f.txt", w = b / "c/w.txt";
  int read = 0, refused = 0;
  std::vector<std::string> wrong;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Runs at least 2000 rounds and goes on until 20 reads and 20 refusals have been seen, so that
  // both outcomes are really met. The deadline keeps an unlucky schedule from running forever.
  for (int i = 0; (i < 2000 || read < 20 || refused < 20) && std::chrono::steady_clock::now() < deadline; ++i) {
    // The only acceptable error is a link detected exactly at a/b. Any other, such as a missing
    // directory, would mean the walk saw a state that did not exist.
    auto outcome = [&](const Error& e) {
      auto link = AsSymlinkDetected(e);
      if (link && link->Path == b.string()) {
        ++refused;
      } else {
        wrong.push_back(e.message());
      }
    };
    if (auto got = sap_.FileGetContents(f)) {
      ++read;
      if (*got != "inside") wrong.push_back("read " + *got);
    } else {
      outcome(got.error());
    }
    if (auto put = sap_.FilePutContents(w, "x", ""); !put) outcome(put.error());
    if (fs::exists(elsewhere_ / "b/c/w.txt")) wrong.push_back("written outside");
    if (wrong.size() > 5) break;
  }
  // The swapper is joined before the final checks. No ASSERT is used while it runs, because an
  // early return would destroy a joinable std::thread and terminate the program.
  stop = true;
  swapper.join();

  EXPECT_THAT(wrong, ::testing::IsEmpty());
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(ReadFile(elsewhere_ / "b/c/f.txt"), "outside");
  EXPECT_FALSE(fs::exists(elsewhere_ / "b/c/w.txt"));
}

TEST_F(SymlinkAttackProtectorTest, NavigationFailures) {
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // A file in the middle ends the walk: skipping it would land in a/b/c/d,
  // a directory that the path does not name.
  fs::create_directory(root_ / "a/b/c/d");
  // A missing directory, a regular file and a dangling link all end in the same message. The
  // dangling link is thus not reported as a detected symlink.
  for (const std::string dir : {"a/missing/c", "a/b/c/f.txt/d", "dangling/x"}) {
    auto got = sap_.navigateSafeToDir(root_ / dir);
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error().message(), "Directory not found") << dir;
  }
  // Exists looks at what the link points to, so a dangling link counts as absent.
  EXPECT_FALSE(sap_.Exists(root_ / "dangling"));
  EXPECT_TRUE(sap_.Exists(root_ / "a"));
  EXPECT_TRUE(sap_.navigateSafeToDir("/"));
  EXPECT_FALSE(sap_.FileGetContents(root_ / "a/missing/f.txt"));
  // Reading may create a missing file, but not its missing parent directory.
  EXPECT_FALSE(fs::exists(root_ / "a/missing"));
}

TEST_F(SymlinkAttackProtectorTest, CopyRenameAndUnlinkKeepOwnership) {
  const fs::path src = root_ / "a/src.bin";
  WriteFile(src, std::string(200000, 'z'));
  // Giving the file to another user needs root or CAP_CHOWN. It comes before chmod because a
  // change of owner can clear the set-user-ID bit, which 04751 contains.
  ASSERT_EQ(::chown(src.c_str(), 1234, 2345), 0);
  ASSERT_EQ(::chmod(src.c_str(), 04751), 0);

  EXPECT_EQ(sap_.Copy(root_ / "a", root_ / "x").error().message(), "Source is a directory, not a file");

  ASSERT_TRUE(sap_.Rename(src, "moved.bin"));  // relative to the source's directory
  const fs::path moved = root_ / "a/moved.bin";
  EXPECT_FALSE(fs::exists(src));
  ASSERT_TRUE(fs::exists(moved));
  struct stat st{};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  EXPECT_EQ(ReadFile(moved), std::string(200000, 'z'));

  EXPECT_FALSE(sap_.Rename(root_ / "a/none.bin", "y.bin"));
  EXPECT_FALSE(fs::exists(root_ / "a/y.bin"));
  EXPECT_FALSE(SymlinkAttackProtector::GetFileOwnershipInfo(nullptr));
}

TEST_F(SymlinkAttackProtectorTest, PathPartsAndAbsoluteForms) {
  EXPECT_THAT(SymlinkAttackProtector::GetPathPart("/a/b/c"), ElementsAre("a", "b", "c"));
  // A trailing slash yields an empty last part, while leading and doubled slashes yield none.
  EXPECT_THAT(SymlinkAttackProtector::GetPathPart("/a/b/"), ElementsAre("a", "b", ""));
  EXPECT_THAT(SymlinkAttackProtector::GetPathPart("a//b"), ElementsAre("a", "b"));

  CwdGuard cwd(root_);
  EXPECT_EQ(sap_.ConvertPathToAbsolute("./x"), (root_ / "x").string());
  EXPECT_EQ(sap_.ConvertPathToAbsolute("x/../y"), (root_ / "y").string());
  EXPECT_EQ(sap_.ConvertPathToAbsolute("."), root_.string());
  // An absolute path is returned as it stands, ".." included; only relative ones are joined to the
  // working directory and cleaned.
  EXPECT_EQ(sap_.ConvertPathToAbsolute("/a/../b"), "/a/../b");
  // Relative paths are walked from the root like any other.
  EXPECT_EQ(sap_.FileGetContents("a/b/c/f.txt").value(), "inside");
  EXPECT_EQ(fs::current_path(), root_);
}

}  // namespace
}  // namespace vx
