// The process handle against the real kernel: a PID taken over by another
// process between listing and action, a process that runs another program or
// another user since it was listed.

#include "internal/modules/processanalysis/scan/pin.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace vx::processanalysis
