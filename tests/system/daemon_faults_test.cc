// The whole daemon in a private mount namespace while its surroundings fail:
// the central service down, stalling or refusing, the command queue restarted,
// the cache file locked or read-only, the signature tool missing or hanging.
// Each test checks the error line in the log and that work goes on after it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/apiendpoint/endpoints.h"
#include "pkg/auth/login.h"
#include "pkg/common/files.h"
#include "pkg/util/exec.h"
#include "support/central_standin.h"
#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kCacheDir[] = "/var/lib/vantrixo/ProcessAnalysis/cache";
constexpr char kMqSock[] = "/var/lib/vantrixo/mq.sock";
constexpr char kStatusHeading[] = "\n=== Process Analysis Status ===";

class DaemonFaults : public DaemonScenarioTest {
 protected:
  // A server with the main agent and one hosting user, the module on, audit
  // off (the ps scan alone finds the test's processes), and a signature tool
  // stub unless `signatureTool` is empty.
  void Prepare(const std::string& apiUrl, const std::string& signatureTool = "#!/bin/sh\necho 'signature stored'\n") {
    PrepareServer(d_, apiUrl, {{"module_enabled", 1}, {"is_enabled_auditd", 0}});
    const std::string tool = std::string(kScenarioStubDir) + "/vantrixocli";
    if (signatureTool.empty()) {
      fs::remove(d_.Host(tool));
    } else {
      d_.Put(tool, signatureTool, 0755);
    }
  }
  void Prepare() { Prepare(central_.url()); }

  // A script of the user; its path inside the namespace.
  std::string PutScript(const std::string& name, const std::string& content) {
    PutUserScript(d_, name, content);
    return std::string(kScenarioHome) + "/" + name;
  }
  // Written from inside once the daemon runs (the overlay is mounted then).
  std::string PutScriptInside(const std::string& name, const std::string& content) {
    const std::string path = std::string(kScenarioHome) + "/" + name;
    d_.PutInside(path, content);
    EXPECT_EQ(d_.RunInside({"chown", fmt::format("{0}:{0}", kScenarioUid), path}).first, 0);
    return path;
  }

  // The cache file with the table and a verdict for `content` of `path`.
  void PutVerdict(const std::string& path, const std::string& content, int verdict) {
    auto s = testing::PutVerdict(d_, path, content, verdict);
    ASSERT_TRUE(s) << s.error();
  }

  // A known malware script, in place before the start.
  std::string PutMalware(const std::string& name) {
    const std::string code = "<?php\n// vx-faults malware " + name + "\nsleep(120);\n";
    const std::string path = PutScript(name, code);
    PutVerdict(path, code, 2);
    return path;
  }

  pid_t SpawnPhp(const std::string& path) {
    return children_.Add(d_.SpawnInside({"php", path}, kScenarioUid, kScenarioHome));
  }

  // The process ended by SIGKILL within `timeout`.
  void ExpectKilled(pid_t pid, std::chrono::milliseconds timeout) {
    auto st = children_.Wait(pid, timeout);
    ASSERT_TRUE(st.has_value()) << "process " << pid << " still running\n" << d_.Log();
    EXPECT_EQ(*st, 128 + SIGKILL);
    EXPECT_TRUE(d_.WaitForLog(fmt::format("Killing process [{}]", pid), 2s)) << d_.Log();
  }

  // Past the bootstrap (the PID file is written last) and past the module's
  // Init, which opens the cache and starts the scan.
  void StartAndWaitRunning() {
    d_.Start();
    ASSERT_TRUE(d_.WaitForLog("Starting Vantrixo Process Analysis", 20s)) << d_.Log() << d_.Stderr();
    ASSERT_TRUE(WaitFor([&] { return !d_.PidFileText().empty(); }, 30s)) << d_.Log();
    ASSERT_TRUE(d_.WaitForLog("Process Analysis module started.", 20s)) << d_.Log();
  }

  // Incidents that reached the stand-in for a process.
  bool KilledIncidentFor(pid_t pid) const {
    for (const auto& r : central_.Requests(apiendpoint::kIncidentSavePath)) {
      json body;
      try {
        body = r.Json();
      } catch (...) {
        continue;
      }
      for (const auto& i : body.value("incidents", json::array())) {
        for (const auto& p : i["GroupProcessInfo"].value("process_infos", json::array())) {
          if (i.value("IncidentType", "") == "Killed" && p.value("pid", 0) == pid) return true;
        }
      }
    }
    return false;
  }

  // SIGTERM ends the daemon within its 10-second bound and removes the PID file.
  void StopWithinBound() {
    const auto t0 = std::chrono::steady_clock::now();
    d_.Signal(SIGTERM);
    auto st = d_.WaitExit(12s);
    ASSERT_TRUE(st.has_value()) << "still running 12 s after SIGTERM\n" << d_.Log();
    EXPECT_EQ(*st, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 11s);
    EXPECT_FALSE(fs::exists(d_.Host(kScenarioPidFile)));
  }
};

