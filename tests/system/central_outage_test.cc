// The whole daemon while the central service is away: hung (connections
// taken, never answered), refusing, or answering again. Detection never waits
// on it, no incident is lost across a restart or sent twice, and a flood of
// incidents stays within the outbox's bound and the daemon's memory.

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/incidents/outbox.h"
#include "pkg/apiendpoint/endpoints.h"
#include "support/central_standin.h"
#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kOutbox[] = "/var/lib/vantrixo/ProcessAnalysis/outbox/incidents.db";

class CentralOutage : public DaemonScenarioTest {
 protected:
  // The module on, the audit stream as asked (as the exec source too), and
  // `n` known malware scripts.
  void Prepare(bool audit, int n) {
    json core = {{"module_enabled", 1}, {"is_enabled_auditd", audit ? 1 : 0}};
    if (audit) core["exec_source"] = "audit";
    PrepareServer(d_, central_.url(), core);
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("evil{}.php", i);
      const std::string code = fmt::format("<?php\n// vx-outage malware {}\nsleep(120);\n", i);
      PutUserScript(d_, name, code);
      auto s = PutVerdict(d_, Script(i), code, 2);
      ASSERT_TRUE(s) << s.error();
    }
  }
  static std::string Script(int i) { return fmt::format("{}/evil{}.php", kScenarioHome, i); }

  void StartAndWaitRunning(const std::string& ready = "Process Analysis module started.") {
    d_.Start();
    ASSERT_TRUE(d_.WaitForLog("Starting Vantrixo Process Analysis", 20s)) << d_.Log() << d_.Stderr();
    ASSERT_TRUE(WaitFor([&] { return !d_.PidFileText().empty(); }, 30s)) << d_.Log();
    ASSERT_TRUE(d_.WaitForLog(ready, 90s)) << d_.Log();
  }

  // Starts script `i` and waits for its kill; how long it lived.
  std::chrono::milliseconds RunAndTimeKill(int i, std::chrono::milliseconds limit) {
    const auto t0 = Clock::now();
    const pid_t pid = children_.Add(d_.SpawnInside({"php", Script(i)}, kScenarioUid, kScenarioHome));
    pids_.push_back(pid);
    auto st = children_.Wait(pid, limit + 5s);
    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_TRUE(st.has_value()) << "script " << i << " still runs\n" << d_.Log();
    if (st) {
      EXPECT_EQ(*st, 128 + SIGKILL);
    }
    EXPECT_LE(lived, limit) << "script " << i;
    return lived;
  }

  // "Killed" incidents by pid, in the requests the stand-in took or merely
  // received; with their keys.
  std::multimap<int64_t, std::string> KilledByPid(const std::vector<RecordedRequest>& requests) const {
    std::multimap<int64_t, std::string> out;
    for (const auto& r : requests) {
      const json body = r.Json();
      if (!body.is_object()) continue;
      for (const auto& i : body.value("incidents", json::array())) {
        if (i.value("IncidentType", "") != "Killed") continue;
        for (const auto& p : i["GroupProcessInfo"]["process_infos"]) {
          out.emplace(p.value("pid", int64_t{0}), r.Header("Idempotency-Key"));
        }
      }
    }
    return out;
  }

  std::string Status() const { return d_.RunInside({d_.BinaryInside(), "-status"}).second; }

  void StopWithinBound() {
    const auto t0 = Clock::now();
    d_.Signal(SIGTERM);
    auto st = d_.WaitExit(12s);
    ASSERT_TRUE(st.has_value()) << "still running 12 s after SIGTERM\n" << d_.Log();
    EXPECT_EQ(*st, 0);
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 10s);
    RecordProperty("stop_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }

  std::vector<pid_t> pids_;
};

