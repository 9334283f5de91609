// The contents never signed: package lists and system directories built in a
// temporary directory (the test runs as root, so its files are root's).

#include "internal/modules/processanalysis/respond/system_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/common/files.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using vx::testing::TempDir;
using vx::testing::WriteFile;

// Any uid other than 0 would do here, because the tests only need a file in a system directory
// that root does not own.
constexpr uid_t kToolOwnerUid = 1501;

// Builds a small fake host under a temporary directory and points SystemFiles at it, so the
// expected counts depend only on what SetUp writes. Time comes from now_, which stands still until
// a test advances it.
class SystemFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dpkg_);
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "usr/lib/x86/deep");
    fs::create_directories(root_ / "usr/libexec");
    fs::create_directories(root_ / "usr/share");
    // Two well-formed lines surround a malformed one, so a parser that stopped at the garbage
    // would miss "listed". usr/bin/listed is never created on disk, which means its content can
    // match only through this list.
    WriteFile(dpkg_ / "cms.md5sums", Md5HashFromByte("<?php /* stock */") + "  usr/share/cms/index.php\n" +
                                         "garbage line\n" + Md5HashFromByte("listed") + "  usr/bin/listed\n");
    // The digest is valid but the file name does not end in .md5sums; reading it would raise
    // packageHashes from 2 to 3.
    WriteFile(dpkg_ / "cms.list", Md5HashFromByte("not an md5sums file") + "  x\n");
    Put("usr/bin/tool", "root tool", 0755);
    Put("usr/lib/x86/deep/helper", "deep helper", 0755);
    Put("usr/libexec/daemon", "libexec daemon", 0700);
    Put("usr/bin/notes.txt", "root data", 0644);
    // Same directory and mode as usr/bin/tool, so only the owner keeps it off the list.
    Put("usr/bin/users-tool", "user's tool", 0755, kToolOwnerUid);
    // Two root programs of 4 bytes each: size alone cannot tell them apart, so "bbbb" must be
    // answered with the second path and "cccc" with none.
    Put("usr/bin/same-size-a", "aaaa", 0755);
    Put("usr/bin/same-size-b", "bbbb", 0755);
    WriteFile(dir_ / "outside", "linked program");
    ::chmod((dir_ / "outside").c_str(), 0755);
    // The target is itself executable and owned by root, so being reached through a link is the
    // only thing that excludes it.
    fs::create_symlink(dir_ / "outside", root_ / "usr/bin/link");
  }

  // Sets the mode explicitly after writing, so the umask has no say in it. The uid also serves as
  // the gid, and giving a file to another user needs root. A failed ASSERT leaves only this
  // helper, not its caller.
  void Put(const std::string& rel, const std::string& content, mode_t mode, uid_t uid = 0) {
    WriteFile(root_ / rel, content);
    ASSERT_EQ(::chmod((root_ / rel).c_str(), mode), 0);
    ASSERT_EQ(::chown((root_ / rel).c_str(), uid, uid), 0);
  }

  // The clock captures this, so a SystemFiles built from these options must not outlive the
  // fixture.
  SystemFilesOptions Options() const {
    SystemFilesOptions o;
    o.dpkgInfoDir = dpkg_.string();
    o.systemDirs = {(root_ / "usr/bin").string(), (root_ / "usr/lib*").string()};
    o.clock = [this] { return now_; };
    return o;
  }

  // Passes the digest and size of the same content; nullopt means the content may be signed.
  static std::optional<std::string> Why(SystemFiles& files, const std::string& content) {
    return files.WhyNotSign(Md5HashFromByte(content), content.size());
  }

  // Must stay declared before dpkg_ and root_, whose initializers read it.
  TempDir dir_;
  fs::path dpkg_ = dir_ / "dpkg/info";
  fs::path root_ = dir_ / "root";
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(SystemFilesTest, PackageFilesAndRootsProgramsAreNeverSigned) {
  SystemFiles files(Options());
  EXPECT_EQ(files.stats().builds, 0);  // nothing is read before the first question
  struct Case {
    std::string what;
    std::string content;
    std::optional<std::string> why;  // nullopt: may be signed
  };
  const std::vector<Case> cases{
      {"a package's php file", "<?php /* stock */", "its content is identical to a file of the host's packages"},
      {"a package's program", "listed", "its content is identical to a file of the host's packages"},
      {"a root program in a system directory", "root tool",
       "its content is identical to the system program " + (root_ / "usr/bin/tool").string()},
      {"below a lib* directory", "deep helper",
       "its content is identical to the system program " + (root_ / "usr/lib/x86/deep/helper").string()},
      {"one of two programs of one size", "bbbb",
       "its content is identical to the system program " + (root_ / "usr/bin/same-size-b").string()},
      {"a user's file", "<?php evil();", std::nullopt},
      {"same size as root programs, other content", "cccc", std::nullopt},
      {"a root file that is not executable", "root data", std::nullopt},
      {"an executable of a user in a system directory", "user's tool", std::nullopt},
      {"a program reached through a link", "linked program", std::nullopt},
      {"a line of a file that is not a package list", "not an md5sums file", std::nullopt},
      {"lib* stands for libexec too", "libexec daemon",
       "its content is identical to the system program " + (root_ / "usr/libexec/daemon").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Why(files, c.content), c.why);
  }
  // Twelve questions were asked above, yet the lists were built once, by the first of them.
  const auto stats = files.stats();
  EXPECT_EQ(stats.builds, 1);
  EXPECT_TRUE(stats.complete);
  EXPECT_EQ(stats.packageHashes, 2u);
  EXPECT_EQ(stats.executables, 5u);  // tool, helper, daemon, same-size-a and -b
  EXPECT_EQ(files.WhyNotSign("not-a-digest", 3), "its MD5 [not-a-digest] is not a valid digest");
}

