// The whole daemon with hosting users who try to make root reach what is not
// theirs: open a pipe or device their code names, read another user's file
// through a title or a descriptor they hold, take the scratch directory whose
// name peers know, or have a copy of the host's own software published as
// malware. Real php and python processes of the users, in the daemon's
// private mount namespace.

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/auth/login.h"
#include "pkg/util/exec.h"
#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another hosting user, whose files the first one goes after.
constexpr uid_t kVictimUid = kScenarioUid + 1;
constexpr char kVictimHome[] = "/var/www/vxvictim";

// Running code that starts `program` the way the suite's rule recognises.
std::string StartsProgram(const std::string& program) {
  return "sleep(120); $x = '%3C%3Fphp%20%20%20run%28%22" + program + "%20%26%20%3E%20';";
}

class RootReach : public DaemonScenarioTest {
 protected:
  void Prepare() { PrepareServer(d_, central_.url(), {{"module_enabled", 1}, {"is_enabled_auditd", 0}}); }

  void StartAndWaitRunning() {
    d_.Start();
    ASSERT_TRUE(WaitFor([&] { return PidFrom(kScenarioPidFile) > 0; }, 40s)) << d_.Log() << d_.Stderr();
  }

  [[nodiscard]] pid_t PidFrom(const std::string& file) const {
    const std::string text = ReadFile(d_.Host(file));
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
  }

  // Runs `argv` inside the namespace as `uid`: its exit status and output.
  std::pair<int, std::string> RunAs(uid_t uid, const std::vector<std::string>& argv) const {
    const std::string id = std::to_string(uid);
    std::vector<std::string> full = {
        "nsenter",        "-t", std::to_string(d_.pid()), "-m", "--", "setpriv", "--reuid=" + id, "--regid=" + id,
        "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    auto r = DefaultRunner().Run(full, {.timeout = 30s, .combine_output = true});
    return {r.ok() ? 0 : r.exit_status, r.out};
  }

  // Rows of the cache, of any user, whose content hash is `md5`.
  int RowsWithHash(const std::string& md5) const {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(d_.Host(kScenarioCacheDb).c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(h);
      return -1;
    }
    sqlite3_busy_timeout(h, 5000);
    int n = -1;
    const std::string sql = fmt::format("SELECT count(*) FROM process_info WHERE hex(hash) = upper('{}')", md5);
    sqlite3_exec(
        h, sql.c_str(),
        [](void* v, int, char** cols, char**) {
          *static_cast<int*>(v) = cols[0] != nullptr ? std::atoi(cols[0]) : -1;
          return 0;
        },
        &n, nullptr);
    sqlite3_close(h);
    return n;
  }

  std::string Calls() const { return ReadFile(d_.Host(std::string(kScenarioStubDir) + "/calls.log")); }
};

// A user names another user's private file (wp-config.php, 0600, in a home
// others may only pass through) in a python title, and holds it as standard
// input of php through a path-only descriptor: root reads neither, so no
// hash or size of it reaches the cache or the log. The user's own script and
// standard input are read as before.
TEST_F(RootReach, AnotherUsersFileIsReadNeitherByNameNorThroughADescriptor) {
  Prepare();
  const std::string secret = std::string(kVictimHome) + "/wp-config.php";
  const std::string secretCode = "<?php define('DB_PASSWORD', 'vx-victim-secret');\n";
  d_.Put(secret, secretCode, 0600);
  ASSERT_EQ(::chown(d_.Host(secret).c_str(), kVictimUid, kVictimUid), 0);
  ASSERT_EQ(::chown(d_.Host(kVictimHome).c_str(), kVictimUid, kVictimUid), 0);
  ASSERT_EQ(::chmod(d_.Host(kVictimHome).c_str(), 0711), 0);
  const std::string home = kScenarioHome;
  // Python sleeps in its start-up, before it would open the file it names.
  PutUserScript(d_, "lib/sitecustomize.py", "import time\ntime.sleep(120)\n");
  PutUserScript(d_, "slow.php", "<?php sleep(120);\n");
  const std::string ownMd5 = PutUserScript(d_, "own.php", "<?php /* vx-root-reach own script */ sleep(120);\n");
  const std::string inputMd5 = PutUserScript(d_, "input.php", "<?php /* vx-root-reach own standard input */\n");
  ::chown(d_.Host(home + "/lib").c_str(), kScenarioUid, kScenarioUid);
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());

