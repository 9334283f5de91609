// The contents never signed: package lists and system directories built in a
// temporary directory (the test runs as root, so its files are root's).

#include "internal/modules/processanalysis/scan/system_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/common/files.h"
#include "pkg/util/exec.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using vx::testing::TempDir;
using vx::testing::WriteFile;

// Tests the lookup that tells why a content must not be signed, against package data and a
// directory tree made anew in a temporary directory for each test. SetUp fills the tree, Put adds
// to it, Options points a SystemFiles at it, and Why asks about one content; nullopt means that it
// may be signed. The lists are built at the first question and then kept, so files must be in
// place before it, or the test must move now_ far enough to bring on a rebuild. Giving files to
// other users needs root.
constexpr uid_t kToolOwnerUid = 1501;

class SystemFilesTest : public ::testing::Test {
 protected:
  // Lays out one example for each rule the tests ask about: programs that count, and near misses
  // that differ from them in a single point such as mode, owner or being a link.
  void SetUp() override {
    fs::create_directories(dpkg_);
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "usr/lib/x86/deep");
    fs::create_directories(root_ / "usr/libexec");
    fs::create_directories(root_ / "usr/share");
    // The listed paths are not created, so a match can come only from the digest in the list. The
    // garbage line between the two entries must not stop the reading.
    WriteFile(dpkg_ / "cms.md5sums", Md5HashFromByte("<?php /* stock */") + "  usr/share/cms/index.php\n" +
                                         "garbage line\n" + Md5HashFromByte("listed") + "  usr/bin/listed\n");
    // Holds a valid digest line under a name that does not end in .md5sums, so its digest must not
    // count.
    WriteFile(dpkg_ / "cms.list", Md5HashFromByte("not an md5sums file") + "  x\n");
    Put("usr/bin/tool", "root tool", 0755);
    Put("usr/lib/x86/deep/helper", "deep helper", 0755);
    Put("usr/libexec/daemon", "libexec daemon", 0700);
    Put("usr/bin/notes.txt", "root data", 0644);
    Put("usr/bin/users-tool", "user's tool", 0755, kToolOwnerUid);
    // Equal in size, so the size alone cannot tell which of the two a content matches.
    Put("usr/bin/same-size-a", "aaaa", 0755);
    Put("usr/bin/same-size-b", "bbbb", 0755);
    WriteFile(dir_ / "outside", "linked program");
    ::chmod((dir_ / "outside").c_str(), 0755);
    // The target lies outside the tree and is executable; only the link stands in a system
    // directory.
    fs::create_symlink(dir_ / "outside", root_ / "usr/bin/link");
  }

  // The mode is set after writing, so the umask has no say in it. The uid serves as the group as
  // well. A failed ASSERT here leaves only Put, not the test that called it.
  void Put(const std::string& rel, const std::string& content, mode_t mode, uid_t uid = 0) {
    fs::create_directories((root_ / rel).parent_path());
    WriteFile(root_ / rel, content);
    ASSERT_EQ(::chmod((root_ / rel).c_str(), mode), 0);
    ASSERT_EQ(::chown((root_ / rel).c_str(), uid, uid), 0);
  }

  // The empty lists keep rpm and the software prefixes out until a test adds them. The status file
  // named here does not exist unless a test writes it. The clock reads now_ through this, so
  // moving now_ also reaches a SystemFiles already built, which must not outlive the fixture.
  SystemFilesOptions Options() const {
    SystemFilesOptions o;
    o.dpkgInfoDir = dpkg_.string();
    o.dpkgStatusFile = (dir_ / "dpkg/status").string();
    o.rpmDbDirs = {};
    o.systemDirs = {(root_ / "usr/bin").string(), (root_ / "usr/lib*").string()};
    o.softwareDirs = {};
    o.clock = [this] { return now_; };
    return o;
  }

  // Asked as the responder asks: the MD5, the size, and the content to read.
  std::optional<std::string> Why(SystemFiles& files, const std::string& content) {
    // Lies next to the tree, not in it, so the candidate is never found as a system program
    // itself.
    const fs::path copy = dir_ / "candidate";
    WriteFile(copy, content);
    // Open only for the length of the question; it is closed on return.
    UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    return files.WhyNotSign(Md5HashFromByte(content), content.size(), fd.get());
  }

  // Must stay the first member: dpkg_ and root_ are built from it, and members are initialized in
  // the order of their declaration.
  TempDir dir_;
  fs::path dpkg_ = dir_ / "dpkg/info";
  fs::path root_ = dir_ / "root";
  // The time the lookup sees, moved by hand so that a day passes without waiting.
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
  // "cccc" has the size of two root programs and must still pass, so a match in size has to be
  // followed by a comparison of contents. The texts of the reasons are compared whole, with the
  // path of the program that matched.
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
  const auto stats = files.stats();
  // All the questions above were answered from one build.
  EXPECT_EQ(stats.builds, 1);
  EXPECT_TRUE(stats.complete);
  // The two valid lines of cms.md5sums; neither the garbage line nor the .list file adds to them.
  EXPECT_EQ(stats.packageHashes, 2u);
  EXPECT_EQ(stats.executables, 5u);  // tool, helper, daemon, same-size-a and -b
  // A malformed digest could match no list, and the answer nullopt would allow signing, so it is
  // refused with a reason of its own.
  EXPECT_EQ(files.WhyNotSign("not-a-digest", 3), "its MD5 [not-a-digest] is not a valid digest");
}

