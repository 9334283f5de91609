// The whole daemon with hosting users beside it, who may run any code and
// plant any file they can: what root keeps about users stays closed to them,
// secrets are never open to them, links they plant steer nothing, their
// process names make root signal nothing, and their text cannot forge a line
// of root's log. Standalone services started the usual way keep running.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/auth/login.h"
#include "pkg/util/exec.h"
#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A second hosting user, with no business in the first one's files.
constexpr uid_t kOtherUid = kScenarioUid + 1;
constexpr char kLogDir[] = "/var/log/vantrixo-process-analysis";
constexpr char kLogFile[] = "/var/log/vantrixo-process-analysis/process_analysis.log";

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class HostingUser : public DaemonScenarioTest {
 protected:
  void Prepare() { PrepareServer(d_, central_.url(), {{"module_enabled", 1}, {"is_enabled_auditd", 0}}); }

  void StartAndWaitRunning(const std::vector<std::string>& args = {}) {
    d_.Start(args);
    // The file may be seen before its number is in it.
    ASSERT_TRUE(WaitFor([&] { return PidFrom(kScenarioPidFile) > 0; }, 40s)) << d_.Log() << d_.Stderr();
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

  // A dispatcher whose worker keeps the output it inherited, as `node app.js &` does.
  void PrepareStandalone() {
    PrepareStandaloneServices(d_,
                              "#!/bin/bash\n"
                              "case \"$1\" in\n"
                              "start) \"$0\" run & echo $! > /var/run/vantrixo-dispatcher.pid ;;\n"
                              "run) echo dispatcher worker up; while :; do sleep 1; done ;;\n"
                              "esac\n");
  }

  [[nodiscard]] pid_t PidFrom(const std::string& file) const {
    const std::string text = ReadFile(d_.Host(file));
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
  }
};

// The log, the cache and the running code hold every user's titles, paths
// and code: no other user reads them. A line feed in a directory name comes
// out escaped in one line of the log.
TEST_F(HostingUser, CannotReadTheLogTheCacheOrAnotherUsersCodeNorForgeALogLine) {
  Prepare();
  // A directory whose name carries a line feed and the head of a log line.
  const std::string forged = "I0101 00:00:00.000000       1 daemon.cc:1] Graceful shutdown complete";
  const std::string site = std::string(kScenarioHome) + "/site\n" + forged;
  const std::string evilCode = "<?php\n// vx-hosting malware\nsleep(120);\n";
  d_.Put(site + "/evil.php", evilCode);
  for (const std::string& p : {std::string(kScenarioHome), site, site + "/evil.php"}) {
    ASSERT_EQ(::chown(d_.Host(p).c_str(), kScenarioUid, kScenarioUid), 0) << p;
  }
  // The cache as the suite left it: readable by all.
  ASSERT_TRUE(PutVerdict(d_, site + "/evil.php", evilCode, 2));
  ASSERT_EQ(::chmod(d_.Host(kScenarioCacheDb).c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());

  const pid_t evil = children_.Add(d_.SpawnInside({"php", "./evil.php"}, kScenarioUid, site));
  const std::string inlineCode = "sleep(120); /* vx-hosting inline secret */";
  children_.Add(d_.SpawnInside({"php", "-r", inlineCode}, kScenarioUid, kScenarioHome));
  const std::string codeFile = std::string(kScenarioScratch) + "/" + Md5Hex(inlineCode) + ".php";
  ASSERT_TRUE(WaitFor([&] { return d_.RunInside({"test", "-f", codeFile}).first == 0; }, 20s)) << d_.Log();
  auto st = children_.Wait(evil, 20s);
  ASSERT_TRUE(st.has_value()) << d_.Log();
  EXPECT_EQ(*st, 128 + SIGKILL);

  // Another hosting user is refused each of them.
  for (const std::string& path : {std::string(kLogFile), std::string(kScenarioCacheDb), codeFile}) {
    auto [rc, out] = RunAs(kOtherUid, {"cat", path});
    EXPECT_NE(rc, 0) << path << ": " << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << path << ": " << out;
  }
  EXPECT_NE(RunAs(kOtherUid, {"ls", kScenarioScratch}).first, 0);
  EXPECT_NE(RunAs(kOtherUid, {"ls", kLogDir}).first, 0);
  EXPECT_EQ(ModeOf(d_.Host(kLogDir)), 0750u);
  EXPECT_EQ(ModeOf(d_.Host(kLogFile)), 0640u);
  EXPECT_EQ(ModeOf(d_.Host(kScenarioCacheDb)) & 07, 0u);
  EXPECT_EQ(ModeOf(d_.Host(fs::path(kScenarioCacheDb).parent_path().string())) & 07, 0u);
  EXPECT_EQ(d_.RunInside({"stat", "-c", "%a %U", kScenarioScratch}).second, "700 root\n");

  // One line, the line feed escaped; no line of the log begins with the user's text.
  const std::string log = d_.Log();
  const std::string escaped = std::string(kScenarioHome) + "/site\\n" + forged + "/evil.php";
  EXPECT_NE(log.find(fmt::format("Malware detected. UserName: [{}] Path: [{}]", kScenarioUser, escaped)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  // The daemon's own multi-line entry keeps its layout.
  EXPECT_NE(log.find("Configuration loaded: {\n  \"apiUrl\""), std::string::npos) << log;
}

// Links a user plants where root works steer nothing. The log directory's
// name (which even -version used to chmod 0777): a one-shot command does not
// touch it at all. The scratch directory's name, which peers know: the link is
// moved aside unchanged and root's own directory is made and used in its place.
TEST_F(HostingUser, PlantedLinksAtTheScratchAndLogDirectoriesAreNeitherChangedNorUsed) {
  Prepare();
  d_.Put("/var/lib/vx-victim/shadow", "root:secret\n", 0600);
  ::chmod(d_.Host("/var/lib/vx-victim").c_str(), 0700);
  fs::create_directories(d_.Host(kLogDir).parent_path());
  fs::create_symlink("/var/lib/vx-victim/shadow", d_.Host(kLogDir));
  d_.Start({"-version"});
  ASSERT_EQ(d_.WaitExit(20s), 0) << d_.Stderr();
  EXPECT_EQ(ModeOf(d_.Host("/var/lib/vx-victim/shadow")), 0600u);
  EXPECT_EQ(fs::read_symlink(d_.Host(kLogDir)), "/var/lib/vx-victim/shadow");
  EXPECT_EQ(ReadFile(d_.Host("/var/lib/vx-victim/shadow")), "root:secret\n");
  EXPECT_EQ(d_.Stderr().find("Error"), std::string::npos) << d_.Stderr();
  fs::remove(d_.Host(kLogDir));

  // The scratch directory is made when the module starts: the central
  // service refuses the login until the user has planted the link.
  central_.SetFault(auth::kLoginPath, Fault{.status = 503});
  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Error: while bootstrapping agent: ", 20s)) << d_.Log() << d_.Stderr();
  const std::string target = std::string(kScenarioHome) + "/mine";
  d_.Put(target + "/.keep", "");
  ::chown(d_.Host(target).c_str(), kScenarioUid, kScenarioUid);
  ::chmod(d_.Host(target).c_str(), 0777);
  ASSERT_EQ(RunAs(kScenarioUid, {"ln", "-s", target, kScenarioScratch}).first, 0);
  central_.ClearFaults();
  ASSERT_TRUE(WaitFor([&] { return PidFrom(kScenarioPidFile) > 0; }, 30s)) << d_.Log();

  const std::string inlineCode = "sleep(120); /* vx-hosting planted */";
  children_.Add(d_.SpawnInside({"php", "-r", inlineCode}, kScenarioUid, kScenarioHome));
  const std::string codeFile = std::string(kScenarioScratch) + "/" + Md5Hex(inlineCode) + ".php";
  ASSERT_TRUE(WaitFor([&] { return d_.RunInside({"test", "-f", codeFile}).first == 0; }, 20s)) << d_.Log();
  // Root's own directory, used; the user's link moved aside as it was, its
  // target and content untouched and holding nothing of root's.
  EXPECT_EQ(d_.RunInside({"stat", "-c", "%F %U %a", kScenarioScratch}).second, "directory root 700\n");
  const std::string aside = d_.RunInside({"find", "/tmp", "-maxdepth", "1", "-name", "vx_running_codes.*"}).second;
  ASSERT_EQ(CountOf(aside, "\n"), 1) << aside;
  const std::string asidePath = aside.substr(0, aside.size() - 1);
  EXPECT_EQ(d_.RunInside({"stat", "-c", "%F %U", asidePath}).second, "symbolic link vxuser\n");
  EXPECT_EQ(d_.RunInside({"readlink", asidePath}).second, target + "\n");
  EXPECT_NE(d_.Log().find("moved aside unchanged to " + asidePath), std::string::npos) << d_.Log();
  EXPECT_EQ(ModeOf(d_.Host(target)), 0777u);
  EXPECT_TRUE(fs::exists(d_.Host(target + "/.keep")));
  EXPECT_EQ(std::distance(fs::directory_iterator(d_.Host(target)), fs::directory_iterator()), 1);
  EXPECT_TRUE(d_.running());
}

// Standalone: a user's process named like the queue is left alone and the
// queue is not restarted; an administrator's look at the dispatcher's script
// is left alone; the dispatcher, whose worker keeps its output, is started at
// once and still runs past the minute the start used to wait before killing it.
TEST_F(HostingUser, ProcessesNamedLikeTheServicesAreLeftAloneAndTheDispatcherKeepsRunning) {
  Prepare();
  PrepareStandalone();
  StandaloneServicesReaper reap(d_);
  const auto t0 = std::chrono::steady_clock::now();
  d_.Start({"-standalone"});
  ASSERT_TRUE(d_.WaitForLog("vantrixo-dispatcher started successfully.", 30s)) << d_.Log() << d_.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  ASSERT_TRUE(d_.WaitForLog("vantrixo-mq started successfully", 10s)) << d_.Log();
  ASSERT_TRUE(WaitFor([&] { return PidFrom("/var/run/vantrixo-mq.pid") > 0; }, 10s));
  const pid_t queue = PidFrom("/var/run/vantrixo-mq.pid");
  const pid_t worker = PidFrom("/var/run/vantrixo-dispatcher.pid");
  ASSERT_TRUE(Alive(queue));
  ASSERT_TRUE(Alive(worker));

  const pid_t named =
      children_.Add(d_.SpawnInside({"bash", "-c", "exec -a vantrixo-mq-notes sleep 1000"}, kScenarioUid));
  const pid_t viewer = children_.Add(d_.SpawnInside({"tail", "-f", "/opt/vantrixo-dispatcher/daemon.js"}));
  // Past the old start limit of 60 s, with a health check every 5 s.
  std::this_thread::sleep_for(65s);
  // Children of the test: ended ones would linger as zombies, so ask waitpid.
  EXPECT_FALSE(WaitChild(named, 0ms).has_value());
  EXPECT_FALSE(WaitChild(viewer, 0ms).has_value());
  EXPECT_TRUE(Alive(queue));
  EXPECT_TRUE(Alive(worker));
  EXPECT_EQ(PidFrom("/var/run/vantrixo-mq.pid"), queue);
  EXPECT_EQ(PidFrom("/var/run/vantrixo-dispatcher.pid"), worker);
  const std::string log = d_.Log();
  EXPECT_EQ(CountOf(log, "🚀 Starting"), 2) << log;
  for (const char* never : {"rogue", "rouge", "🛑 Stopping", "is not running.", "Failed to run"}) {
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  }
}

// The secret files are never open to others from their creation on: the
// daemon runs under strace, and every file that becomes one of them is
// created closed and never opened up, and none is rewritten in place.
TEST_F(HostingUser, SecretFilesAreClosedFromTheirCreationOn) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace (scripts/setup.sh installs it)";
  Prepare();
  PrepareStandalone();
  StandaloneServicesReaper reap(d_);
  // One trace file per thread (-ff), so no call is split over two lines by another thread's.
  d_.SetWrapper({"/usr/bin/strace", "-ff", "-qq", "-y", "-s", "1024", "-o", "/run/vx-strace", "-e",
                 "trace=open,openat,creat,chmod,fchmod,fchmodat,rename,renameat,renameat2"});
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning({"-standalone"}));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(d_.Host("/var/lib/vantrixo/mqpass")); }, 20s)) << d_.Log();
  // The daemon ends; strace stays with the services it also traces.
  const pid_t daemon = PidFrom(kScenarioPidFile);
  ASSERT_GT(daemon, 0);
  ::kill(daemon, SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return !Alive(daemon); }, 15s));

  const std::set<std::string> secrets = {"/etc/vantrixo/serverInfo.json", "/var/lib/vantrixo/token.json",
                                         "/var/lib/vantrixo/token", "/var/lib/vantrixo/mqpass",
                                         "/opt/vantrixo-mq/etc/redis.conf"};
  for (const auto& s : secrets) {
    auto [rc, out] = RunAs(kScenarioUid, {"cat", s});
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << s << ": " << out;
  }
  std::string text;
  for (const auto& e : fs::directory_iterator(d_.Host("/run/vx-strace").parent_path())) {
    if (e.path().filename().string().starts_with("vx-strace.")) text += ReadFile(e.path());
  }
  ASSERT_FALSE(text.empty());
  // strace -y writes AT_FDCWD with the directory ("AT_FDCWD</>"). Names
  // that become a secret file by rename:
  std::set<std::string> becoming = secrets;
  std::set<std::string> renamedInto;
  static const RE2 kRename(
      R"re(rename(?:at2?)?\((?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]*)", (?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]*)")re");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string from, to;
    if (RE2::PartialMatch(line, kRename, &from, &to) && secrets.contains(to) && line.find(") = 0") != line.npos) {
      becoming.insert(from);
      renamedInto.insert(to);
    }
  }
  EXPECT_EQ(renamedInto, secrets) << "each secret file is written, and by rename";

  static const RE2 kOpen(
      R"re((?:open|openat)\((?:AT_FDCWD(?:<[^>]*>)?, |\d+<[^>]*>, )?"([^"]*)", ([A-Z_|]+)(?:, (0[0-7]*))?)re");
  static const RE2 kCreat(R"re(creat\("([^"]*)", (0[0-7]*))re");
  static const RE2 kChmod(R"re((?:chmod\(|fchmodat\(AT_FDCWD(?:<[^>]*>)?, )"([^"]*)", (0[0-7]*))re");
  static const RE2 kFchmod(R"re(fchmod\(\d+<([^>]*)>, (0[0-7]*))re");
  auto opensToOthers = [](const std::string& mode) {
    return mode.empty() || (std::stoul(mode, nullptr, 8) & 077) != 0;
  };
  std::vector<std::string> violations;
  int created = 0;  // creations seen, so the check cannot pass on a trace it does not read
  std::istringstream again(text);
  for (std::string line; std::getline(again, line);) {
    std::string path, flags, mode;
    if (RE2::PartialMatch(line, kOpen, &path, &flags, &mode) && becoming.contains(path)) {
      const bool creates = flags.find("O_CREAT") != std::string::npos;
      const bool writes = flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos ||
                          flags.find("O_TRUNC") != std::string::npos;
      created += creates ? 1 : 0;
      if ((creates && opensToOthers(mode)) || (writes && !creates)) violations.push_back(line);
    } else if ((RE2::PartialMatch(line, kCreat, &path, &mode) || RE2::PartialMatch(line, kChmod, &path, &mode) ||
                RE2::PartialMatch(line, kFchmod, &path, &mode)) &&
               becoming.contains(path) && opensToOthers(mode)) {
      violations.push_back(line);
    }
  }
  EXPECT_GE(created, static_cast<int>(secrets.size()));
  EXPECT_TRUE(violations.empty()) << fmt::format("{}", fmt::join(violations, "\n"));
  for (const auto& s : secrets) EXPECT_EQ(ModeOf(d_.Host(s)), 0600u) << s;
}

}  // namespace
}  // namespace vx::testing