  const pid_t named = children_.Add(
      d_.SpawnInside({"env", "PYTHONPATH=" + home + "/lib", "/usr/bin/python3", secret}, kScenarioUid, home));
  const pid_t held = children_.Add(
      d_.SpawnInside({"/usr/bin/python3", "-c",
                      fmt::format("import os\nfd = os.open('{}', os.O_PATH)\nos.dup2(fd, 0)\n"
                                  "os.execv('/usr/bin/php', ['php', '-d', 'auto_prepend_file={}/slow.php'])\n",
                                  secret, home)},
                     kScenarioUid, home));
  children_.Add(d_.SpawnInside({"php", home + "/own.php"}, kScenarioUid, home));
  children_.Add(
      d_.SpawnInside({"sh", "-c", fmt::format("exec php -d auto_prepend_file={0}/slow.php < {0}/input.php", home)},
                     kScenarioUid, home));

  // The user's own files are read and recorded...
  ASSERT_TRUE(WaitFor([&] { return RowsWithHash(ownMd5) == 1 && RowsWithHash(inputMd5) == 1; }, 25s)) << d_.Log();
  // ... and two scans later the other user's file still is not.
  std::this_thread::sleep_for(11s);
  EXPECT_FALSE(WaitChild(named, 0ms).has_value());
  EXPECT_FALSE(WaitChild(held, 0ms).has_value());
  EXPECT_EQ(RowsWithHash(Md5Hex(secretCode)), 0);
  const std::string log = d_.Log();
  EXPECT_EQ(log.find(Md5Hex(secretCode)), std::string::npos) << log;
  EXPECT_EQ(log.find(fmt::format("Path: [{}]", secret)), std::string::npos) << log;
  EXPECT_EQ(ReadFile(d_.Host(secret)), secretCode);
}

// Running code names a pipe of its user as the program it starts. Root
// never opens it but to look at what it is (O_PATH: no open of a device or a
// pipe happens), and says so once, not on every scan. The daemon runs under
// strace, which shows every open it makes of that name.
TEST_F(RootReach, APipeThatRunningCodeNamesIsNeverOpened) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace (scripts/setup.sh installs it)";
  Prepare();
  const std::string home = kScenarioHome;
  const std::string pipe = home + "/pipe";
  PutUserScript(d_, ".keep", "");
  d_.SetWrapper(
      {"/usr/bin/strace", "-ff", "-qq", "-s", "256", "-o", "/run/vx-strace", "-e", "trace=open,openat,openat2,creat"});
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());
  // strace stays when the daemon is signalled through it: ended by its own PID.
  const std::shared_ptr<void> stop(nullptr, [this](void*) {
    if (const pid_t p = PidFrom(kScenarioPidFile); p > 0) ::kill(p, SIGKILL);
  });
  ASSERT_EQ(RunAs(kScenarioUid, {"mkfifo", pipe}).first, 0);
  const pid_t php = children_.Add(d_.SpawnInside({"php", "-r", StartsProgram(pipe)}, kScenarioUid, home));

  const std::string refused = fmt::format(
      "Error: started program [{}] is not a regular file of the process's user; it is left alone (not a regular file)",
      pipe);
  ASSERT_TRUE(d_.WaitForLog(refused, 20s)) << d_.Log();
  std::this_thread::sleep_for(11s);  // two scans more
  EXPECT_EQ(CountOf(d_.Log(), refused), 1) << d_.Log();
  EXPECT_FALSE(WaitChild(php, 0ms).has_value());
  EXPECT_EQ(Calls().find("--publish"), std::string::npos);

  std::vector<std::string> opens;
  for (const auto& e : fs::directory_iterator(d_.Host("/run/vx-strace").parent_path())) {
    if (!e.path().filename().string().starts_with("vx-strace.")) continue;
    std::istringstream lines(ReadFile(e.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"" + pipe + "\"") != std::string::npos) opens.push_back(line);
    }
  }
  EXPECT_GE(opens.size(), 3u);  // looked at on every scan...
  for (const auto& line : opens) EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;  // ... never opened
}

