// The process table over a /proc tree built by the test: listing, the
// identity check, threads, and the system facts a snapshot needs.

#include "internal/modules/processanalysis/scan/proc_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;

class FakeUsers final : public UserDatabase {
 public:
  [[nodiscard]] Result<std::string> NameOf(int64_t uid) const override {
    if (uid == 0) return std::string("root");
    if (uid == 1000) return std::string("webuser");
    return Fail("user: unknown userid {}", uid);
  }
  [[nodiscard]] Result<std::string> HomeOf(const std::string& name) const override {
    return Fail("user: unknown user {}", name);
  }
};

std::string StatLine(int64_t pid, const std::string& comm, char state, uint64_t startTicks, int64_t ttyNr = 0,
                     int64_t nice = 0, int64_t session = 0) {
  const int64_t sid = session != 0 ? session : pid;
  return std::to_string(pid) + " (" + comm + ") " + state + " 1 " + std::to_string(pid) + " " + std::to_string(sid) +
         " " + std::to_string(ttyNr) + " -1 4194560 0 0 0 0 250 50 0 0 20 " + std::to_string(nice) + " 1 0 " +
         std::to_string(startTicks) + " 0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
}

std::string Status(int64_t pid, int64_t uid, int64_t tgid, uint64_t rssKb) {
  return "Name:\tx\nTgid:\t" + std::to_string(tgid) + "\nPid:\t" + std::to_string(pid) + "\nUid:\t" +
         std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) +
         "\nVmSize:\t  67164 kB\nVmRSS:\t" + std::to_string(rssKb) + " kB\nThreads:\t1\n";
}

class ProcTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "proc";
    fs::create_directories(root_ / "sys/kernel");
    fs::create_directories(root_ / "tty");
    // Booted 2024-06-10 00:00:00 UTC; the clock stands one hour later.
    testing::WriteFile(root_ / "stat", "cpu  1 2 3\nintr 1 2 3\nbtime 1717977600\nprocesses 5\n");
    testing::WriteFile(root_ / "meminfo", "MemTotal:       16000000 kB\nMemFree:  1 kB\n");
    testing::WriteFile(root_ / "uptime", "3600.00 7000.00\n");
    testing::WriteFile(root_ / "sys/kernel/pid_max", "32768\n");
    testing::WriteFile(root_ / "tty/drivers", "");
    testing::WriteFile(dir_.path() / "php", "#!binary");
    // A php process of webuser, started 10 minutes after boot.
    AddProcess(4242, "php", 'S', 60000, std::string("php\0/home/webuser/x.php\0", 24), Status(4242, 1000, 4242, 16000));
    fs::create_symlink(dir_.path() / "php", root_ / "4242/exe");
    // A kernel thread: no executable, no command line.
    AddProcess(2, "kthreadd", 'S', 0, "", "Name:\tkthreadd\nPid:\t2\nUid:\t0\t0\t0\t0\nThreads:\t1\nTgid:\t2\n");
    // A process whose name would fool a careless parser.
    AddProcess(100, "a) S 1 2 (b", 'S', 500, std::string("a\0", 2), Status(100, 0, 100, 4));
    // Entries that are no process: a name that is not a PID, a directory
    // without stat.
    fs::create_directories(root_ / "self");
    fs::create_directories(root_ / "77");
  }
  void AddProcess(int64_t pid, const std::string& comm, char state, uint64_t start, const std::string& cmdline,
                  const std::string& status, int64_t ttyNr = 0) {
    const fs::path d = root_ / std::to_string(pid);
    fs::create_directories(d);
    testing::WriteFile(d / "stat", StatLine(pid, comm, state, start, ttyNr));
    testing::WriteFile(d / "status", status);
    testing::WriteFile(d / "cmdline", cmdline);
  }

  ProcTable::Options Options() {
    ProcTable::Options o;
    o.procRoot = root_.string();
    o.devRoot = (dir_.path() / "dev").string();
    o.locale = "C.UTF-8";
    o.now = [this] { return std::chrono::system_clock::from_time_t(now_); };
    return o;
  }

  testing::TempDir dir_;
  fs::path root_;
  time_t now_ = 1717977600 + 3600;
  FakeUsers users_;
  ScopedUtc utc_;
};

