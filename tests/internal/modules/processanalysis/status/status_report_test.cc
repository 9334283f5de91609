/*
 * Feeds hand-set counters and facts through the status code and checks the three forms that come
 * out: the JSON document, the text for a person and the Prometheus metrics. StatusJson comes
 * first, and the other two renderers work from its document, which several tests dump and parse
 * again so that it passes through text as a status file does. The output is checked against
 * literal lines, an outside Prometheus parser, stored golden files and the list of metrics.
 * Further tests cover damaged input, atomic replacement of a file, and reading the scan figures
 * while another thread publishes them.
 */
#include "internal/modules/processanalysis/status/status_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/util/config_check.h"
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

// The script goes in through -c, so the file's path arrives as sys.argv[1]. Sample keys carry
// their labels sorted and without quotes, as in "groups_total{decision=kill}", which is how the
// tests must spell them. If the interpreter or the parser fails, the test is marked failed with
// the script's stderr and the result is a null value.
json ParseWithPrometheusClient(const fs::path& file) {
  // Bounds the run, so a stuck interpreter fails the test rather than hanging it.
  ExecOptions o;
  o.timeout = std::chrono::seconds(30);
  // Debian's interpreter, which the python3-prometheus-client package serves.
  const auto r = DefaultRunner().Run({"/usr/bin/python3", "-c", kParse, file.string()}, o);
  // EXPECT and not ASSERT: the fatal form returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(r.ok()) << r.err;
  return r.ok() ? json::parse(r.out) : json();
}

