#include "internal/modules/processanalysis/status/status_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/util/exec.h"
#include "support/daemon_harness.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every sample of a Prometheus text file as the Python client's own parser
// reads it: "name{label=value,...}" -> value. The parser rejects what the
// node exporter's textfile collector would.
constexpr char kParse[] = R"py(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {"types": {}, "samples": {}}
for fam in text_string_to_metric_families(open(sys.argv[1]).read()):
    out["types"][fam.name] = fam.type
    for s in fam.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
        out["samples"][s.name + ("{" + labels + "}" if labels else "")] = s.value
print(json.dumps(out))
)py";

json ParseWithPrometheusClient(const fs::path& file) {
  ExecOptions o;
  o.timeout = std::chrono::seconds(30);
  // Debian's interpreter, which the python3-prometheus-client package serves.
  const auto r = DefaultRunner().Run({"/usr/bin/python3", "-c", kParse, file.string()}, o);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.ok() ? json::parse(r.out) : json();
}

TEST(StatusReport, CountersReachTheJsonThePersonAndAPrometheusParser) {
  ModuleCounters c;
  c.enabledSinceUnix = 1765800000;
  c.scans = 120;
  c.lastScanUnixMs = 1765803600123;
  c.lastScanDurationUs = 12500;
  c.lastScanListed = 7;
  c.lastScanAnalysed = 5;
  c.groupsNoAction = 30;
  c.groupsKill = 2;
  c.groupsWatch = 1;
  c.kills = 3;
  c.signatures = 4;
  c.incidentsSent = 5;
  c.incidentsFailed = 1;
  c.wouldKill = 6;
  c.wouldSign = 2;
  c.cacheErrors = 9;
  StatusFacts f{.nowUnix = 1765803660,
                .reportOnly = true,
                .moduleEnabled = true,
                .auditEnabled = true,
                .auditRunning = false,
                .rulesCount = 4,
                .rulesDateUnix = 1765700000,
                .audit = {.connected = false,
                          .reconnects = 2,
                          .eventsAnalysed = 40,
                          .readsDropped = 1,
                          .openEventsDropped = 3,
                          .watchedFiles = 5,
                          .rulesInPlace = 4},
                .exec = {.setting = "auto",
                         .running = "connector",
                         .sinceUnix = 1765800000,
                         .seen = 70,
                         .lost = 2,
                         .dropped = 1,
                         .gone = 4,
                         .fallbacks = 1,
                         .failures = 0,
                         .degraded = false,
                         .lastProblem = "ebpf: not permitted"}};
  const auto doc = StatusJson(f, c);
  EXPECT_EQ(doc["mode"], "report-only");
  EXPECT_EQ(doc["scans"]["last"]["at"], "2025-12-15T13:00:00Z");
  EXPECT_EQ(doc["would"]["kill"], 6u);
  EXPECT_EQ(doc["exec_source"]["running"], "connector");
  EXPECT_EQ(doc["exec_source"]["since"]["at"], "2025-12-15T12:00:00Z");

  // -status reads the file back; the person's text holds every counter.
  const std::string person = StatusForPerson(json::parse(doc.dump()));
  const char* audit =
      "Audit stream:  on, not running, not connected; 40 events analysed, 1 reads and 3 open events dropped, "
      "2 reconnects; rules for 4 of 5 watched files";
  for (const char* line : {"Mode:          report-only", "Module:        on since 2025-12-15T12:00:00Z",
                           "Last scan:     2025-12-15T13:00:00Z, 12.5 ms, 7 processes listed, 5 analysed (120 scans)",
                           "Groups:        30 no action, 0 unknown, 2 kill, 0 inspect, 1 watch, 0 waiting",
                           "Kills:         3 processes", "Signatures:    4", "Incidents:     5 sent, 1 failed",
                           "Would have:    killed 6 processes, created 2 signatures, watched 0 running codes", audit,
                           "Rules:         4 in use, file dated 2025-12-14T08:13:20Z", "Cache errors:  9",
                           "Exec source:   connector (setting auto) since 2025-12-15T12:00:00Z; 70 starts seen, 2 "
                           "lost, 1 dropped, 4 ended before read; 1 fall-backs, 0 failures",
                           "last problem: ebpf: not permitted"}) {
    EXPECT_NE(person.find(line), std::string::npos) << line << "\n" << person;
  }

  vx::testing::TempDir dir;
  const fs::path prom = dir / "vx.prom";
  ASSERT_TRUE(ReplaceFileAtomically(prom.string(), PrometheusText(json::parse(doc.dump())), 0644));
  const json parsed = ParseWithPrometheusClient(prom);
  const json& s = parsed["samples"];
  const std::string p = kMetricPrefix;
  EXPECT_EQ(s[p + "report_only"], 1);
  EXPECT_EQ(s[p + "scans_total"], 120);
  EXPECT_EQ(s[p + "last_scan_duration_seconds"], 0.0125);
  EXPECT_EQ(s[p + "last_scan_timestamp_seconds"], 1765803600);
  EXPECT_EQ(s[p + "groups_total{decision=kill}"], 2);
  EXPECT_EQ(s[p + "groups_total{decision=no_action}"], 30);
  EXPECT_EQ(s[p + "kills_total"], 3);
  EXPECT_EQ(s[p + "incidents_total{result=failed}"], 1);
  EXPECT_EQ(s[p + "would_act_total{action=kill}"], 6);
  EXPECT_EQ(s[p + "audit_running"], 0);
  EXPECT_EQ(s[p + "audit_reconnects_total"], 2);
  EXPECT_EQ(s[p + "audit_events_analysed_total"], 40);
  EXPECT_EQ(s[p + "audit_reads_dropped_total"], 1);
  EXPECT_EQ(s[p + "audit_open_events_dropped_total"], 3);
  EXPECT_EQ(s[p + "audit_rules_in_place"], 4);
  EXPECT_EQ(s[p + "rules"], 4);
  EXPECT_EQ(s[p + "exec_source_running{source=connector}"], 1);
  EXPECT_EQ(s[p + "exec_source_running{source=ebpf}"], 0);
  EXPECT_EQ(s[p + "exec_events_seen_total"], 70);
  EXPECT_EQ(s[p + "exec_events_lost_total{where=source}"], 2);
  EXPECT_EQ(s[p + "exec_events_lost_total{where=queue}"], 1);
  EXPECT_EQ(s[p + "exec_source_fallbacks_total"], 1);
  EXPECT_EQ(s[p + "cache_errors_total"], 9);
  EXPECT_EQ(parsed["types"][p + "kills"], "counter");
  EXPECT_EQ(parsed["types"][p + "rules"], "gauge");
  // Every metric has its HELP and TYPE lines, and nothing else is left over.
  const std::string text = vx::testing::ReadFile(prom);
  EXPECT_EQ(vx::testing::CountOf(text, "# HELP "), vx::testing::CountOf(text, "# TYPE "));
  EXPECT_EQ(parsed["types"].size(), static_cast<size_t>(vx::testing::CountOf(text, "# TYPE ")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The status file -status reads may be old, cut short or edited by hand.
TEST(StatusReport, PersonsTextSurvivesAnyJson) {
  for (const char* text : {"{}", R"({"scans": "x", "module": 3, "rules": {"date": []}})",
                           R"({"mode": "report-only", "scans": {"count": -1, "duration_ms": 1e300}})"}) {
    SCOPED_TRACE(text);
    const std::string person = StatusForPerson(json::parse(text));
    EXPECT_NE(person.find("Last scan:     never"), std::string::npos) << person;
  }
}

TEST(StatusReport, FileIsReplacedWholeWithItsModeAndNeverThroughALink) {
  vx::testing::TempDir dir;
  const fs::path target = dir / "target";
  vx::testing::WriteFile(target, "keep");
  const fs::path status = dir / "status.json";
  ASSERT_EQ(::symlink(target.c_str(), status.c_str()), 0);
  ASSERT_TRUE(ReplaceFileAtomically(status.string(), "{}\n", 0600));
  EXPECT_EQ(vx::testing::ReadFile(target), "keep");
  EXPECT_FALSE(fs::is_symlink(status));
  EXPECT_EQ(vx::testing::ReadFile(status), "{}\n");
  struct stat st{};
  ASSERT_EQ(::stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_FALSE(ReplaceFileAtomically((dir / "no-dir" / "status.json").string(), "{}", 0600));
}

}  // namespace
}  // namespace vx::processanalysis