TEST_F(DaemonFaults, BootstrapRetriesWhileTheCentralServiceIsDownAndStartsOnceItIsUp) {
  // The stand-in's port, closed for now.
  const int port = central_.port();
  const std::string url = central_.url();
  central_.Stop();
  Prepare(url);
  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Error: while bootstrapping agent: ", 8s, 2)) << d_.Log() << d_.Stderr();
  const std::string down = d_.Log();
  EXPECT_EQ(d_.PidFileText(), "");  // held, but naming no process yet
  EXPECT_EQ(down.find("Process Analysis module started."), std::string::npos) << down;
  EXPECT_EQ(down.find("Agent bootstrapped."), std::string::npos);

  CentralStandin late;
  ASSERT_TRUE(late.Start(port));
  ASSERT_TRUE(d_.WaitForLog("Agent bootstrapped.", 15s)) << d_.Log();
  EXPECT_TRUE(WaitFor([&] { return !d_.PidFileText().empty(); }, 10s)) << d_.Log();
  EXPECT_TRUE(d_.WaitForLog("Process Analysis module started.", 10s)) << d_.Log();
  EXPECT_FALSE(late.Requests(auth::kLoginPath).empty());
  StopWithinBound();
}

// The incident cannot be delivered: the kill stands, the failure is logged,
// and the next scan still finds and kills the next process.
class DaemonFaultsIncident : public DaemonFaults {
 protected:
  void Run(Fault fault, std::chrono::milliseconds errorWithin) {
    Prepare();
    const std::string first = PutMalware("evil1.php");
    const std::string second = PutMalware("evil2.php");
    central_.SetFault(apiendpoint::kIncidentSavePath, std::move(fault));
    ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());

    const pid_t p1 = SpawnPhp(first);
    ASSERT_NO_FATAL_FAILURE(ExpectKilled(p1, 15s));
    ASSERT_TRUE(d_.WaitForLog("Error: SendIncidentKilled error", errorWithin)) << d_.Log();

    // The fault applied once; the next scan kills and reports as usual.
    const pid_t p2 = SpawnPhp(second);
    ASSERT_NO_FATAL_FAILURE(ExpectKilled(p2, 15s));
    EXPECT_TRUE(WaitFor([&] { return KilledIncidentFor(p2); }, 10s)) << d_.Log();
    StopWithinBound();
  }
};

TEST_F(DaemonFaultsIncident, ServerErrorOnIncidentSave) { Run(Fault{.status = 500, .body = "boom", .times = 1}, 10s); }

TEST_F(DaemonFaultsIncident, IncidentSaveStallsPastTheHttpTimeLimit) {
  // The client gives up after 30 s; the stall lasts longer.
  Run(Fault{.status = 500, .stall = 40s, .times = 1}, 40s);
}

TEST_F(DaemonFaults, UnauthorizedForeverRenewsTheTokenOncePerCall) {
  Prepare();
  const std::string evil = PutMalware("evil.php");
  central_.SetFault(apiendpoint::kIncidentSavePath, Fault{.status = 401, .body = "{\"message\":\"Unauthorized\"}"});
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());
  const size_t loginsAtStart = central_.Requests(auth::kLoginPath).size();

  const pid_t pid = SpawnPhp(evil);
  ASSERT_NO_FATAL_FAILURE(ExpectKilled(pid, 15s));
  ASSERT_TRUE(d_.WaitForLog("Error: SendIncidentKilled error", 10s)) << d_.Log();
  // Long enough for a renewal loop to show; the incident is tried again
  // after a growing pause.
  std::this_thread::sleep_for(12s);
  StopWithinBound();
  // One login and two save requests per failed attempt (the stop may cut the
  // last attempt short), whatever else the scan found meanwhile.
  const std::string log = d_.Log();
  const size_t failures = static_cast<size_t>(CountOf(log, "Error: SendIncidentKilled error"));
  const size_t logins = central_.Requests(auth::kLoginPath).size() - loginsAtStart;
  const size_t saves = central_.Requests(apiendpoint::kIncidentSavePath).size();
  EXPECT_GE(failures, 2u) << log;
  EXPECT_LE(failures, 6u) << log;
  EXPECT_TRUE(logins == failures || logins == failures + 1) << logins << " logins\n" << log;
  EXPECT_TRUE(saves >= 2 * failures && saves <= 2 * failures + 2) << saves << " saves\n" << log;
  EXPECT_EQ(static_cast<size_t>(CountOf(log, "Renewing token.")), logins) << log;
}