// Traces one set of numbers through all three forms. Counters that are not set here stay 0 and are
// expected as 0 in the text, such as "0 unknown" and "0 inspect".
TEST(StatusReport, CountersReachTheJsonThePersonAndAPrometheusParser) {
  ModuleCounters c;
  c.enabledSinceUnix = 1765800000;
  // These 119 empty scans and the one below make a scan count of 120, while the "last scan"
  // figures must come from the final call alone.
  for (int i = 0; i < 119; ++i) c.PublishScan({});
  // The start has a fraction of a second that the reports drop: 1765803600123 ms becomes
  // 1765803600 s, or 13:00:00Z. The duration of 12500 us is shown as 12.5 ms to a person and as
  // 0.0125 s to Prometheus.
  c.PublishScan({.startUnixMs = 1765803600123, .durationUs = 12500, .listed = 7, .analysed = 5, .commandLinesCut = 2});
  c.groupsNoAction = 30;
  c.groupsKill = 2;
  c.groupsWatch = 1;
  c.kills = 3;
  c.signatures = 4;
  c.incidentsSent = 5;
  c.incidentsFailed = 1;
  c.incidentsDropped = 2;
  c.incidentsRefused = 1;
  c.wouldKill = 6;
  c.wouldSign = 2;
  c.cacheErrors = 9;
  c.walksDeferred = 11;
  c.watchFlooders = 1;
  // Ages are measured against nowUnix and not the real clock: 1765803660 less the oldest queued
  // time of 1765803600 gives the 60 s wait expected below. Designated initialisers must keep the
  // order in which the members are declared.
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
                         .lastProblem = "ebpf: not permitted"},
                .outbox = {.queued = 7, .bytes = 9000, .oldestQueuedAtUnix = 1765803600, .durable = true}};
  const auto doc = StatusJson(f, c);
  EXPECT_EQ(doc["mode"], "report-only");
  EXPECT_EQ(doc["scans"]["last"]["at"], "2025-12-15T13:00:00Z");
  EXPECT_EQ(doc["would"]["kill"], 6u);
  EXPECT_EQ(doc["exec_source"]["running"], "connector");
  EXPECT_EQ(doc["exec_source"]["since"]["at"], "2025-12-15T12:00:00Z");

  // -status reads the file back; the person's text holds every counter.
  const std::string person = StatusForPerson(json::parse(doc.dump()));
  // The "4 of 5" pairs audit.rulesInPlace with audit.watchedFiles. The number of validation rules
  // in use is also 4 here, but it is a separate figure with its own "Rules:" line.
  const char* audit =
      "Audit stream:  on, not running, not connected; 40 events analysed, 1 reads and 3 open events dropped, "
      "2 reconnects; rules for 4 of 5 watched files";
  // Each entry is looked for as a substring, so its position is free. The newline that ends the
  // incidents entry also pins the end of that line: nothing may follow "1 refused".
  for (const char* line :
       {"Mode:          report-only", "Module:        on since 2025-12-15T12:00:00Z",
        "Last scan:     2025-12-15T13:00:00Z, 12.5 ms, 7 processes listed, 5 analysed (120 scans)",
        "Groups:        30 no action, 0 unknown, 2 kill, 0 inspect, 1 watch, 0 waiting", "Kills:         3 processes",
        "Signatures:    4",
        "Incidents:     5 sent, 1 failed attempts, 7 queued (oldest waits 60 s), 2 dropped, 1 refused\n",
        "Would have:    killed 6 processes, created 2 signatures, watched 0 running codes", audit,
        "Rules:         4 in use, file dated 2025-12-14T08:13:20Z", "Cache errors:  9",
        "Users' load:   2 command lines cut in the last scan, 11 walks deferred, 1 users flooding "
        "the running code watch",
        "Exec source:   connector (setting auto) since 2025-12-15T12:00:00Z; 70 starts seen, 2 "
        "lost, 1 dropped, 4 ended before read; 1 fall-backs, 0 failures",
        "last problem: ebpf: not permitted"}) {
    EXPECT_NE(person.find(line), std::string::npos) << line << "\n" << person;
  }

  vx::testing::TempDir dir;
  // The directory is fresh and receives this file alone, which the count of its entries at the end
  // of the test relies on.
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
  EXPECT_EQ(s[p + "incidents_queued"], 7);
  EXPECT_EQ(s[p + "incidents_queued_bytes"], 9000);
  EXPECT_EQ(s[p + "incidents_oldest_waiting_seconds"], 60);
  EXPECT_EQ(s[p + "incidents_dropped_total"], 2);
  EXPECT_EQ(s[p + "incidents_refused_total"], 1);
  // The metric is the inverse of the fact: a durable outbox gives 0.
  EXPECT_EQ(s[p + "incidents_outbox_in_memory"], 0);
  EXPECT_EQ(s[p + "would_act_total{action=kill}"], 6);
  EXPECT_EQ(s[p + "audit_running"], 0);
  EXPECT_EQ(s[p + "audit_reconnects_total"], 2);
  EXPECT_EQ(s[p + "audit_events_analysed_total"], 40);
  EXPECT_EQ(s[p + "audit_reads_dropped_total"], 1);
  EXPECT_EQ(s[p + "audit_open_events_dropped_total"], 3);
  EXPECT_EQ(s[p + "audit_rules_in_place"], 4);
  EXPECT_EQ(s[p + "rules"], 4);
  // The source's name is a label, so the running source reads 1 while another known source is
  // still written, with 0.
  EXPECT_EQ(s[p + "exec_source_running{source=connector}"], 1);
  EXPECT_EQ(s[p + "exec_source_running{source=ebpf}"], 0);
  EXPECT_EQ(s[p + "exec_events_seen_total"], 70);
  // Two different facts share one metric name, told apart by the label: exec.lost (2) is "source"
  // and exec.dropped (1) is "queue".
  EXPECT_EQ(s[p + "exec_events_lost_total{where=source}"], 2);
  EXPECT_EQ(s[p + "exec_events_lost_total{where=queue}"], 1);
  EXPECT_EQ(s[p + "exec_source_fallbacks_total"], 1);
  EXPECT_EQ(s[p + "cache_errors_total"], 9);
  EXPECT_EQ(s[p + "last_scan_command_lines_cut"], 2);
  EXPECT_EQ(s[p + "walks_deferred_total"], 11);
  EXPECT_EQ(s[p + "running_codes_flooding_users_total"], 1);
  // The client's parser strips "_total" from the family name of a counter, so the type is found
  // under "kills" although the sample is "kills_total". A gauge keeps its name as written.
  EXPECT_EQ(parsed["types"][p + "kills"], "counter");
  EXPECT_EQ(parsed["types"][p + "rules"], "gauge");
  // Every metric has its HELP and TYPE lines, and nothing else is left over.
  const std::string text = vx::testing::ReadFile(prom);
  EXPECT_EQ(vx::testing::CountOf(text, "# HELP "), vx::testing::CountOf(text, "# TYPE "));
  // Ties the parser's view to the raw text: the number of families it found must equal the number
  // of TYPE lines, so a family announced twice or a sample without a TYPE line of its own shows up
  // as a difference.
  EXPECT_EQ(parsed["types"].size(), static_cast<size_t>(vx::testing::CountOf(text, "# TYPE ")));
  // A temporary file left behind by the atomic replacement would be a second entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A status with every counter a distinct non-zero value and every optional