TEST_F(SystemFilesTest, RebuiltOnceADayOnNeed) {
  SystemFiles files(Options());
  // This question builds the lists, before the program exists.
  EXPECT_EQ(Why(files, "new program"), std::nullopt);
  Put("usr/bin/new", "new program", 0755);
  now_ += std::chrono::hours(23);
  // After 23 hours the old lists still answer, so the new program is not known yet.
  EXPECT_EQ(Why(files, "new program"), std::nullopt);
  now_ += std::chrono::hours(2);
  // 25 hours after the first build the question itself brings on the second, which finds the
  // program.
  EXPECT_NE(Why(files, "new program"), std::nullopt);
  EXPECT_EQ(files.stats().builds, 2);
}

TEST_F(SystemFilesTest, ListsBeyondTheirBoundsMeanNothingIsSigned) {
  // A new object for each bound, since one that has built its lists would keep them. Each limit is
  // below what SetUp provides: two package digests, five programs, and more than five entries to
  // walk. A list cut short could miss the very file asked about, so the answer is a refusal.
  for (int bound = 0; bound < 3; ++bound) {
    SCOPED_TRACE(bound);
    SystemFilesOptions o = Options();
    if (bound == 0) o.maxPackageHashes = 1;
    if (bound == 1) o.maxExecutables = 2;
    if (bound == 2) o.maxWalkEntries = 5;
    SystemFiles files(o);
    const auto why = Why(files, "<?php evil();");
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(*why, ::testing::StartsWith("the host's package files and system programs could not all be listed"));
    EXPECT_FALSE(files.stats().complete);
  }
  // A host without dpkg lists only its system programs.
  SystemFilesOptions o = Options();
  // A missing dpkg directory is not a failure: the stock file is simply unknown, while the root
  // program is still refused.
  o.dpkgInfoDir = (dir_ / "no-dpkg").string();
  SystemFiles files(o);
  EXPECT_EQ(Why(files, "<?php /* stock */"), std::nullopt);
  EXPECT_NE(Why(files, "root tool"), std::nullopt);
}

// The output begins with 64 hex digits, followed by a file name that is cut off.
std::string Sha256Hex(const std::string& content) {
  auto r = DefaultRunner().Run({"sha256sum"}, {.input = content});
  return r.out.substr(0, 64);
}