TEST_F(ProcTableTest, ListsProcessesInPidOrderWithNameAndExecutable) {
  ProcTable table(users_, Options());
  const auto list = table.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, (ProcessIdentity{2, 0}));
  EXPECT_EQ(list[0].comm, "kthreadd");
  EXPECT_EQ(list[0].exe, "");
  EXPECT_EQ(list[1].id, (ProcessIdentity{100, 500}));
  EXPECT_EQ(list[1].comm, "a) S 1 2 (b");
  EXPECT_EQ(list[2].id, (ProcessIdentity{4242, 60000}));
  EXPECT_EQ(list[2].exe, (dir_.path() / "php").string());
}

TEST_F(ProcTableTest, ListWhereKeepsOnlyTheWantedExecutables) {
  ProcTable table(users_, Options());
  std::vector<std::string> asked;
  const auto list = table.ListWhere([&asked](int64_t, std::string_view exe) {
    asked.emplace_back(exe);
    return exe.ends_with("/php");
  });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, (ProcessIdentity{4242, 60000}));
  EXPECT_EQ(list[0].comm, "php");
  EXPECT_EQ(list[0].exe, (dir_.path() / "php").string());
  // Asked once per PID directory, before its stat is read; "" where there is
  // no executable to name.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"", "", "", (dir_.path() / "php").string()}));
}

TEST_F(ProcTableTest, SnapshotWhereGivesTheWantedSnapshotsInOnePass) {
  ProcTable table(users_, Options());
  const auto wanted = [](int64_t, std::string_view exe) { return exe.ends_with("/php"); };
  const auto snaps = table.SnapshotWhere(wanted, PsForm::Aux);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].id, (ProcessIdentity{4242, 60000}));
  EXPECT_EQ(snaps[0].line, table.SnapshotPid(4242, PsForm::Aux)->line);
  // The interface's own composition gives the same.
  const auto composed = table.ProcessTable::SnapshotWhere(wanted, PsForm::Aux);
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0].line, snaps[0].line);
  EXPECT_TRUE(table.SnapshotWhere([](int64_t, std::string_view) { return false; }, PsForm::Aux).empty());
}

// A command line is read as far as kMaxCmdlineBytes: what lies beyond is
// neither read nor kept, and the snapshot says so; the same arguments give
// the same digest, other arguments another.
TEST_F(ProcTableTest, ACommandLineIsReadOnlyAsFarAsTheBound) {
  std::string longLine("php\0/home/webuser/x.php\0", 24);
  for (int i = 0; i < 3; ++i) longLine += std::string(128 * 1024 - 1, static_cast<char>('a' + i)) + '\0';
  AddProcess(4343, "php", 'S', 60000, longLine, Status(4343, 1000, 4343, 16000));
  AddProcess(4344, "php", 'S', 60000, longLine, Status(4344, 1000, 4344, 16000));
  ProcTable table(users_, Options());
  const auto cut = table.SnapshotPid(4343, PsForm::Aux);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->argvCut);
  EXPECT_EQ(cut->cmdlineBytes, kMaxCmdlineBytes);
  ASSERT_EQ(cut->argv.size(), 4u);
  EXPECT_EQ(cut->argv[1], "/home/webuser/x.php");
  EXPECT_EQ(cut->argv[2], std::string(128 * 1024 - 1, 'a'));
  EXPECT_EQ(cut->argv[3].size(), kMaxCmdlineBytes - 24 - 128 * 1024);
  // ps shows the first 128 KiB of a command line at most.
  EXPECT_LE(cut->line.size(), size_t{131072});
  EXPECT_EQ(cut->cmdlineDigest, table.SnapshotPid(4344, PsForm::Aux)->cmdlineDigest);
  EXPECT_EQ(CmdlineDigestOf(*cut), (std::pair{CmdlineDigest(longLine.substr(0, kMaxCmdlineBytes)), kMaxCmdlineBytes}));

  const auto whole = table.SnapshotPid(4242, PsForm::Aux);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->argvCut);
  EXPECT_EQ(whole->cmdlineBytes, 24u);
  EXPECT_NE(whole->cmdlineDigest, cut->cmdlineDigest);
  // Asked for short titles (a user past its share): the COMMAND column is made
  // of the first bytes alone; the arguments are read as before.
  std::vector<ProcessSnapshot> shortTitled;
  table.SnapshotEachWhere([](int64_t pid, std::string_view) { return pid == 4343; }, PsForm::Aux,
                          [&](ProcessSnapshot&& s) { shortTitled.push_back(std::move(s)); },
                          [](int64_t uid) { return uid == 1000 ? size_t{4096} : kMaxCmdlineBytes; });
  ASSERT_EQ(shortTitled.size(), 1u);
  EXPECT_EQ(shortTitled[0].columns.Command.size(), 4096u);
  EXPECT_TRUE(shortTitled[0].columns.Command.starts_with("php /home/webuser/x.php aaa"));
  EXPECT_EQ(shortTitled[0].argv, cut->argv);
  EXPECT_EQ(shortTitled[0].cmdlineDigest, cut->cmdlineDigest);

  // A snapshot made elsewhere (a test's) has its digest computed from its arguments.
  ProcessSnapshot made;
  made.argv = whole->argv;
  EXPECT_EQ(CmdlineDigestOf(made), (std::pair{whole->cmdlineDigest, whole->cmdlineBytes}));
}