// Scan path, audit off: the service hangs; three scripts 6 s apart are each
// killed within 7 s. The daemon stops with their incidents unsent; started
// again against a service that answers, it delivers each exactly once.
TEST_F(CentralOutage, AHungServiceHoldsNoKillAndEveryIncidentArrivesOnceAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(Prepare(false, 3));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());
  central_.SetMode(CentralStandin::Mode::Hang);

  const auto t0 = Clock::now();
  std::vector<int64_t> lived;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_until(t0 + i * 6s);
    lived.push_back(RunAndTimeKill(i, 7s).count());
  }
  RecordProperty("kill_ms_scan_path", fmt::format("{}", fmt::join(lived, ",")));
  // The first incident went out and hangs; all three wait.
  const auto received = KilledByPid(central_.Requests(apiendpoint::kIncidentSavePath));
  EXPECT_TRUE(received.contains(pids_[0])) << d_.Log();
  EXPECT_TRUE(central_.Accepted(apiendpoint::kIncidentSavePath).empty());
  std::string shown;
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = Status();
        return shown.find("Incidents:     0 sent, ") != std::string::npos &&
               shown.find(" 3 queued (oldest waits ") != std::string::npos;
      },
      15s))
      << shown;

  // Stopped with the sender inside a request that hangs: at once.
  ASSERT_NO_FATAL_FAILURE(StopWithinBound());
  EXPECT_TRUE(d_.WaitForLog("Incident outbox: the sender stopped; 3 incident(s) wait for the next start", 1s))
      << d_.Log();
  struct stat st{};
  ASSERT_EQ(::stat(d_.Host(kOutbox).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(d_.Host(kOutbox).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  central_.SetMode(CentralStandin::Mode::Answer);
  const auto restart = Clock::now();
  d_.Start();
  ASSERT_TRUE(WaitFor([&] { return KilledByPid(central_.Accepted(apiendpoint::kIncidentSavePath)).size() >= 3; }, 60s))
      << d_.Log();
  RecordProperty("delivered_after_restart_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restart).count()));
  EXPECT_TRUE(d_.WaitForLog("]: 3 incident(s) wait to be sent", 1s)) << d_.Log();
  // Nothing more follows.
  std::this_thread::sleep_for(3s);
  const auto accepted = KilledByPid(central_.Accepted(apiendpoint::kIncidentSavePath));
  std::set<std::string> keys;
  for (pid_t pid : pids_) {
    EXPECT_EQ(accepted.count(pid), 1u) << pid;
    if (accepted.contains(pid)) keys.insert(accepted.find(pid)->second);
  }
  EXPECT_EQ(accepted.size(), 3u);
  EXPECT_EQ(keys.size(), 3u);
  // The delivery the hang swallowed carried the key the service took later.
  EXPECT_EQ(received.find(pids_[0])->second, accepted.find(pids_[0])->second);
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = Status();
        return shown.find("Incidents:     3 sent, ") != std::string::npos &&
               shown.find(" 0 queued, 0 dropped") != std::string::npos;
      },
      15s))
      << shown;
  ASSERT_NO_FATAL_FAILURE(StopWithinBound());
}

// Exec-event path, audit on: with the service hung, each script is killed
// within 1 s of its start.
TEST_F(CentralOutage, AHungServiceHoldsNoKillOnTheExecEventPath) {
  if (auto why = AuditUnavailable(); !why.empty()) GTEST_SKIP() << "exec-event path: " << why;
  AuditRestore restore;
  ASSERT_NO_FATAL_FAILURE(Prepare(true, 4));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning("Auditd socket connected"));
  // The stream is up once an execution it reports is acted on: a warm-up run
  // of the fourth script, killed through it while the service still answers
  // (a scan may come first; a few tries).
  bool viaAudit = false;
  for (int attempt = 0; attempt < 4 && !viaAudit; ++attempt) {
    const pid_t pid = children_.Add(d_.SpawnInside({"php", Script(3)}, kScenarioUid, kScenarioHome));
    ASSERT_TRUE(children_.Wait(pid, 10s).has_value()) << d_.Log();
    WaitFor(
        [&] {
          for (const auto& r : central_.Accepted(apiendpoint::kIncidentSavePath)) {
            for (const auto& i : r.Json().value("incidents", json::array())) {
              const json& p = i["GroupProcessInfo"]["process_infos"][0];
              if (p.value("pid", int64_t{0}) != pid) continue;
              viaAudit = p.value("monitoring_tool", "") == "auditd";
              return true;
            }
          }
          return false;
        },
        10s);
  }
  ASSERT_TRUE(viaAudit) << d_.Log();
  const size_t acceptedBefore = central_.Accepted(apiendpoint::kIncidentSavePath).size();
  central_.SetMode(CentralStandin::Mode::Hang);

  const auto t0 = Clock::now();
  std::vector<int64_t> lived;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_until(t0 + i * 6s);
    lived.push_back(RunAndTimeKill(i, 1s).count());
  }
  RecordProperty("kill_ms_exec_path", fmt::format("{}", fmt::join(lived, ",")));
  EXPECT_EQ(central_.Accepted(apiendpoint::kIncidentSavePath).size(), acceptedBefore);
  ASSERT_NO_FATAL_FAILURE(StopWithinBound());
}