// The host's software prefixes (control panels' PHP builds, wp-cli) and the
// interpreters the daemon knows count as the host's own, as do dpkg's
// configuration files; a tree a user may add to is not walked.
TEST_F(SystemFilesTest, SoftwarePrefixesInterpretersAndConffilesAreNeverSigned) {
  Put("opt/cpanel/ea-php82/root/usr/bin/php", "ea-php82 build", 0755);
  Put("usr/local/bin/wp", "wp-cli phar", 0755);
  // Owned by root but not executable; the prefixes follow the same rule as the system directories.
  Put("usr/local/lib/php/data.php", "a root data file", 0644);
  // A user's tree inside the prefix, and one open to all: neither is walked.
  Put("opt/site/bin/tool", "root tool in a user's tree", 0755);
  // Only the directory changes hands; the file in it stays root's and executable, so the
  // directory's owner alone must keep it out.
  ASSERT_EQ(::chown((root_ / "opt/site").c_str(), kToolOwnerUid, kToolOwnerUid), 0);
  Put("opt/drop/tool", "root tool in an open tree", 0755);
  // The sticky bit limits who may remove files, not who may add them, so this tree is open
  // although root owns it.
  ASSERT_EQ(::chmod((root_ / "opt/drop").c_str(), 01777), 0);
  // Interpreters: through a link, whatever their mode; a user's is none.
  Put("interp/php-real", "configured interpreter", 0644);
  // The answer names php-real, the file behind the link.
  fs::create_symlink(root_ / "interp/php-real", root_ / "interp/php");
  Put("interp/users-php", "user's interpreter", 0755, kToolOwnerUid);
  // Covers the forms of a Conffiles entry: a path with its digest, one with "obsolete" after it,
  // and one with the word newconffile in place of a digest. Description starts a new field, so the
  // digest on its continuation line is not a conffile's.
  WriteFile(dir_ / "dpkg/status",
            "Package: apache2\nStatus: install ok installed\nConffiles:\n /etc/apache2/apache2.conf " +
                Md5HashFromByte("stock conf") + "\n /etc/apache2/old.conf " + Md5HashFromByte("obsolete conf") +
                " obsolete\n /etc/apache2/new.conf newconffile\nDescription: web server\n " +
                Md5HashFromByte("a description line") + " x\n");

  SystemFilesOptions o = Options();
  o.softwareDirs = {(root_ / "opt").string(), (root_ / "usr/local").string()};
  // The last path does not exist, and the lists must still count as complete, as checked at the
  // end.
  o.interpreterPaths = {(root_ / "interp/php").string(), (root_ / "interp/users-php").string(),
                        (root_ / "interp/missing").string()};
  SystemFiles files(o);
  const std::string program = "its content is identical to the system program ";
  const std::string package = "its content is identical to a file of the host's packages";
  struct Case {
    std::string what;
    std::string content;
    std::optional<std::string> why;
  };
  const std::vector<Case> cases{
      {"a panel's PHP build", "ea-php82 build", program + (root_ / "opt/cpanel/ea-php82/root/usr/bin/php").string()},
      {"wp-cli", "wp-cli phar", program + (root_ / "usr/local/bin/wp").string()},
      {"a root data file in a prefix", "a root data file", std::nullopt},
      {"a user's tree in a prefix", "root tool in a user's tree", std::nullopt},
      {"a tree open to all in a prefix", "root tool in an open tree", std::nullopt},
      {"a configured interpreter", "configured interpreter", program + (root_ / "interp/php-real").string()},
      {"a user's interpreter", "user's interpreter", std::nullopt},
      {"a conffile", "stock conf", package},
      {"an obsolete conffile", "obsolete conf", package},
      {"a line outside Conffiles", "a description line", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Why(files, c.content), c.why);
  }
  EXPECT_TRUE(files.stats().complete);
}

// rpm answers what a program prints, by call.
class FakeRpm : public CommandRunner {
 public:
  // php appears twice, as a package installed in two versions would; the test expects it to be
  // asked about once.
  std::string names = "bash\nphp\nphp\n";
  std::string digests;
  // Counted from 0; with -1 no call fails.
  int failAt = -1;  // the call that fails
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions&) override {
    std::lock_guard lock(mu);
    calls.push_back(argv);
    ExecResult r;
    r.exit_status = 0;
    // The call has been recorded by now, so the first one has index 0.
    if (static_cast<int>(calls.size()) - 1 == failAt) {
      r.exit_status = 1;
      r.error = Error("exit status 1");
      return r;
    }
    // Anything but the query for names gets the same digests, whichever package it asks about.
    r.out = argv[1] == "-qa" ? names : digests;
    return r;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
};