// part present.
struct FullStatus {
  ModuleCounters c;
  StatusFacts f;
  // Most figures run upwards one by one from 41 to 86, so a value seen in an output leads back to
  // its member. A new counter needs a number not used yet: the metrics test below fails when two
  // listed metrics share one, and the golden files change with any value set here.
  FullStatus() {
    c.enabledSinceUnix = 1765800000;
    // With the scan published below this gives a count of 40, which no other figure here uses.
    for (int i = 0; i < 39; ++i) c.PublishScan({});
    c.PublishScan(
        {.startUnixMs = 1765803600123, .durationUs = 12345, .listed = 41, .analysed = 42, .commandLinesCut = 43});
    c.walksDeferred = 44;
    c.groupsNoAction = 45;
    c.groupsUnknown = 46;
    c.groupsKill = 47;
    c.groupsInspect = 48;
    c.groupsWatch = 49;
    c.groupsWaiting = 50;
    c.kills = 51;
    c.signatures = 52;
    c.signaturesRefused = 53;
    c.codesDropped = 54;
    c.codesTooLarge = 55;
    c.watchFlooders = 56;
    c.incidentsSent = 57;
    c.incidentsFailed = 58;
    c.incidentsDropped = 59;
    c.incidentsRefused = 60;
    c.cacheErrors = 61;
    c.wouldKill = 62;
    c.wouldSign = 63;
    c.wouldWatch = 64;
    // Three records of one kind give it a count of 3. Record stamps them with the real clock,
    // which is why the golden test has to replace their times.
    for (int i = 0; i < 3; ++i) {
      c.errors.Record(ErrorKind::kKillFailed, "process [4242] of alice running /home/alice/x.php: no such process");
    }
    // Supplies the text and time of this kind. Its reported count comes from incidentsFailed, so
    // it reads 58 and not 1.
    c.errors.Record(ErrorKind::kIncidentFailed, "Killed incident: error while sending request: 502");
    // The times in here are fixed numbers, including those in the config section, which is written
    // out by hand where other tests take it from ConfigHealth. That leaves the two kinds recorded
    // above as the part that varies from run to run.
    f = {.nowUnix = 1765803660,
         .reportOnly = true,
         .moduleEnabled = true,
         .auditEnabled = true,
         .auditRunning = true,
         .rulesCount = 65,
         .rulesDateUnix = 1765700000,
         .audit = {.connected = true,
                   .reconnects = 66,
                   .eventsAnalysed = 67,
                   .readsDropped = 68,
                   .openEventsDropped = 69,
                   .watchedFiles = 70,
                   .rulesInPlace = 71},
         .exec = {.setting = "auto",
                  .running = "connector",
                  .sinceUnix = 1765801000,
                  .seen = 72,
                  .lost = 73,
                  .dropped = 74,
                  .gone = 75,
                  .fallbacks = 76,
                  .failures = 77,
                  .degraded = true,
                  .lastProblem = "ebpf: not permitted"},
         .outbox = {.queued = 78, .bytes = 79, .oldestQueuedAtUnix = 1765803580, .durable = false},
         .config = {{"valid", false},
                    {"load_failures", 80},
                    {"failed",
                     {{{"file", "/var/lib/vantrixo/config/ProcessAnalysis.json"},
                       {"error", "could not load user config: x"},
                       {"in_force", "the built-in defaults"},
                       {"since", {{"at", "2025-12-15T12:50:00Z"}, {"unix", 1765803000}}}}}},
                    {"problems", {"/var/lib/vantrixo/main.json: report_only: unknown key, ignored"}},
                    {"errors", 81},
                    {"last_error",
                     {{"text", "/var/lib/vantrixo/config/ProcessAnalysis.json: could not load user config: x"},
                      {"at", "2025-12-15T12:50:00Z"},
                      {"unix", 1765803000}}}},
         .cache = {.state = "read-only",
                   .sinceUnix = 1765803500,
                   .reopens = 82,
                   .nextAttemptUnix = 1765803664,
                   .failures = {83, "attempt to write a readonly database", 1765803400}},
         .logWrites = {84, "write /var/log/x.log: No space left on device", 1765803650},
         .logWriting = false,
         .repeatsHeldBack = {{"redis_errors", 85}, {"malware_detected", 86}}};
  }
};

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again: "a-a" with "a" to "aa" becomes "aa-a", then "aa-aa", and ends. The searched
// text must not be empty, because an empty one matches at every position and the loop would not
// end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The three forms of a full status, byte for byte as the worker writes them
// (the status file, the Prometheus text file) and -status prints the file
// back. Collectors, scripts and people read these: a change here is a change
// they see. VX_UPDATE_GOLDEN=1 rewrites the files under testdata/.
TEST(StatusReport, FullStatusIsWrittenByteForByte) {
  FullStatus full;
  // The ordered type keeps keys in the order they were inserted, and the golden JSON depends on
  // that order. A plain json value would sort them.
  const nlohmann::ordered_json doc = StatusJson(full.f, full.c);
  const std::string file = doc.dump(2) + "\n";
  std::map<std::string, std::string> outputs{
      {"status.json", file}, {"status.prom", PrometheusText(doc)}, {"status.txt", StatusForPerson(json::parse(file))}};
  // The failures the module recorded itself carry the clock's time.
  for (ErrorKind kind : {ErrorKind::kKillFailed, ErrorKind::kIncidentFailed}) {
    // The time is taken from the counters and its UTC form from the document, so the placeholders
    // replace exactly what was written. If both kinds were recorded in the same second, the first
    // pass replaces the times of both and the second finds nothing, with the same result.
    const int64_t at = full.c.errors.Get(kind).atUnix;
    const std::string utc = doc["errors"][ErrorKindName(kind)]["at"]["at"].get<std::string>();
    for (auto& [name, text] : outputs) {
      text = ReplaceAll(ReplaceAll(std::move(text), utc, "<NOW>"), std::to_string(at), "<NOW_UNIX>");
    }
  }
  // Points into the source tree, so an update rewrites the checked-in files themselves.
  const fs::path dir = fs::path(VX_SOURCE_DIR) / "tests/internal/modules/processanalysis/status/testdata";
  for (const auto& [name, text] : outputs) {
    // Setting the variable is enough, whatever its value, even "0" or an empty one. The comparison
    // that follows then reads back what was just written, so an updating run proves nothing about
    // the change: the difference in the files has to be read.
    if (std::getenv("VX_UPDATE_GOLDEN") != nullptr) vx::testing::WriteFile(dir / name, text);
    EXPECT_EQ(text, vx::testing::ReadFile(dir / name)) << name;
  }
}

