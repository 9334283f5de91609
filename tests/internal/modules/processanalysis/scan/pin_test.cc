// The process handle against the real kernel: a PID taken over by another
// process between listing and action, a process that runs another program or
// another user since it was listed.

#include "internal/modules/processanalysis/scan/pin.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

// The identity the listing would take of `pid`.
PinnedIdentity IdentityOf(pid_t pid, const std::string& procRoot = "/proc") {
  PinnedIdentity id{{pid, ReadStartTicks(procRoot, pid).value_or(0)}, -1, 0, 0};
  id.uid = ParseUidFromStatus(vx::testing::ReadFile(procRoot + "/" + std::to_string(pid) + "/status")).value_or(-1);
  struct stat st{};
  if (::stat((procRoot + "/" + std::to_string(pid) + "/exe").c_str(), &st) == 0) {
    id.exeDev = st.st_dev;
    id.exeIno = st.st_ino;
  }
  return id;
}

bool Alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Runs inside fresh PID and mount namespaces as their init: a victim is
// pinned, killed and reaped, its PID is handed to a new process, and the old
// handle is used. Exit status 0: nothing reached the new process.
[[noreturn]] void PidReuseInNamespace() {
  if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(11);
  const pid_t victim = ::fork();
  if (victim == 0) {
    ::pause();
    ::_exit(0);
  }
  for (int i = 0; i < 200 && !ReadStartTicks("/proc", victim); ++i) ::usleep(1000);
  auto pin = PinnedProcess::Pin(IdentityOf(victim));
  if (!pin || !(*pin)->HasHandle()) ::_exit(12);
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
  // The next fork gets the victim's PID.
  UniqueFd last(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
  const std::string previous = std::to_string(victim - 1);
  if (!last.valid() || ::write(last.get(), previous.data(), previous.size()) < 0) ::_exit(13);
  const pid_t usurper = ::fork();
  if (usurper == 0) {
    ::pause();
    ::_exit(0);
  }
  if (usurper != victim) ::_exit(14);
  ::usleep(20000);
  const bool refused = !(*pin)->Signal(SIGKILL).has_value() && !(*pin)->Check().has_value();
  ::usleep(20000);
  const bool untouched = Alive(usurper);
  // Pinned again, the new process is its own: the handle works for it.
  auto fresh = PinnedProcess::Pin(IdentityOf(usurper));
  const bool freshWorks = fresh && (*fresh)->Signal(SIGKILL).has_value();
  ::waitpid(usurper, nullptr, 0);
  ::_exit(refused && untouched && freshWorks ? 0 : 20);
}

TEST(PinnedProcess, APidTakenOverByAnotherProcessIsNeverSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
    const pid_t init = ::fork();
    if (init == 0) PidReuseInNamespace();
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 30);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no PID namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "13: ns_last_pid not writable, 14: the PID was not reused, "
                                       "20: the old handle reached the new process";
}

// A child that waits for a byte, then runs `then` (exec or setuid), then sleeps.
pid_t Child(int& trigger, void (*then)()) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char c;
    if (::read(fds[0], &c, 1) == 1) then();
    ::pause();
    ::_exit(0);
  }
  ::close(fds[0]);
  trigger = fds[1];
  return pid;
}