// A user makes the scratch directory before the module does: it is moved
// aside unchanged, and root's own takes its place, so inline code is written
// out, watched and, once the suite's scanner takes its file away, killed as
// usual. After a clean-up of /tmp the user takes the name again before the
// next code: taken back again.
TEST_F(RootReach, AScratchDirectoryAUserMadeIsTakenBackAndInlineCodeWatchedAndKilled) {
  Prepare();
  PutUserScript(d_, ".keep", "");
  central_.SetFault(auth::kLoginPath, Fault{.status = 503});
  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Error: while bootstrapping agent: ", 20s)) << d_.Log() << d_.Stderr();
  ASSERT_EQ(RunAs(kScenarioUid, {"mkdir", "-m", "777", kScenarioScratch}).first, 0);
  ASSERT_EQ(RunAs(kScenarioUid, {"touch", std::string(kScenarioScratch) + "/planted"}).first, 0);
  central_.ClearFaults();
  ASSERT_TRUE(WaitFor([&] { return PidFrom(kScenarioPidFile) > 0; }, 30s)) << d_.Log();

  const std::string code = "sleep(120); /* vx-root-reach watched */";
  const pid_t php = children_.Add(d_.SpawnInside({"php", "-r", code}, kScenarioUid, kScenarioHome));
  const std::string codeFile = std::string(kScenarioScratch) + "/" + Md5Hex(code) + ".php";
  ASSERT_TRUE(WaitFor([&] { return d_.RunInside({"test", "-f", codeFile}).first == 0; }, 20s)) << d_.Log();
  EXPECT_EQ(d_.RunInside({"stat", "-c", "%F %U %a", kScenarioScratch}).second, "directory root 700\n");
  auto aside = d_.RunInside({"find", "/tmp", "-maxdepth", "2", "-path", "/tmp/vx_running_codes.*"}).second;
  EXPECT_EQ(CountOf(aside, "\n"), 2) << aside;  // the user's directory and its file, as they were
  EXPECT_NE(aside.find("/planted\n"), std::string::npos) << aside;

  // The suite's scanner removes the file of code it found malicious.
  ASSERT_EQ(d_.RunInside({"rm", codeFile}).first, 0);
  auto st = children_.Wait(php, 20s);
  ASSERT_TRUE(st.has_value()) << d_.Log();
  EXPECT_EQ(*st, 128 + SIGKILL);
  EXPECT_NE(d_.Log().find(fmt::format("Killing process [{}]", php)), std::string::npos) << d_.Log();

  // /tmp is cleaned, and the user is first again.
  ASSERT_EQ(d_.RunInside({"rm", "-rf", kScenarioScratch}).first, 0);
  ASSERT_EQ(RunAs(kScenarioUid, {"mkdir", "-m", "777", kScenarioScratch}).first, 0);
  const std::string next = "sleep(120); /* vx-root-reach watched again */";
  children_.Add(d_.SpawnInside({"php", "-r", next}, kScenarioUid, kScenarioHome));
  const std::string nextFile = std::string(kScenarioScratch) + "/" + Md5Hex(next) + ".php";
  ASSERT_TRUE(WaitFor([&] { return d_.RunInside({"test", "-f", nextFile}).first == 0; }, 20s)) << d_.Log();
  EXPECT_EQ(d_.RunInside({"stat", "-c", "%F %U %a", kScenarioScratch}).second, "directory root 700\n");
  aside = d_.RunInside({"find", "/tmp", "-maxdepth", "1", "-name", "vx_running_codes.*", "-user", "vxuser"}).second;
  EXPECT_EQ(CountOf(aside, "\n"), 2) << aside;
}

// A user copies a root-owned PHP build of the control panel's layout under
// /opt and starts the copy from running code: the processes are killed, but
// the host's own software is never published as a signature.
TEST_F(RootReach, ACopyOfAPanelsPhpBuildIsKilledButNeverPublished) {
  Prepare();
  const std::string build = "/opt/cpanel/ea-php82/root/usr/bin/php";
  // A program of its own content (a runnable one with bytes appended), so
  // no package list knows it.
  d_.Put(build, ReadFile("/usr/bin/sleep") + "\n# vx-root-reach ea-php82 build\n", 0755);
  const std::string home = kScenarioHome;
  const std::string copy = home + "/mybuild";
  PutUserScript(d_, ".keep", "");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());
  ASSERT_EQ(RunAs(kScenarioUid, {"cp", build, copy}).first, 0);
  const pid_t running = children_.Add(d_.SpawnInside({copy, "120"}, kScenarioUid, home));
  const pid_t php = children_.Add(d_.SpawnInside({"php", "-r", StartsProgram(copy)}, kScenarioUid, home));

  auto st = children_.Wait(php, 25s);
  ASSERT_TRUE(st.has_value()) << d_.Log();
  EXPECT_EQ(*st, 128 + SIGKILL);
  st = children_.Wait(running, 10s);
  ASSERT_TRUE(st.has_value()) << d_.Log();
  EXPECT_EQ(*st, 128 + SIGKILL);
  EXPECT_TRUE(d_.WaitForLog(fmt::format("No signature is made of [{}]: its content is identical to the system "
                                        "program {}",
                                        copy, build),
                            5s))
      << d_.Log();
  EXPECT_EQ(Calls().find("--publish"), std::string::npos) << Calls();
}

}  // namespace
}  // namespace vx::testing