// Each entry of the metrics list reaches every view with its own number, and
// no view reads a member the status lacks (a misspelt path would read as 0).
TEST(StatusReport, EveryListedMetricReachesEveryView) {
  FullStatus full;
  const nlohmann::ordered_json doc = StatusJson(full.f, full.c);
  // Parsed from text because the type check in the loop depends on it: the parser stores a
  // non-negative whole number as unsigned, whichever integer type the document was built with.
  const json s = json::parse(doc.dump());
  // Both renderers add to this list the path of a member they looked for and did not find, in the
  // form "section.key".
  std::vector<std::string> missing;
  const std::string prom = PrometheusText(doc, &missing);
  const std::string person = StatusForPerson(s, &missing);
  EXPECT_TRUE(missing.empty()) << fmt::format("{}", fmt::join(missing, ", "));

  // Maps each number to the first metric that showed it, so that a clash can name both keys.
  std::map<uint64_t, std::string_view> seen;
  for (const StatusMetric& m : kStatusMetrics) {
    SCOPED_TRACE(m.key);
    // A metric without a section sits at the top level of the document, otherwise one level down.
    const json& v = m.section.empty() ? s[std::string(m.key)] : s[std::string(m.section)][std::string(m.key)];
    // Catches a missing, negative or fractional value before it is used as a number.
    ASSERT_TRUE(v.is_number_unsigned()) << v;
    const uint64_t n = v.get<uint64_t>();
    // A distinct number per entry: each reads its own counter or figure.
    EXPECT_TRUE(seen.emplace(n, m.key).second) << n << " also in " << seen[n];
    // Builds the full sample line, for example "vantrixo_process_analysis_kills_total 51" and a
    // newline. The newline matters: without it an expected 5 would also be found in 51. The
    // tripled braces yield literal braces around the label.
    const std::string sample =
        fmt::format("{}{}{} {}\n", kMetricPrefix, m.name, m.label.empty() ? "" : fmt::format("{{{}}}", m.label), n);
    EXPECT_NE(prom.find(sample), std::string::npos) << sample;
    // An empty line name marks a metric that has no place in the person's text, so the sample
    // check is all it gets.
    if (m.line.empty()) continue;
    // Headings are padded to 15 columns, the width of "Configuration: ". The leading newline ties
    // the match to the start of a line, so the same word further along a line is not taken for the
    // heading.
    const size_t at = person.find(fmt::format("\n{:<15}", m.line));
    ASSERT_NE(at, std::string::npos) << m.line;
    const std::string line = person.substr(at + 1, person.find('\n', at + 1) - at - 1);
    // The number must stand alone between non-digits: 45 is found in "45 no action" but not in 145
    // or 450. Searching this one line also shows that the figure is under the right heading.
    EXPECT_TRUE(std::regex_search(line, std::regex(fmt::format("(^|[^0-9]){}([^0-9]|$)", n)))) << line;
  }

  // The check above is not vacuous: an empty status lacks what is read.
  (void)StatusForPerson(json::object(), &missing);
  (void)PrometheusText(json::object(), &missing);
  // The list was checked to be empty before the two calls above filled it, so these entries can
  // only come from the empty status.
  EXPECT_NE(std::find(missing.begin(), missing.end(), "audit.reconnects"), missing.end());
  EXPECT_NE(std::find(missing.begin(), missing.end(), "written.unix"), missing.end());
}