TEST_F(SystemFilesTest, RebuiltOnceADayOnNeed) {
  SystemFiles files(Options());
  EXPECT_EQ(Why(files, "new program"), std::nullopt);
  // Written after the first question has built the lists, so they do not know it. At 23 hours the
  // old lists still answer; at 25 hours the next question rebuilds them and finds the program.
  Put("usr/bin/new", "new program", 0755);
  now_ += std::chrono::hours(23);
  EXPECT_EQ(Why(files, "new program"), std::nullopt);
  now_ += std::chrono::hours(2);
  EXPECT_NE(Why(files, "new program"), std::nullopt);
  EXPECT_EQ(files.stats().builds, 2);
}

TEST_F(SystemFilesTest, ListsBeyondTheirBoundsMeanNothingIsSigned) {
  for (int bound = 0; bound < 3; ++bound) {
    SCOPED_TRACE(bound);
    SystemFilesOptions o = Options();
    // Each round lowers one bound below what the fixture holds: 1 against 2 package hashes, 2
    // against 5 executables, 5 against the 6 entries in usr/bin alone.
    if (bound == 0) o.maxPackageHashes = 1;
    if (bound == 1) o.maxExecutables = 2;
    if (bound == 2) o.maxWalkEntries = 5;
    SystemFiles files(o);
    // This content matches nothing and may be signed when the lists are complete, so a refusal
    // here can come only from the exceeded bound.
    const auto why = Why(files, "<?php evil();");
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(*why, ::testing::StartsWith("the host's package files and system programs could not all be listed"));
    EXPECT_FALSE(files.stats().complete);
  }
  // A host without dpkg lists only its system programs.
  SystemFilesOptions o = Options();
  // This directory is never created. Getting nullopt for the stock file shows that its absence
  // does not count as an incomplete list, which would refuse everything.
  o.dpkgInfoDir = (dir_ / "no-dpkg").string();
  SystemFiles files(o);
  EXPECT_EQ(Why(files, "<?php /* stock */"), std::nullopt);
  EXPECT_NE(Why(files, "root tool"), std::nullopt);
}

}  // namespace
}  // namespace vx::processanalysis
