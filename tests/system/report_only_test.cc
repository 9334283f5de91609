// The whole daemon in report-only mode: what it would do is logged and
// counted, and nothing is done; without the mode, the next start acts.

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/apiendpoint/endpoints.h"
#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Both paths are as the daemon sees them inside its own file tree; the test opens them through
// Host().
constexpr char kProm[] = "/var/lib/node-exporter/vantrixo.prom";
constexpr char kStatus[] = "/var/lib/vantrixo/ProcessAnalysis/status.json";

class ReportOnly : public DaemonScenarioTest {
 protected:
  // A server with a known-malware script, and one to be deleted while it runs.
  void Prepare(DaemonProcess& d) {
    // Takes the daemon as a parameter because the test prepares two, the reporting one and later
    // the acting one.
    PrepareServer(d, central_.url(), {{"module_enabled", 1}, {"is_enabled_auditd", 0}});
    // The configuration is read back and extended with one key, so the settings already in it
    // stay; this has to come after PrepareServer.
    auto main = json::parse(ReadFile(d.Host("/var/lib/vantrixo/main.json")));
    main["prometheusTextFile"] = kProm;
    d.Put("/var/lib/vantrixo/main.json", main.dump());
    // A file beside the metrics path makes sure that its directory exists before the daemon
    // starts.
    d.Put("/var/lib/node-exporter/README", "textfile collector directory\n");
    PutUserScript(d, "evil.php", kEvilCode);
    PutUserScript(d, "ghost.php", "<?php\n// vx-report-only deleted\nsleep(120);\n");
    // The verdict covers evil.php alone. ghost.php gets none, so it is its deletion while running
    // that must count against it.
    auto s = PutVerdict(d, evil_, kEvilCode, 2);
    ASSERT_TRUE(s) << s.error();
  }
  // Counts what the central server has received. Both daemons report to the same server, so the
  // count carries over from the first start to the second.
  size_t Incidents() const { return central_.Requests(apiendpoint::kIncidentSavePath).size(); }
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(200ms);
    }
    // One last check after the deadline: a condition that came true during the final sleep still
    // counts, and a zero timeout still tests once.
    return pred();
  }

  static constexpr char kEvilCode[] = "<?php\n// vx-report-only malware\nsleep(120);\n";
  // The same full path keys the verdict, starts the process and appears in the expected log lines.
  const std::string evil_ = std::string(kScenarioHome) + "/evil.php";
};