// The status file -status reads may be old, cut short or edited by hand.
TEST(StatusReport, PersonsTextSurvivesAnyJson) {
  // The samples go from an empty object to members of the wrong type (text, a number or a list
  // where an object belongs) and to numbers out of range, a count of -1 and a duration of 1e300.
  // None of them holds a last scan, so each must still produce the "never" line.
  for (const char* text : {"{}", R"({"scans": "x", "module": 3, "rules": {"date": []}})",
                           R"({"mode": "report-only", "scans": {"count": -1, "duration_ms": 1e300}})"}) {
    SCOPED_TRACE(text);
    const std::string person = StatusForPerson(json::parse(text));
    EXPECT_NE(person.find("Last scan:     never"), std::string::npos) << person;
  }
}

// The status path starts out as a link to another file. The replacement must take the place of the
// link itself: writing through it would overwrite "target", whose content is therefore checked
// first.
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
  // The mask keeps the permission bits along with setuid, setgid and sticky, so an extra special
  // bit fails too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Two entries, the untouched target and the new status file, so no temporary file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  // A missing directory is reported as a failure and is not created.
  EXPECT_FALSE(ReplaceFileAtomically((dir / "no-dir" / "status.json").string(), "{}", 0600));
}

// A configuration that did not load is shown in all three forms.
TEST(StatusReport, ConfigurationStateIsShown) {
  // Sets up two separate faults: an unknown key in one file, which is a problem but no failed
  // load, and another file that did not load. Each has its own count in the metrics below, and
  // both are 1.
  ConfigHealth health;
  (void)health.SetProblems("/var/lib/vantrixo/main.json",
                           {{ConfigProblem::Severity::Error, ConfigProblem::Kind::UnknownKey, "report_only",
                             "unknown key, ignored; the nearest known key is \"reportOnly\""}});
  health.LoadFailed("/var/lib/vantrixo/config/ProcessAnalysis.json", "could not load user config: x",
                    "the built-in defaults", {});
  ModuleCounters c;
  StatusFacts f;
  f.nowUnix = 1765803660;
  f.config = health.Status();
  const json doc = json::parse(StatusJson(f, c).dump());
  const std::string person = StatusForPerson(doc);
  // The match stops after "since " because LoadFailed takes no time from the test, so the time
  // that follows is not predictable. The rest of the line is matched separately, from "; in force"
  // on.
  EXPECT_NE(person.find("Configuration: NOT LOADED (1 failed loads)\n"
                        "               could not load user config: x since "),
            std::string::npos)
      << person;
  EXPECT_NE(person.find("; in force: the built-in defaults\n"), std::string::npos) << person;
  EXPECT_NE(person.find("               /var/lib/vantrixo/main.json: report_only: unknown key"), std::string::npos)
      << person;
  const std::string prom = PrometheusText(doc);
  for (const char* line :
       {"vantrixo_process_analysis_config_valid 0\n", "vantrixo_process_analysis_config_load_failures_total 1\n",
        "vantrixo_process_analysis_config_problems 1\n"}) {
    EXPECT_NE(prom.find(line), std::string::npos) << line << prom;
  }
  // A status without the section (an older daemon's) shows no such line.
  EXPECT_EQ(StatusForPerson(json::object()).find("Configuration:"), std::string::npos);
}