TEST_F(DaemonFaults, CommandsWorkAgainAfterTheQueueIsRestarted) {
  Prepare();
  const std::string password = "faultSecret7";
  d_.Put("/var/lib/vantrixo/mqpass", ProcessToken(password), 0600);
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());
  const std::vector<std::string> server = {
      "redis-server", "--port", "0", "--unixsocket", kMqSock, "--unixsocketperm", "700", "--requirepass",
      password,       "--save", "",  "--appendonly", "no"};
  auto cli = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"redis-cli", "-s", kMqSock, "-a", password, "--no-auth-warning"};
    argv.insert(argv.end(), args.begin(), args.end());
    return d_.RunInside(argv);
  };
  auto subscribed = [&] {
    return cli({"pubsub", "numsub", "ProcessAnalysis"}).second.find("\n1") != std::string::npos;
  };
  const std::string status = R"({"moduleName":"ProcessAnalysis","className":"Status","args":[]})";

  pid_t redis = children_.Add(d_.SpawnInside(server));
  ASSERT_TRUE(WaitFor(subscribed, 20s)) << d_.Log();
  cli({"publish", "ProcessAnalysis", status});
  ASSERT_TRUE(d_.WaitForLog(kStatusHeading, 10s)) << d_.Log();

  ::kill(redis, SIGKILL);
  ASSERT_TRUE(children_.Wait(redis, 5s).has_value());
  ASSERT_TRUE(d_.WaitForLog("Connection closed, attempting to reconnect", 10s)) << d_.Log();
  std::this_thread::sleep_for(2s);

  redis = children_.Add(d_.SpawnInside(server));
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(subscribed, 10s)) << d_.Log();
  cli({"publish", "ProcessAnalysis", status});
  EXPECT_TRUE(d_.WaitForLog(kStatusHeading, 10s, 2)) << d_.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 10s);
  StopWithinBound();
  ::kill(redis, SIGKILL);
  (void)children_.Wait(redis, 5s);
}

TEST_F(DaemonFaults, LockedAndReadOnlyCacheKeepsTheScanGoing) {
  Prepare();
  const std::string evil = PutMalware("evil.php");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());

  // Another process of the suite holds the write lock until the daemon has
  // run into it (at most 30 s).
  const std::string release = "/run/vx-faults-release";
  const pid_t holder = children_.Add(d_.SpawnInside(
      // The daemon may hold the lock itself for a moment: wait for it.
      {"sqlite3", "-cmd", ".timeout 10000", kScenarioCacheDb, "BEGIN EXCLUSIVE;",
       fmt::format(".system i=0; while [ ! -e {} ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done", release),
       "COMMIT;"}));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto [rc, out] = d_.RunInside({"sqlite3", kScenarioCacheDb, "SELECT count(*) FROM process_info;"});
        return rc != 0 && out.find("locked") != std::string::npos;
      },
      5s));
  // A script seen first while the lock is held: no answer from the cache is
  // no verdict, so it waits; nothing is signed or reported.
  const std::string busy = PutScriptInside("busy.php", "<?php\n// vx-faults while locked\nsleep(120);\n");
  SpawnPhp(busy);
  ASSERT_TRUE(d_.WaitForLog("Error: scan result cache lookup failed: database is locked", 20s)) << d_.Log();
  EXPECT_TRUE(d_.WaitForLog("script(s) wait for the next scan", 5s)) << d_.Log();
  EXPECT_EQ(CountOf(d_.Log(), "Vantrixo signature created"), 0);
  EXPECT_EQ(d_.RunInside({"touch", release}).first, 0);
  ASSERT_TRUE(children_.Wait(holder, 5s).has_value());

  // The cache directory turns read-only under the daemon. The remount is
  // refused while a write through the new mount is under way (a journal the
  // daemon opens): tried again until it lands.
  const auto [mountRc, mountOut] = d_.RunInside(
      {"sh", "-c",
       fmt::format("mount --bind {0} {0} && for i in $(seq 50); do mount -o remount,bind,ro {0} 2>/dev/null && exit 0; "
                   "sleep 0.1; done; mount -o remount,bind,ro {0}",
                   kCacheDir)});
  ASSERT_EQ(mountRc, 0) << mountOut;
  const size_t insertErrors = CountOf(d_.Log(), "Error: while bulk insert process infos");
  const std::string ro = PutScriptInside("readonly.php", "<?php\n// vx-faults read-only cache\nsleep(120);\n");
  SpawnPhp(ro);
  const bool roLogged =
      d_.WaitForLog("Error: while bulk insert process infos", 20s, static_cast<int>(insertErrors) + 1);
  // The status shows the cache's state at once, not at the next minute.
  auto status = [&] {
    try {
      return json::parse(vx::testing::ReadFile(d_.Host("/var/lib/vantrixo/ProcessAnalysis/status.json")));
    } catch (const std::exception&) {
      return json();
    }
  };
  auto cacheState = [&] {
    const json s = status();
    return s.contains("cache") ? s["cache"].value("state", "") : "";
  };
  const bool roShown = WaitFor([&] { return cacheState() == "read-only"; }, 15s);
  // Lazily: a connection the daemon opened meanwhile through the read-only
  // mount keeps it busy until the daemon opens the cache anew.
  EXPECT_EQ(d_.RunInside({"umount", "-l", kCacheDir}).first, 0);
  ASSERT_TRUE(roLogged) << d_.Log();
  EXPECT_TRUE(roShown) << status().dump(2);
  // Writable again: opened anew after its pause, and shown.
  EXPECT_TRUE(WaitFor([&] { return cacheState() == "open"; }, 20s)) << status().dump(2) << d_.Log();
  EXPECT_TRUE(d_.WaitForLog("Opening the scan result cache", 1s)) << d_.Log();
  const json after = status();
  EXPECT_GE(after["errors"]["cache_unavailable"]["count"].get<int>(), 1) << after.dump(2);
  EXPECT_GE(after["cache"]["reopens"].get<int>(), 1) << after.dump(2);

  // The lock is gone and the directory writable again: malware still dies.
  const pid_t pid = SpawnPhp(evil);
  ASSERT_NO_FATAL_FAILURE(ExpectKilled(pid, 20s));
  EXPECT_TRUE(d_.running());
  StopWithinBound();
}