TEST(PinnedProcess, AnotherProgramOrAnotherUserIsNoLongerTheListedProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  struct Case {
    const char* what;
    void (*then)();
    const char* refusal;
  };
  const Case cases[] = {
      {"execs another program",
       [] {
         char sleep[] = "sleep";
         char arg[] = "30";
         char* argv[] = {sleep, arg, nullptr};
         ::execvp("sleep", argv);
       },
       "no longer runs the listed program"},
      {"changes its user",
       [] {
         if (::setresuid(1501, 1501, 1501) != 0) ::_exit(1);
       },
       "no longer runs as user 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int trigger = -1;
    const pid_t pid = Child(trigger, c.then);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && !ReadStartTicks("/proc", pid); ++i) ::usleep(1000);
    auto pin = PinnedProcess::Pin(IdentityOf(pid));
    ASSERT_TRUE(pin) << pin.error();
    EXPECT_TRUE((*pin)->Check());
    auto root = (*pin)->ReadEntryLink("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, "/");
    ASSERT_EQ(::write(trigger, "x", 1), 1);
    ::close(trigger);
    Status refused = Ok();
    for (int i = 0; i < 500 && refused; ++i) {
      refused = (*pin)->Check();
      if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(c.refusal), std::string::npos) << refused.error();
    EXPECT_FALSE((*pin)->Signal(SIGKILL));
    EXPECT_FALSE((*pin)->OpenEntry("root", O_PATH | O_DIRECTORY));
    EXPECT_TRUE(Alive(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // A process that is gone cannot be pinned.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_FALSE(PinnedProcess::Pin(PinnedIdentity{{gone, 1}, 0, 0, 0}));
}

// A clock the budget tests move by hand.
struct HandClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  SteadyClock Fn() {
    return [this] { return t; };
  }
};

TEST(WalkBudget, EachUserSpendsOnlyItsOwnShareWhichFillsAgainOverAPeriod) {
  using namespace std::chrono_literals;
  HandClock clock;
  WalkBudget b({.perUser = 1000, .period = 5s, .perWalk = 600, .small = 10, .now = clock.Fn()});
  const ProcessIdentity p1{101, 1}, p2{102, 1}, p3{103, 1};
  // A resumable walk takes a part, at most perWalk; the share runs out.
  EXPECT_EQ(b.Take(1500, p1, 5000, true), 600u);
  EXPECT_EQ(b.Take(1500, p2, 5000, true), 400u);
  EXPECT_EQ(b.Take(1500, p3, 5000, true), 0u);
  EXPECT_EQ(b.Deferred(), 1u);
  // Another user's share is its own.
  EXPECT_EQ(b.Take(1600, p1, 5000, true), 600u);
  // Small walks always go, on the user's share.
  EXPECT_EQ(b.Take(1500, p1, 10, false), 10u);
  // Half a period refills half the share; what a walk did not use comes back.
  clock.t += 2500ms;
  EXPECT_EQ(b.Take(1500, p3, 5000, true), 490u);
  b.Settle(1500, 90);
  EXPECT_EQ(b.Take(1500, p3, 5000, true), 90u);
  // A walk that cannot be resumed gets all or nothing; one larger than the
  // share gets all once the share is full, and the user then pays it back.
  clock.t += 5s;
  EXPECT_EQ(b.Take(1500, p1, 800, false), 800u);
  EXPECT_EQ(b.Take(1500, p1, 300, false), 0u);
  clock.t += 5s;
  EXPECT_EQ(b.Take(1500, p1, 3000, false), 3000u);
  clock.t += 5s;
  EXPECT_EQ(b.Take(1500, p1, 100, false), 0u);
  clock.t += 10s;
  EXPECT_EQ(b.Take(1500, p1, 100, false), 100u);
}

TEST(WalkBudget, WithinAUserEveryProcessGetsItsTurn) {
  using namespace std::chrono_literals;
  HandClock clock;
  WalkBudget b({.perUser = 100, .period = 5s, .perWalk = 100, .small = 0, .now = clock.Fn()});
  const ProcessIdentity first{101, 1}, second{102, 1}, gone{103, 1};
  EXPECT_EQ(b.Take(1500, first, 500, true), 100u);
  EXPECT_EQ(b.Take(1500, second, 500, true), 0u);  // waits
  clock.t += 5s;
  // The first had its turn while the second waits: the second goes first.
  EXPECT_EQ(b.Take(1500, first, 400, true), 0u);
  EXPECT_EQ(b.Take(1500, second, 500, true), 100u);
  clock.t += 5s;
  EXPECT_EQ(b.Take(1500, first, 400, true), 100u);  // everyone had a turn: the next round
  // A process that waited and then stopped asking (gone) holds nobody up for long.
  EXPECT_EQ(b.Take(1500, gone, 500, true), 0u);
  clock.t += 5s;
  EXPECT_EQ(b.Take(1500, first, 300, true), 0u);
  clock.t += 15s;
  EXPECT_EQ(b.Take(1500, first, 300, true), 100u);
}

// A child holding `fds` copies of /dev/null, then `held` above them (a file
// it keeps open), then `gone` (a file it opens and the test deletes); it
// opens one more descriptor for every byte on `more`, and tells `ready`
// after each.
struct Holder {
  pid_t pid = -1;
  int more = -1;
  int ready = -1;
};
Holder StartHolder(int fds, const std::string& held, const std::string& gone) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(in[1]);
    ::close(out[0]);
    const int null = ::open("/dev/null", O_RDONLY);
    for (int i = 0; i < fds; ++i) (void)::fcntl(null, F_DUPFD, 3);
    (void)::open(held.c_str(), O_RDONLY);
    (void)::open(gone.c_str(), O_RDONLY);
    char c = 'r';
    (void)::write(out[1], &c, 1);
    while (::read(in[0], &c, 1) == 1) {
      (void)::open("/dev/null", O_RDONLY);
      (void)::write(out[1], &c, 1);
    }
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  char c;
  if (::read(out[0], &c, 1) != 1) return {};
  return Holder{pid, in[1], out[0]};
}

// The descriptor table of a process holding thousands of descriptors, walked
// within a budget: in parts, scan after scan; the descriptor that answered is
// looked at first next time; a negative answer is given again without a walk
// while the process does nothing, and walked again once it does; a deleted
// file is found by its name, and not finding it stands while its directory
// stays as it was.
TEST(PinnedProcess, ManyDescriptorsAreWalkedInPartsAndWhatWasFoundIsKept) {
  using namespace std::chrono_literals;
  vx::testing::TempDir dir;
  const std::string held = (dir / "held.php").string(), gone = (dir / "gone.php").string();
  const std::string other = (dir / "other.php").string();
  for (const auto& f : {held, gone, other}) vx::testing::WriteFile(f, "<?php\n");
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 3100) GTEST_SKIP() << "needs 3100 descriptors";
  const Holder h = StartHolder(3000, held, gone);
  ASSERT_GT(h.pid, 0);
  struct stat goneSt{};
  ASSERT_EQ(::stat(gone.c_str(), &goneSt), 0);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  HandClock clock;
  auto budget = std::make_shared<WalkBudget>(
      WalkBudget::Options{.perUser = 1000, .period = 5s, .perWalk = 1000, .small = 16, .now = clock.Fn()});
  auto pin = PinnedProcess::Pin(IdentityOf(h.pid), "/proc", budget);
  ASSERT_TRUE(pin) << pin.error();
  const PinnedProcess& p = **pin;
  struct stat heldSt{}, otherSt{}, dirSt{};
  ASSERT_EQ(::stat(held.c_str(), &heldSt), 0);
  ASSERT_EQ(::stat(other.c_str(), &otherSt), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &dirSt), 0);

  // 1000 descriptors a period: the file above 3000 copies is found at the fourth.
  Result<bool> holds = Fail("not asked");
  int calls = 0;
  for (; calls < 10 && !holds; ++calls, clock.t += 5s) {
    holds = p.Holds(heldSt.st_dev, heldSt.st_ino);
    if (!holds) {
      EXPECT_NE(holds.error().message().find("the rest are walked at the next scan"), std::string::npos);
    }
  }
  ASSERT_TRUE(holds) << holds.error();
  EXPECT_TRUE(*holds);
  EXPECT_EQ(calls, 4);
  // Asked again with the share spent: the descriptor that answered is looked at alone.
  ASSERT_EQ(budget->Take(0, ProcessIdentity{2, 1}, 1000, false), 1000u);
  EXPECT_TRUE(p.Holds(heldSt.st_dev, heldSt.st_ino).value_or(false));

  // Past its start-up, a process that does nothing holds what it held: the
  // negative answer is given again with no share left, until it opens something.
  while (StartedWithin(IdentityOf(h.pid).id, kStartingSeconds)) std::this_thread::sleep_for(50ms);
  Result<bool> notHeld = Fail("not asked");
  for (int i = 0; i < 10 && !notHeld; ++i, clock.t += 5s) notHeld = p.Holds(otherSt.st_dev, otherSt.st_ino);
  ASSERT_TRUE(notHeld) << notHeld.error();
  EXPECT_FALSE(*notHeld);
  ASSERT_EQ(budget->Take(0, ProcessIdentity{2, 1}, 1000, false), 1000u);
  EXPECT_FALSE(p.Holds(otherSt.st_dev, otherSt.st_ino).value_or(true));
  char c = 'x';
  ASSERT_EQ(::write(h.more, &c, 1), 1);
  ASSERT_EQ(::read(h.ready, &c, 1), 1);
  auto again = p.Holds(otherSt.st_dev, otherSt.st_ino);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("share of walks is spent"), std::string::npos);

  // The deleted file, by its name; a name it does not hold, remembered while
  // the directory stays as it was.
  Result<std::optional<int>> deleted = Fail("not asked");
  for (int i = 0; i < 10 && !deleted; ++i, clock.t += 5s) deleted = p.HoldsDeleted(gone, &dirSt);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->has_value());
  // Asked again before a kill, with no share left: by its name without the
  // directory, or by the identity of what was read, that descriptor answers.
  ASSERT_EQ(budget->Take(0, ProcessIdentity{2, 1}, 1000, false), 1000u);
  EXPECT_EQ(p.HoldsDeleted(gone, nullptr).value_or(std::nullopt), *deleted);
  EXPECT_TRUE(p.Holds(goneSt.st_dev, goneSt.st_ino).value_or(false));
  clock.t += 5s;
  Result<std::optional<int>> none = Fail("not asked");
  for (int i = 0; i < 10 && !none; ++i, clock.t += 5s) none = p.HoldsDeleted(other, &dirSt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  ASSERT_EQ(budget->Take(0, ProcessIdentity{2, 1}, 1000, false), 1000u);
  EXPECT_TRUE(p.HoldsDeleted(other, &dirSt).has_value());
  vx::testing::WriteFile(dir / "new.php", "");
  ASSERT_EQ(::stat(dir.path().c_str(), &dirSt), 0);
  EXPECT_FALSE(p.HoldsDeleted(other, &dirSt).has_value());

  ::close(h.more);
  ::close(h.ready);
  ::kill(h.pid, SIGKILL);
  ::waitpid(h.pid, nullptr, 0);
}

TEST(ReadStartTicks, ReadsField22OfStat) {
  vx::testing::TempDir dir;
  std::filesystem::create_directories(dir / "42");
  // A command name with blanks and a parenthesis does not shift the fields.
  vx::testing::WriteFile(dir / "42/stat",
                         "42 (php (x) y) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 12345 100\n");
  EXPECT_EQ(ReadStartTicks(dir.path().string(), 42), 987654u);
  EXPECT_EQ(ReadStartTicks(dir.path().string(), 43), std::nullopt);
  vx::testing::WriteFile(dir / "42/stat", "42 (php) S 1 42\n");
  EXPECT_EQ(ReadStartTicks(dir.path().string(), 42), std::nullopt);
  // This process, as the kernel writes it.
  EXPECT_NE(ReadStartTicks("/proc", ::getpid()), std::nullopt);
}

}  // namespace
}  // namespace vx::processanalysis