// Failures by kind, the cache's state and the log's health, in all three forms.
TEST(StatusReport, ErrorsByKindCacheAndLogAreShown) {
  ModuleCounters c;
  c.errors.Record(ErrorKind::kKillFailed, "process [4242] of alice running /home/alice/x.php: no such process");
  c.errors.Record(ErrorKind::kIncidentFailed, "first");
  c.errors.Record(ErrorKind::kIncidentFailed, "Killed incident: error while sending request: 502");
  // Set to 5 while only two failures are recorded, so the count expected below shows which of the
  // two sources is used.
  c.incidentsFailed = 5;  // the outbox counts attempts; the book only keeps the last text
  ConfigHealth health;
  health.LoadFailed("/etc/x.json", "could not load user config: y", "the built-in defaults", {});
  StatusFacts f;
  f.nowUnix = 1765803660;
  f.config = health.Status();
  // Times in the text follow from these: 1765803600 is 13:00:00Z, and the next attempt 64 s later
  // is 13:01:04Z. The failures hold a count, the last text and its time, and feed the
  // "cache_unavailable" kind.
  f.cache = {.state = "read-only",
             .sinceUnix = 1765803600,
             .reopens = 2,
             .nextAttemptUnix = 1765803664,
             .failures = {3, "attempt to write a readonly database", 1765803600}};
  f.logWrites = {7, "write /var/log/x.log: No space left on device", 1765803650};
  f.logWriting = false;
  // The text gives the sum and the parts: 12 + 4 = 16 repeated lines held back.
  f.repeatsHeldBack = {{"malware_detected", 12}, {"redis_errors", 4}};
  const json doc = json::parse(StatusJson(f, c).dump());

  // The errors section draws on several places: the recorded failures, the incident counter, the
  // cache's failures, the log's failed writes and the state of the configuration.
  const json& e = doc["errors"];
  EXPECT_EQ(e["kill_failed"]["count"], 1);
  EXPECT_EQ(e["kill_failed"]["last"], "process [4242] of alice running /home/alice/x.php: no such process");
  EXPECT_EQ(e["incident_failed"]["count"], 5);
  EXPECT_EQ(e["incident_failed"]["last"], "Killed incident: error while sending request: 502");
  EXPECT_EQ(e["cache_unavailable"]["count"], 3);
  EXPECT_EQ(e["cache_unavailable"]["at"]["at"], "2025-12-15T13:00:00Z");
  EXPECT_EQ(e["log_write_failed"]["count"], 7);
  EXPECT_EQ(e["config_invalid"]["count"], 1);
  EXPECT_EQ(e["config_invalid"]["last"], "/etc/x.json: could not load user config: y");
  // This time was not given by the test, so it is only required to be set.
  EXPECT_GT(e["config_invalid"]["at"]["unix"].get<int64_t>(), 0);
  EXPECT_EQ(doc["cache"]["state"], "read-only");
  EXPECT_EQ(doc["cache"]["reopens"], 2);
  EXPECT_EQ(doc["log"]["writing"], false);
  EXPECT_EQ(doc["log"]["repeats_held_back"]["malware_detected"], 12);

  const std::string person = StatusForPerson(doc);
  for (const char* line :
       {"Cache:         read-only since 2025-12-15T13:00:00Z, 2 reopens; next attempt at 2025-12-15T13:01:04Z\n",
        "Errors:        1 kill_failed, 5 incident_failed, 3 cache_unavailable, 7 log_write_failed, "
        "1 config_invalid\n",
        "               log_write_failed last at 2025-12-15T13:00:50Z: write /var/log/x.log: No space left on "
        "device\n",
        "Log:           NOT WRITTEN; 16 repeated lines held back (12 malware_detected, 4 redis_errors)\n"}) {
    EXPECT_NE(person.find(line), std::string::npos) << line << "\n" << person;
  }

  vx::testing::TempDir dir;
  const fs::path prom = dir / "vx.prom";
  ASSERT_TRUE(ReplaceFileAtomically(prom.string(), PrometheusText(doc), 0644));
  const json parsed = ParseWithPrometheusClient(prom);
  const json& s = parsed["samples"];
  const std::string p = kMetricPrefix;
  EXPECT_EQ(s[p + "errors_total{kind=kill_failed}"], 1);
  EXPECT_EQ(s[p + "errors_total{kind=incident_failed}"], 5);
  EXPECT_EQ(s[p + "errors_total{kind=cache_unavailable}"], 3);
  EXPECT_EQ(s[p + "errors_total{kind=log_write_failed}"], 7);
  EXPECT_EQ(s[p + "errors_total{kind=config_invalid}"], 1);
  EXPECT_EQ(s[p + "last_error_timestamp_seconds{kind=log_write_failed}"], 1765803650);
  // As with the exec source, the state is a label: the current one reads 1 and another known state
  // reads 0.
  EXPECT_EQ(s[p + "cache_state{state=read-only}"], 1);
  EXPECT_EQ(s[p + "cache_state{state=open}"], 0);
  EXPECT_EQ(s[p + "cache_reopens_total"], 2);
  EXPECT_EQ(s[p + "log_writing"], 0);
  EXPECT_EQ(s[p + "log_repeats_held_back_total{line=redis_errors}"], 4);
  EXPECT_EQ(parsed["types"][p + "errors"], "counter");
  EXPECT_EQ(parsed["types"][p + "cache_state"], "gauge");

  // Nothing failed: every kind is there with 0, and no per-kind line.
  const json quiet = json::parse(StatusJson(StatusFacts{}, ModuleCounters{}).dump());
  EXPECT_EQ(quiet["errors"].size(), 5u);
  EXPECT_EQ(quiet["errors"]["kill_failed"]["count"], 0);
  // The cache section is left out when no state is given, unlike the errors section, which lists
  // its five kinds even at 0.
  EXPECT_FALSE(quiet.contains("cache"));
  const std::string quietPerson = StatusForPerson(quiet);
  EXPECT_NE(quietPerson.find("Log:           written; 0 repeated lines held back\n"), std::string::npos) << quietPerson;
  EXPECT_EQ(quietPerson.find(" last at "), std::string::npos) << quietPerson;
}