TEST_F(ProcTableTest, SnapshotHasEveryColumnAndTheLine) {
  ProcTable table(users_, Options());
  const auto snap = table.Snapshot(ProcessIdentity{4242, 60000}, PsForm::Aux);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->uid, 1000);
  EXPECT_EQ(snap->euid, 1000);
  EXPECT_EQ(snap->comm, "php");
  EXPECT_EQ(snap->argv, (std::vector<std::string>{"php", "/home/webuser/x.php"}));
  struct stat st{};
  ASSERT_EQ(::stat((dir_.path() / "php").c_str(), &st), 0);
  EXPECT_EQ(snap->exeDev, st.st_dev);
  EXPECT_EQ(snap->exeIno, st.st_ino);
  // 300 ticks of CPU over the 3000 s since its start; 16000 of 16000000 kB.
  EXPECT_EQ(snap->columns.User, "webuser");
  EXPECT_EQ(snap->columns.Cpu, 0.1);
  EXPECT_EQ(snap->columns.Mem, 0.1);
  EXPECT_EQ(snap->columns.Vsz, 67164);
  EXPECT_EQ(snap->columns.Rss, 16000);
  EXPECT_EQ(snap->columns.Start, "00:10");
  EXPECT_EQ(snap->columns.Time, "0:03");
  EXPECT_EQ(snap->columns.Stat, "Ss");
  EXPECT_EQ(snap->line, "webuser   4242  0.1  0.1  67164 16000 ?        Ss   00:10   0:03 php /home/webuser/x.php");
  const auto audit = table.SnapshotPid(4242, PsForm::Audit);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->columns.Start, "00:10:00");
  EXPECT_EQ(audit->columns.Time, "00:10");
  EXPECT_EQ(audit->line, "webuser   4242  0.1  0.1  67164 16000 ?        Ss   00:10:00 00:10 php /home/webuser/x.php");

  const auto kernel = table.SnapshotPid(2, PsForm::Aux);
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->columns.Command, "[kthreadd]");
  EXPECT_EQ(kernel->columns.Vsz, 0);
  EXPECT_EQ(kernel->exeIno, 0u);
}