TEST_F(ReportOnly, NothingIsDoneButEverythingIsLoggedCountedAndShown) {
  Prepare(d_);
  // A modification time far in the past, so that any rewrite of the script by the daemon shows in
  // the check further down.
  struct utimbuf old{1'600'000'000, 1'600'000'000};
  ASSERT_EQ(::utime(d_.Host(evil_).c_str(), &old), 0);
  d_.Start({"-report-only"});
  ASSERT_TRUE(d_.WaitForLog("Report-only mode: ", 30s)) << d_.Log() << d_.Stderr();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(d_.Host("/var/run/vantrixo-process-analysis.pid")); }, 30s));

  const pid_t evilPid = children_.Add(d_.SpawnInside({"php", evil_}, kScenarioUid, kScenarioHome));
  const pid_t ghostPid = children_.Add(d_.SpawnInside({"php", "ghost.php"}, kScenarioUid, kScenarioHome));
  const std::string inlineCode = "sleep(120); /* vx-report-only inline */";
  const pid_t inlinePid = children_.Add(d_.SpawnInside({"php", "-r", inlineCode}, kScenarioUid, kScenarioHome));
  // php must have the script open before it is removed; deleted earlier, php would find no file
  // and exit instead of running on.
  ASSERT_TRUE(WaitHoldsOpen(ghostPid, "/ghost.php", 10s)) << d_.Log();
  ASSERT_EQ(d_.RunInside({"rm", "-f", std::string(kScenarioHome) + "/ghost.php"}).first, 0);

  EXPECT_TRUE(d_.WaitForLog(
      fmt::format("Would kill process [{}] of {} running {}: Malware detected", evilPid, kScenarioUser, evil_), 20s))
      << d_.Log();
  EXPECT_TRUE(d_.WaitForLog(fmt::format("Would kill process [{}]", ghostPid), 20s)) << d_.Log();
  EXPECT_TRUE(d_.WaitForLog("File is missing, but directory matched", 1s)) << d_.Log();
  EXPECT_TRUE(d_.WaitForLog(fmt::format("Would watch the running code of process [{}]", inlinePid), 20s)) << d_.Log();
  // Two more scans: still nothing done, and nothing reported twice.
  std::this_thread::sleep_for(11s);
  // A zero timeout asks without waiting: no value means the process has not ended.
  for (pid_t p : {evilPid, ghostPid, inlinePid}) EXPECT_FALSE(WaitChild(p, 0ms).has_value()) << p;
  const std::string log = d_.Log();
  EXPECT_EQ(log.find("Killing process"), std::string::npos);
  // One line for evil.php and one for ghost.php; a repeat on a later scan would make it three or
  // more.
  EXPECT_EQ(CountOf(log, "Would kill process ["), 2) << log;
  EXPECT_EQ(CountOf(log, "Would watch the running code"), 1) << log;
  // Nor the lines that lead to them: once per group, the repeats counted.
  EXPECT_EQ(CountOf(log, "Malware detected. UserName: ["), 1) << log;
  EXPECT_EQ(CountOf(log, fmt::format("No process of {} was killed", evil_)), 1) << log;
  EXPECT_EQ(Incidents(), 0u);
  EXPECT_FALSE(fs::exists(d_.Host(std::string(kScenarioStubDir) + "/calls.log")));
  // Watched code is written out under the MD5 of its text, so cat must fail here: nothing was
  // written.
  EXPECT_NE(d_.RunInside({"cat", "/tmp/vx_running_codes/" + Md5Hex(inlineCode) + ".php"}).first, 0);
  struct stat st{};
  ASSERT_EQ(::stat(d_.Host(evil_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);

  // -status on the running daemon shows what happened.
  std::string shown;
  // Polled, since the totals may reach the status a little after the log lines. `shown` keeps the
  // last output for the checks below.
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = d_.RunInside({d_.BinaryInside(), "-status"}).second;
        return shown.find("killed 2 processes, created 0 signatures, watched 1 running codes") != std::string::npos;
      },
      10s))
      << shown;
  // Real actions are counted apart from the withheld ones: 0 kills here, beside the 2 in the
  // report-only line above.
  for (const char* line : {"Mode:          report-only", "Module:        on since ", "Kills:         0 processes",
                           "Signatures:    0", "Incidents:     0 sent, 0 failed", "Audit stream:  off"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
  }
  EXPECT_NE(shown.find(" 2 kill, "), std::string::npos) << shown;
  ASSERT_EQ(::stat(d_.Host(kStatus).c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string prom = ReadFile(d_.Host(kProm));
  // The line feed ends the number: without it, a value of 20 would match as well.
  EXPECT_NE(prom.find("vantrixo_process_analysis_would_act_total{action=\"kill\"} 2\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("vantrixo_process_analysis_report_only 1\n"), std::string::npos) << prom;
  d_.Signal(SIGTERM);
  // The first daemon has to be gone before the second starts, or the kills below could not be put
  // down to the second.
  EXPECT_EQ(d_.WaitExit(12s), 0);

  // The next start without the mode acts as before.
  DaemonProcess acting;
  Prepare(acting);
  acting.Start();
  ASSERT_TRUE(acting.WaitForLog("Starting Vantrixo Process Analysis", 20s)) << acting.Log() << acting.Stderr();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(acting.Host("/var/run/vantrixo-process-analysis.pid")); }, 30s));
  const pid_t evil2 = children_.Add(acting.SpawnInside({"php", evil_}, kScenarioUid, kScenarioHome));
  const auto ended = children_.Wait(evil2, 20s);
  ASSERT_TRUE(ended.has_value()) << acting.Log();
  // A process ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(*ended, 128 + SIGKILL);
  // So are the processes left running by the first start (one pid namespace).
  for (pid_t p : {evilPid, ghostPid}) EXPECT_EQ(children_.Wait(p, 20s), 128 + SIGKILL) << p;
  EXPECT_EQ(acting.Log().find("Report-only mode"), std::string::npos);
  // Three kills make three incidents: the new evil.php and the two processes left over. The
  // reporting start added none, as checked above.
  EXPECT_TRUE(WaitFor([&] { return Incidents() >= 3; }, 10s)) << Incidents();
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = acting.RunInside({acting.BinaryInside(), "-status"}).second;
        // Both totals must stand in the same output, so a status taken between a kill and its
        // report is asked for again.
        return shown.find("Kills:         3 processes") != std::string::npos &&
               shown.find("Incidents:     3 sent, 0 failed") != std::string::npos;
      },
      10s))
      << shown;
  EXPECT_NE(shown.find("Mode:          enforcing"), std::string::npos) << shown;
  acting.Signal(SIGTERM);
  EXPECT_EQ(acting.WaitExit(12s), 0);
}

}  // namespace
}  // namespace vx::testing