// The figures of one scan are read whole, never half of one scan and half of
// the one before.
TEST(StatusReport, ScanFiguresArePublishedWhole) {
  // The writer gives all figures of a scan the same number, so a reader that mixes two scans sees
  // values that differ. Before the first scan they are all 0, which passes as well.
  ModuleCounters c;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starts at 1 so that the number of a scan equals the count of scans published so far, which
    // lets the reader compare the count with the figures too.
    for (uint64_t i = 1; i <= 20000; ++i) {
      c.PublishScan(
          {.startUnixMs = static_cast<int64_t>(i), .durationUs = static_cast<int64_t>(i), .listed = i, .analysed = i});
    }
    // Set after the last scan, so the reader keeps checking for as long as the writer publishes.
    done = true;
  });
  while (!done) {
    const auto s = c.LastScan();
    ASSERT_EQ(s.listed, s.analysed);
    ASSERT_EQ(static_cast<int64_t>(s.listed), s.startUnixMs);
    ASSERT_EQ(s.count, s.listed);
  }
  writer.join();
  // Holds even if the writer finished before the reader's first look: 20000 calls must give a
  // count of 20000, so none was lost.
  EXPECT_EQ(c.LastScan().count, 20000u);
}

}  // namespace
}  // namespace vx::processanalysis