TEST_F(ProcTableTest, AReusedPidOrAGoneProcessGivesNoSnapshot) {
  ProcTable table(users_, Options());
  EXPECT_FALSE(table.Snapshot(ProcessIdentity{4242, 59999}, PsForm::Aux));  // another process now
  EXPECT_FALSE(table.Snapshot(ProcessIdentity{9999, 1}, PsForm::Aux));
  EXPECT_FALSE(table.SnapshotPid(9999, PsForm::Audit));
  EXPECT_FALSE(table.SnapshotPid(77, PsForm::Aux));  // no stat
  EXPECT_FALSE(table.SnapshotPid(0, PsForm::Aux));
  // A stat that names another PID than its directory.
  AddProcess(300, "x", 'S', 1, "x", Status(300, 0, 300, 1));
  testing::WriteFile(root_ / "300/stat", StatLine(301, "x", 'S', 1));
  EXPECT_FALSE(table.SnapshotPid(300, PsForm::Aux));
}

TEST_F(ProcTableTest, AThreadIsNotAProcessOfTheTable) {
  // /proc/TID exists for every thread, but ps lists thread groups.
  AddProcess(4243, "php", 'S', 60001, std::string("php\0", 4), Status(4243, 1000, 4242, 16000));
  ProcTable table(users_, Options());
  EXPECT_FALSE(table.SnapshotPid(4243, PsForm::Audit));
}

TEST_F(ProcTableTest, UnknownUsersShowTheirNumberAndTheTerminalIsNamed) {
  fs::create_directories(dir_.path() / "dev/pts");
  // A character device the test may not create: ps's checks need the numbers
  // of the device, so a terminal of this very test stands in when there is one.
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::grantpt(fd), 0);
  ASSERT_EQ(::unlockpt(fd), 0);
  const std::string slave = ::ptsname(fd);
  struct stat st{};
  ASSERT_EQ(::stat(slave.c_str(), &st), 0);
  const int64_t ttyNr = static_cast<int64_t>((DevMinor(st.st_rdev) & 0xff) | (DevMajor(st.st_rdev) << 8) |
                                             ((DevMinor(st.st_rdev) & ~0xffu) << 12));
  AddProcess(5000, "python3", 'S', 70000, std::string("python3\0", 8), Status(5000, 4321, 5000, 100), ttyNr);
  // Standard error names the terminal.
  fs::create_directories(root_ / "5000/fd");
  fs::create_symlink(slave, root_ / "5000/fd/2");
  ProcTable table(users_, Options());
  auto snap = table.SnapshotPid(5000, PsForm::Aux);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->columns.User, "4321");
  EXPECT_EQ(snap->columns.Tty, slave.substr(5));
  ::close(fd);
  // Without the link and without a device file below devRoot: "?".
  fs::remove(root_ / "5000/fd/2");
  snap = table.SnapshotPid(5000, PsForm::Aux);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->columns.Tty, "?");
}

TEST_F(ProcTableTest, PidColumnAndBootTimeAreReadAgainAfterTheirTime) {
  ProcTable table(users_, Options());
  ASSERT_EQ(table.SnapshotPid(4242, PsForm::Aux)->columns.Start, "00:10");
  testing::WriteFile(root_ / "sys/kernel/pid_max", "4194304\n");
  testing::WriteFile(root_ / "stat", "btime 1717981200\n");                 // one hour later
  EXPECT_EQ(table.SnapshotPid(4242, PsForm::Aux)->columns.Start, "00:10");  // within a second: as read
  now_ += 2;
  const auto snap = table.SnapshotPid(4242, PsForm::Aux);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->columns.Start, "01:10");
  EXPECT_EQ(snap->line.substr(0, 16), "webuser     4242");
}

// The scan and the audit stream use one table at the same time; the facts
// are refreshed under them.
TEST_F(ProcTableTest, SnapshotsFromTwoThreadsWhileTheFactsAreReadAgain) {
  ProcTable::Options o = Options();
  o.factsTtl = std::chrono::milliseconds(0);
  ProcTable table(users_, o);
  const std::string expected = table.SnapshotPid(4242, PsForm::Aux)->line;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto snap = table.SnapshotPid(4242, PsForm::Aux);
        EXPECT_TRUE(snap && snap->line == expected);
        EXPECT_EQ(table.List().size(), 3u);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace vx::processanalysis