// The outbox at its bound with the service refusing every incident: 9,990
// incidents from before the start, then thirty kills. The kills are not held,
// the oldest twenty incidents go (counted, logged once), the outbox stays
// within 10,000, and the daemon within its usual memory.
TEST_F(CentralOutage, AFloodOfIncidentsStaysWithinTheOutboxAndTheDaemonsMemory) {
  constexpr int kScripts = 30;
  constexpr int kWaiting = 9990;
  ASSERT_NO_FATAL_FAILURE(Prepare(false, kScripts));
  {
    // As a stopped daemon leaves them: incidents of about 2 KiB, written in
    // one transaction into the file the outbox made.
    processanalysis::OutboxOptions o;
    o.path = d_.Host(kOutbox).string();
    { processanalysis::Outbox made(o); }
    const std::string body = json{{"GroupProcessInfo", {{"padding", std::string(2000, 'p')}}},
                                  {"Incident", "ProcessAnalysis"},
                                  {"IncidentType", "Killed"}}
                                 .dump();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(o.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string sql = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO incidents (idempotency_key, type, queued_at_ms, body) "
        "SELECT lower(hex(randomblob(16))), 'Killed', 1765800000000 + i, CAST('{}' AS BLOB) FROM n",
        kWaiting, body);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  central_.SetFault(apiendpoint::kIncidentSavePath, Fault{.status = 503, .body = "down"});
  ASSERT_NO_FATAL_FAILURE(StartAndWaitRunning());
  EXPECT_TRUE(d_.WaitForLog("]: 9990 incident(s) wait to be sent", 1s)) << d_.Log();

  const auto t0 = Clock::now();
  for (int i = 0; i < kScripts; ++i) {
    pids_.push_back(children_.Add(d_.SpawnInside({"php", Script(i)}, kScenarioUid, kScenarioHome)));
  }
  for (pid_t pid : pids_) {
    auto st = children_.Wait(pid, 20s);
    ASSERT_TRUE(st.has_value()) << d_.Log();
    EXPECT_EQ(*st, 128 + SIGKILL);
  }
  const auto allKilled = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  RecordProperty("all_killed_ms", std::to_string(allKilled.count()));
  EXPECT_LT(allKilled, 12s) << d_.Log();

  std::string shown;
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = Status();
        return shown.find(" 10000 queued (oldest waits ") != std::string::npos &&
               shown.find(", 20 dropped, 0 refused") != std::string::npos;
      },
      20s))
      << shown;
  EXPECT_EQ(CountOf(d_.Log(), "incident outbox is full (at most 10000 incidents and 64 MiB)"), 1) << d_.Log();
  EXPECT_GE(CountOf(d_.Log(), "Error: SendIncidentKilled error: "), 1);

  // The file holds exactly the newest 10,000.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(d_.Host(kOutbox).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  int64_t rows = -1, killedRows = -1;
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(
                db, "SELECT count(*), sum(instr(body, CAST('\"process_infos\":[{' AS BLOB)) > 0) FROM incidents", -1,
                &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  rows = sqlite3_column_int64(s, 0);
  killedRows = sqlite3_column_int64(s, 1);
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_EQ(rows, 10000);
  EXPECT_EQ(killedRows, kScripts);
  uint64_t onDisk = 0;
  for (const auto& e : fs::directory_iterator(d_.Host(kOutbox).parent_path())) onDisk += e.file_size();
  RecordProperty("outbox_bytes_on_disk", std::to_string(onDisk));
  EXPECT_LT(onDisk, uint64_t{64} << 20);

  const std::string status = ReadFile(fmt::format("/proc/{}/status", d_.PidFileText()));
  const long hwm = std::atol(status.c_str() + status.find("VmHWM:") + 6);
  RecordProperty("peak_rss_kb", std::to_string(hwm));
  EXPECT_LE(hwm, 64 * 1024) << status;
  ASSERT_NO_FATAL_FAILURE(StopWithinBound());
}

}  // namespace
}  // namespace vx::testing