// On an rpm host every installed file's digest counts, in the algorithm its
// package was built with (SHA-256 on current hosts, MD5 on old ones); the
// database is read package by package, and a database that cannot be read
// whole means nothing is signed.
TEST_F(SystemFilesTest, RpmFileDigestsInTheirOwnAlgorithm) {
  fs::create_directories(dir_ / "rpmdb");
  FakeRpm rpm;
  // One line of each kind: SHA-256 under 8, an entry with an empty digest, MD5 under 1, and
  // "(none)", whose digest is taken as MD5.
  rpm.digests = "8 " + Sha256Hex("php from an rpm") + "\n8 \n1 " + Md5HashFromByte("old md5 package file") +
                "\n(none) " + Md5HashFromByte("untagged package file") + "\n";
  SystemFilesOptions o = Options();
  // The first directory is missing and the second exists; one that exists is enough for rpm to be
  // asked.
  o.rpmDbDirs = {(dir_ / "no-rpm").string(), (dir_ / "rpmdb").string()};
  o.runner = &rpm;
  // One package per call, so that the number of calls and their arguments can be foretold.
  o.rpmPackagesPerCall = 1;
  SystemFiles files(o);
  const std::string package = "its content is identical to a file of the host's packages";
  EXPECT_EQ(Why(files, "php from an rpm"), package);
  EXPECT_EQ(Why(files, "old md5 package file"), package);
  EXPECT_EQ(Why(files, "untagged package file"), package);
  EXPECT_EQ(Why(files, "<?php evil();"), std::nullopt);
  // Without the content, SHA-256 lists cannot be compared with: refused.
  EXPECT_EQ(files.WhyNotSign(Md5HashFromByte("<?php evil();"), 13),
            "its content cannot be compared with the host's package files");
  ASSERT_EQ(rpm.calls.size(), 3u);  // the names, then bash and php (once) by name
  // The doubled backslash hands rpm a backslash and an n, which rpm itself turns into a line
  // break.
  EXPECT_EQ(rpm.calls[0], (std::vector<std::string>{"rpm", "-qa", "--qf", "%{NAME}\\n"}));
  EXPECT_EQ(rpm.calls[1],
            (std::vector<std::string>{"rpm", "-q", "--qf", "[%{=FILEDIGESTALGO} %{FILEDIGESTS}\\n]", "bash"}));
  EXPECT_EQ(rpm.calls[2].back(), "php");
  EXPECT_TRUE(files.stats().complete);

  // Call 0 is the query for names; call 2 asks about php after bash has been answered. Digests
  // already read must not make up for the part that failed.
  for (int failAt : {0, 2}) {
    SCOPED_TRACE(failAt);
    FakeRpm broken;
    broken.digests = rpm.digests;
    broken.failAt = failAt;
    // The options hold a plain pointer, so the runner is declared before the lookup that uses it
    // and outlives it.
    o.runner = &broken;
    SystemFiles failing(o);
    EXPECT_THAT(Why(failing, "<?php evil();").value_or(""),
                ::testing::StartsWith("the host's package files and system programs could not all be listed"));
    // Tried again an hour later, not a day.
    broken.failAt = -1;
    // Just over an hour after the failed build; the next question reads the database again, now
    // without a failure.
    now_ += std::chrono::minutes(61);
    EXPECT_EQ(Why(failing, "<?php evil();"), std::nullopt);
  }
  FakeRpm unknown;
  // A digest in an unknown algorithm cannot be compared with, so the whole answer becomes a
  // refusal that names the algorithm.
  unknown.digests = "99 " + Sha256Hex("x") + "\n";
  o.runner = &unknown;
  SystemFiles odd(o);
  EXPECT_THAT(Why(odd, "<?php evil();").value_or(""), ::testing::HasSubstr("rpm file digests of algorithm 99"));
}

}  // namespace
}  // namespace vx::processanalysis