TEST_F(DaemonFaults, MissingSignatureToolIsLoggedAndTheScanGoesOn) {
  Prepare(central_.url(), "");
  const std::string suspectCode = "<?php\n// vx-faults suspicious\nsleep(120);\n";
  const std::string suspect = PutScript("suspect.php", suspectCode);
  PutVerdict(suspect, suspectCode, 3);
  const std::string evil = PutMalware("evil.php");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());

  SpawnPhp(suspect);
  ASSERT_TRUE(d_.WaitForLog("Error: executing vantrixocli: ", 15s)) << d_.Log();
  const pid_t pid = SpawnPhp(evil);
  ASSERT_NO_FATAL_FAILURE(ExpectKilled(pid, 15s));
  StopWithinBound();
}

// The tool runs off the scan: while it hangs (here on its first call only,
// until its time limit), the next malware is killed as usual.
TEST_F(DaemonFaults, HangingSignatureToolIsCutOffAtItsTimeLimit) {
  Prepare(central_.url(), fmt::format("#!/bin/sh\nif [ ! -e {0}/hung ]; then : > {0}/hung; exec sleep 601; fi\n"
                                      "echo 'signature stored'\n",
                                      kScenarioStubDir));
  const std::string suspectCode = "<?php\n// vx-faults suspicious, tool hangs\nsleep(120);\n";
  const std::string suspect = PutScript("suspect.php", suspectCode);
  PutVerdict(suspect, suspectCode, 3);
  const std::string evil = PutMalware("evil.php");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());

  SpawnPhp(suspect);
  const fs::path hung = d_.Host(std::string(kScenarioStubDir) + "/hung");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(hung); }, 15s)) << d_.Log();
  const pid_t pid = SpawnPhp(evil);
  ASSERT_NO_FATAL_FAILURE(ExpectKilled(pid, 8s));
  EXPECT_EQ(d_.Log().find("Error: executing vantrixocli: timed out after"), std::string::npos);
  ASSERT_TRUE(d_.WaitForLog("Error: executing vantrixocli: timed out after", 80s)) << d_.Log();
  // The tool's process group went with it.
  EXPECT_NE(d_.RunInside({"pgrep", "-f", "sleep 601"}).first, 0);
  // Signed from a root-private copy of what was hashed.
  EXPECT_TRUE(d_.WaitForLog("Vantrixo signature created for: /tmp/vx_running_codes/signing-", 10s)) << d_.Log();
  StopWithinBound();
}

TEST_F(DaemonFaults, ShutdownWhileAnIncidentRequestStallsStaysBounded) {
  Prepare();
  const std::string evil = PutMalware("evil.php");
  central_.SetFault(apiendpoint::kIncidentSavePath, Fault{.status = 500, .stall = 120s});
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());

  const pid_t pid = SpawnPhp(evil);
  ASSERT_NO_FATAL_FAILURE(ExpectKilled(pid, 15s));
  ASSERT_TRUE(WaitFor([&] { return !central_.Requests(apiendpoint::kIncidentSavePath).empty(); }, 5s)) << d_.Log();
  std::this_thread::sleep_for(1s);
  StopWithinBound();
  const std::string log = d_.Log();
  EXPECT_NE(log.find("Caught signal: terminated. Shutting down..."), std::string::npos) << log;
}

}  // namespace
}  // namespace vx::testing
