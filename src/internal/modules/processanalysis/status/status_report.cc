/*
 * Turns the module's facts and counters into one JSON status and renders that status as Prometheus
 * text or as lines for a person. StatusJson takes the live values, while PrometheusText and
 * StatusForPerson work from the JSON they are given, through Reader, so an incomplete status still
 * renders. The numbers of the metric list are placed block by block among hand-written parts.
 * ReplaceFileAtomically puts a finished text in the place of a file.
 */
#include "internal/modules/processanalysis/status/status_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/common/files.h"
#include "pkg/util/write_all.h"

namespace vx::processanalysis {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Zero and negative times give an empty text, which `at` in StatusForPerson shows as "never";
// 86400 gives 1970-01-02T00:00:00Z.
std::string UtcText(int64_t unix) {
  if (unix <= 0) return "";
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(unix)));
}

// Keeps both forms of one time: the person's view shows the text, Prometheus gets the number. Both
// members are present even for 0.
ordered_json Time(int64_t unix) { return {{"at", UtcText(unix)}, {"unix", unix}}; }

// Reads the status document. The file -status reads may be old, cut short or
// edited, so a member that is missing or of another type reads as 0, false or
// "". `missing`, when given, collects the paths looked for and not found (a
// status StatusJson built lacks none).
using Keys = std::initializer_list<std::string_view>;
class Reader {
 public:
  // Keeps the pointer, so the vector must outlive the Reader; null turns the collecting off.
  explicit Reader(std::vector<std::string>* missing) : missing_(missing) {}

  // A member of nested objects, or null when any step is missing.
  const json& At(const json& j, Keys keys) const {
    // Being static, the null outlives the call: the reference returned for a missing path stays
    // valid and can be passed to At again.
    static const json kNull;
    const json* v = &j;
    for (std::string_view k : keys) {
      // A number or string in the middle of a path ends the walk just like a missing key.
      auto it = v->is_object() ? v->find(k) : v->end();
      if (!v->is_object() || it == v->end()) {
        // Notes the whole path asked for, not the step that failed: with "scans" absent, {"scans",
        // "last", "unix"} is noted as "scans.last.unix".
        if (missing_ != nullptr) missing_->push_back(fmt::format("{}", fmt::join(keys, ".")));
        return kNull;
      }
      v = &*it;
    }
    return *v;
  }
  // Mirrors where Fill puts an entry: at the top level when its section is empty, as for kills,
  // otherwise one object down.
  const json& At(const json& s, const StatusMetric& m) const {
    return m.section.empty() ? At(s, {m.key}) : At(s, {m.section, m.key});
  }
  double D(const json& j, Keys keys) const {
    const json& v = At(j, keys);
    return v.is_number() ? v.get<double>() : 0;
  }
  // Unsigned numbers are returned exactly. Others go through double: -3 gives 0 and 2.7 gives 2.
  uint64_t U(const json& v) const {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    return v.is_number() && v.get<double>() > 0 ? static_cast<uint64_t>(v.get<double>()) : 0;
  }
  uint64_t U(const json& j, Keys keys) const { return U(At(j, keys)); }
  uint64_t U(const json& s, StatusMetricId id) const { return U(At(s, StatusMetricOf(id))); }
  // is_number_integer holds for signed and unsigned numbers alike, so Unix times skip the detour
  // through double; a fraction is cut toward zero.
  int64_t I(const json& j, Keys keys) const {
    const json& v = At(j, keys);
    if (v.is_number_integer()) return v.get<int64_t>();
    return v.is_number() ? static_cast<int64_t>(v.get<double>()) : 0;
  }
  // The type is checked first because get<bool> throws on another type; a 1 or "true" reads as
  // false.
  bool B(const json& j, Keys keys) const {
    const json& v = At(j, keys);
    return v.is_boolean() && v.get<bool>();
  }
  std::string S(const json& j, Keys keys) const {
    const json& v = At(j, keys);
    return v.is_string() ? v.get<std::string>() : std::string();
  }

 private:
  std::vector<std::string>* missing_;
};

// With now at 1000 and the oldest queued at 940 this gives 60. A queue time ahead of now, as after
// the clock was set back, gives 0; cast to unsigned, the negative difference would become a huge
// age.
uint64_t OldestWaitingSeconds(const StatusFacts& f) {
  return f.outbox.oldestQueuedAtUnix > 0
             ? static_cast<uint64_t>(std::max<int64_t>(0, f.nowUnix - f.outbox.oldestQueuedAtUnix))
             : 0;
}

// The numbers of the list, read once so that every view shows the same.
using StatusValues = std::array<uint64_t, kStatusMetricCount>;
// The list writes its FIGURE values as expressions of `f` and `scan`, so these parameters must
// keep their names. The results come in the list's order, which makes element i the value of
// kStatusMetrics[i].
StatusValues ValuesOf(const StatusFacts& f, const ModuleCounters& c, const ModuleCounters::ScanFigures& scan) {
#define VX_COUNTER_VALUE(member, ...) c.member.load(),
#define VX_FIGURE_VALUE(id, value, ...) static_cast<uint64_t>(value),
  return {VX_STATUS_METRICS(VX_COUNTER_VALUE, VX_FIGURE_VALUE)};
#undef VX_FIGURE_VALUE
#undef VX_COUNTER_VALUE
}

// The list's members of `block`, into their objects of the status.
void Fill(ordered_json& j, const StatusValues& values, StatusBlock block) {
  for (size_t i = 0; i < kStatusMetricCount; ++i) {
    const StatusMetric& m = kStatusMetrics[i];
    if (m.block != block) continue;
    // operator[] creates the section's object on first use and finds it later, so several blocks
    // can add to one object, as kIncidents and kIncidentsLost do to "incidents".
    ordered_json& into = m.section.empty() ? j : j[std::string(m.section)];
    into[std::string(m.key)] = values[i];
  }
}

// One metric family: HELP, TYPE, then its samples.
class Metrics {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {}{} {}\n# TYPE {}{} {}\n", kMetricPrefix, name, help, kMetricPrefix, name, type);
  }
  void Sample(std::string_view name, double value, std::string_view labels = "") {
    // Doubled braces are literal ones in fmt: the label reason="dropped" is written as
    // {reason="dropped"}. Without labels nothing stands between the name and the space.
    out_ += fmt::format("{}{}{} {}\n", kMetricPrefix, name, labels.empty() ? "" : fmt::format("{{{}}}", labels), value);
  }
  void One(std::string_view name, const char* type, const char* help, double value) {
    Family(name, type, help);
    Sample(name, value);
  }
  // The list's samples of `block`, each family headed by its first one.
  void Block(const Reader& r, const json& s, StatusBlock block) {
    for (const StatusMetric& m : kStatusMetrics) {
      if (m.block != block) continue;
      // Later samples of a family have an empty type, so HELP and TYPE are written once. The
      // list's static_assert makes sure that those samples directly follow the first and share its
      // block.
      if (!m.type.empty()) Family(m.name, m.type, m.help);
      Sample(m.name, static_cast<double>(r.U(r.At(s, m))), m.label);
    }
  }
  // Moves the text out, so it is called once, after the last sample.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The person's lines the list makes for `block`: its entries with words,
// those of one line joined.
void PersonLines(std::string& out, const Reader& r, const json& s, StatusBlock block) {
  // The label of the line being gathered, empty until the first entry, so that the first flush
  // writes nothing.
  std::string_view line;
  std::string parts;
  auto flush = [&] {
    // Pads the label to 15 columns, where the hand-written lines start their text too: "Kills:"
    // gets 9 spaces.
    if (!line.empty()) out += fmt::format("{:<15}{}\n", line, parts);
    parts.clear();
  };
  for (const StatusMetric& m : kStatusMetrics) {
    if (m.block != block || m.words.empty()) continue;
    // A new label ends the line before it: in kActions the kills are written out when the
    // signatures entry comes. The last line has no successor, hence the flush after the loop.
    if (m.line != line) flush();
    line = m.line;
    // The words come from the table, not from a literal, so fmt::runtime is needed; the list's
    // static check guarantees one "{}" in them. Counts of 3 and 1 give "3 no action, 1 unknown".
    parts += fmt::format("{}{}", parts.empty() ? "" : ", ", fmt::format(fmt::runtime(m.words), r.U(r.At(s, m))));
  }
  flush();
}

}  // namespace

std::string StatusFilePath(const std::string& varDir) {
  return (std::filesystem::path(varDir) / "ProcessAnalysis" / kStatusFileName).string();
}

// ordered_json keeps the order of insertion, so the order of the statements here is the order of
// the members in the status, and each Fill stands where its entries should appear.
ordered_json StatusJson(const StatusFacts& f, const ModuleCounters& c) {
  // One copy serves the list's figures and the hand-written start and duration, so they describe
  // the same scan even if another ends meanwhile.
  const ModuleCounters::ScanFigures last = c.LastScan();
  const StatusValues values = ValuesOf(f, c, last);
  const Reader r(nullptr);
  ordered_json j;
  j["mode"] = f.reportOnly ? "report-only" : "enforcing";
  j["written"] = Time(f.nowUnix);
  ordered_json module = {{"enabled", f.moduleEnabled}};
  module["since"] = Time(c.enabledSinceUnix.load());
  j["module"] = module;
  Fill(j, values, StatusBlock::kScans);
  // The start goes from milliseconds to whole seconds, the duration below from microseconds to
  // milliseconds: 2500 becomes 2.5.
  j["scans"]["last"] = Time(last.startUnixMs / 1000);
  j["scans"]["duration_ms"] = static_cast<double>(last.durationUs) / 1000.0;
  Fill(j, values, StatusBlock::kLastScan);
  Fill(j, values, StatusBlock::kGroups);
  Fill(j, values, StatusBlock::kActions);
  // "failed" counts attempts: each failed incident waits and is tried again.
  Fill(j, values, StatusBlock::kIncidents);
  Fill(j, values, StatusBlock::kIncidentsLost);
  Fill(j, values, StatusBlock::kIncidentsOldest);
  j["incidents"]["outbox"] = f.outbox.durable ? "file" : "memory";
  Fill(j, values, StatusBlock::kWould);
  // The object is assigned before Fill adds to it; the other way round the assignment would wipe
  // the filled numbers. The same holds for exec_source and cache below.
  j["audit"] = ordered_json{{"enabled", f.auditEnabled}, {"running", f.auditRunning}, {"connected", f.audit.connected}};
  Fill(j, values, StatusBlock::kAudit);
  ordered_json exec = {{"setting", f.exec.setting}, {"running", f.exec.running}};
  exec["since"] = Time(f.exec.sinceUnix);
  j["exec_source"] = exec;
  Fill(j, values, StatusBlock::kExecSource);
  j["exec_source"]["degraded"] = f.exec.degraded;
  j["exec_source"]["last_problem"] = f.exec.lastProblem;
  Fill(j, values, StatusBlock::kRules);
  j["rules"]["date"] = Time(f.rulesDateUnix);
  Fill(j, values, StatusBlock::kCacheErrors);
  // A null configuration, like an empty cache state below, leaves its member out, and both
  // renderers then skip that part.
  if (!f.config.is_null()) j["config"] = f.config;
  if (!f.cache.state.empty()) {
    ordered_json cache = {{"state", f.cache.state}};
    cache["since"] = Time(f.cache.sinceUnix);
    j["cache"] = cache;
    Fill(j, values, StatusBlock::kCache);
    j["cache"]["next_attempt"] = Time(f.cache.nextAttemptUnix);
  }
  // Failures by kind, each with the last one. Incidents are counted by the
  // outbox (each failed attempt) and the configuration by its health.
  ordered_json errors = ordered_json::object();
  for (ErrorKind kind : kErrorKinds) {
    LastError e;
    switch (kind) {
      case ErrorKind::kKillFailed: e = c.errors.Get(kind); break;
      case ErrorKind::kIncidentFailed:
        // Text and time come from the module's own book; its count is then replaced by the one the
        // outbox's sender keeps.
        e = c.errors.Get(kind);
        e.count = c.incidentsFailed.load();
        break;
      case ErrorKind::kCacheUnavailable: e = f.cache.failures; break;
      case ErrorKind::kLogWriteFailed: e = f.logWrites; break;
      case ErrorKind::kConfigInvalid: {
        // Without a configuration the value is null and Reader gives 0 and empty texts, which
        // shows as no error.
        const json config = f.config;
        e.count = r.U(config, {"errors"});
        e.text = r.S(config, {"last_error", "text"});
        e.atUnix = r.I(config, {"last_error", "unix"});
        break;
      }
    }
    ordered_json one = {{"count", e.count}, {"last", e.text}};
    one["at"] = Time(e.atUnix);
    errors[ErrorKindName(kind)] = one;
  }
  j["errors"] = errors;
  ordered_json log = {{"writing", f.logWriting}};
  // Starts as an empty object so that the member exists even when no line was held back.
  log["repeats_held_back"] = ordered_json::object();
  for (const auto& [line, n] : f.repeatsHeldBack) log["repeats_held_back"][line] = n;
  j["log"] = log;
  return j;
}

// Hand-written gauges and the list's entries outside the cache block appear even when their member
// is missing, then as 0. Errors, log and configuration need their object, and the cache a state
// that is not empty.
std::string PrometheusText(const json& s, std::vector<std::string>* missing) {
  const Reader r(missing);
  Metrics m;
  m.One("report_only", "gauge", "1 when nothing is killed, signed or reported, only logged and counted",
        r.S(s, {"mode"}) == "report-only" ? 1 : 0);
  m.One("status_written_timestamp_seconds", "gauge", "When this status was written",
        static_cast<double>(r.I(s, {"written", "unix"})));
  m.One("module_enabled", "gauge", "1 when the module is on", r.B(s, {"module", "enabled"}) ? 1 : 0);
  m.One("module_state_since_timestamp_seconds", "gauge", "When the module last turned on or off",
        static_cast<double>(r.I(s, {"module", "since", "unix"})));
  m.Block(r, s, StatusBlock::kScans);
  m.One("last_scan_timestamp_seconds", "gauge", "Start of the last scan",
        static_cast<double>(r.I(s, {"scans", "last", "unix"})));
  // The status holds milliseconds, the metric seconds: 2.5 becomes 0.0025.
  m.One("last_scan_duration_seconds", "gauge", "Duration of the last scan", r.D(s, {"scans", "duration_ms"}) / 1000.0);
  m.Block(r, s, StatusBlock::kLastScan);
  m.Block(r, s, StatusBlock::kGroups);
  m.Block(r, s, StatusBlock::kActions);
  m.Block(r, s, StatusBlock::kIncidents);
  m.Block(r, s, StatusBlock::kIncidentsOldest);
  m.Block(r, s, StatusBlock::kIncidentsLost);
  m.One("incidents_outbox_in_memory", "gauge", "1 when the outbox file is not in use and incidents are kept in memory",
        r.S(s, {"incidents", "outbox"}) == "memory" ? 1 : 0);
  m.Block(r, s, StatusBlock::kWould);
  m.One("audit_enabled", "gauge", "1 when the configuration asks for the audit stream",
        r.B(s, {"audit", "enabled"}) ? 1 : 0);
  m.One("audit_running", "gauge", "1 when the audit monitor runs", r.B(s, {"audit", "running"}) ? 1 : 0);
  m.One("audit_connected", "gauge", "1 when the audit stream's socket is connected",
        r.B(s, {"audit", "connected"}) ? 1 : 0);
  m.Block(r, s, StatusBlock::kAudit);
  m.Family("exec_source_running", "gauge", "1 for the exec source that runs (scan: none, the scan alone)");
  const std::string running = r.S(s, {"exec_source", "running"});
  // Writes one sample for each known source, 1 for the one that runs and 0 for the others, so a
  // source that stops goes to 0 and its series does not vanish. A name outside the list gives 0
  // for all.
  for (const char* k : {"ebpf", "connector", "audit", "scan"}) {
    m.Sample("exec_source_running", running == k ? 1 : 0, fmt::format("source=\"{}\"", k));
  }
  m.Block(r, s, StatusBlock::kExecSource);
  m.One("exec_source_degraded", "gauge", "1 while no exec source runs since one failed (the scan runs every second)",
        r.B(s, {"exec_source", "degraded"}) ? 1 : 0);
  m.Block(r, s, StatusBlock::kRules);
  m.One("rules_timestamp_seconds", "gauge", "Modification time of the rules file",
        static_cast<double>(r.I(s, {"rules", "date", "unix"})));
  m.Block(r, s, StatusBlock::kCacheErrors);
  if (const json& errors = r.At(s, {"errors"}); errors.is_object()) {
    m.Family("errors_total", "counter",
             "Failures by kind: kills, incident attempts, cache opens, log writes, configuration errors");
    for (const auto& [kind, e] : errors.items()) {
      m.Sample("errors_total", static_cast<double>(r.U(e, {"count"})), fmt::format("kind=\"{}\"", kind));
    }
    m.Family("last_error_timestamp_seconds", "gauge", "When the last failure of each kind happened; 0: never");
    // A second pass over the same kinds, because the text format wants a family's samples together
    // under its HELP and TYPE; counts and times cannot alternate.
    for (const auto& [kind, e] : errors.items()) {
      m.Sample("last_error_timestamp_seconds", static_cast<double>(r.I(e, {"at", "unix"})),
               fmt::format("kind=\"{}\"", kind));
    }
  }
  if (const std::string state = r.S(s, {"cache", "state"}); !state.empty()) {
    m.Family("cache_state", "gauge", "1 for the scan result cache's state: open, unavailable or read-only");
    // As with the exec source, each known state has its own sample and the current one is 1.
    for (const char* st : {"open", "unavailable", "read-only"}) {
      m.Sample("cache_state", state == st ? 1 : 0, fmt::format("state=\"{}\"", st));
    }
    m.Block(r, s, StatusBlock::kCache);
  }
  if (r.At(s, {"log"}).is_object()) {
    m.One("log_writing", "gauge", "0 while the log file cannot be written", r.B(s, {"log", "writing"}) ? 1 : 0);
    const json& held = r.At(s, {"log", "repeats_held_back"});
    // With nothing held back the family is left out, not headed without samples.
    if (held.is_object() && !held.empty()) {
      m.Family("log_repeats_held_back_total", "counter",
               "Log lines held back because they repeat what was said for the same group or outage");
      for (const auto& [line, n] : held.items()) {
        m.Sample("log_repeats_held_back_total", n.is_number() ? n.get<double>() : 0, fmt::format("line=\"{}\"", line));
      }
    }
  }
  if (r.At(s, {"config"}).is_object()) {
    m.One("config_valid", "gauge", "0 while a configuration file does not load and an earlier one is in force",
          r.B(s, {"config", "valid"}) ? 1 : 0);
    m.One("config_load_failures_total", "counter", "Loads of a configuration file that failed",
          static_cast<double>(r.U(s, {"config", "load_failures"})));
    const json& problems = r.At(s, {"config", "problems"});
    m.One("config_problems", "gauge", "Unknown keys and values of the wrong type in the configuration files",
          static_cast<double>(problems.is_array() ? problems.size() : 0));
  }
  return m.Take();
}

std::string StatusForPerson(const json& s, std::vector<std::string>* missing) {
  const Reader r(missing);
  using enum StatusMetricId;
  // Reads a number by its id in the list, so its section and key are written there and not
  // repeated in the sentences below.
  auto n = [&](StatusMetricId id) { return r.U(s, id); };
  auto at = [&](Keys keys) {
    const json* v = &s;
    // Walks one key at a time, since the final "at" cannot be appended to an initializer list.
    // After a missing step `v` points to Reader's null, and the rest of the walk ends in "never".
    for (std::string_view k : keys) v = &r.At(*v, {k});
    v = &r.At(*v, {"at"});
    return v->is_string() && !v->get<std::string>().empty() ? v->get<std::string>() : std::string("never");
  };
  const bool reportOnly = r.S(s, {"mode"}) == "report-only";
  std::string out;
  out += fmt::format("Mode:          {}\n",
                     reportOnly ? "report-only (nothing is killed, signed or reported)" : "enforcing");
  out += fmt::format("Module:        {} since {}\n", r.B(s, {"module", "enabled"}) ? "on" : "off",
                     at({"module", "since"}));
  out +=
      fmt::format("Last scan:     {}, {:.1f} ms, {} processes listed, {} analysed ({} scans)\n", at({"scans", "last"}),
                  r.D(s, {"scans", "duration_ms"}), n(scanListed), n(scanAnalysed), n(scansCount));
  out += fmt::format(
      "Users' load:   {} command lines cut in the last scan, {} walks deferred, {} users flooding the "
      "running code watch\n",
      n(scanCommandLinesCut), n(walksDeferred), n(watchFlooders));
  // These lines are made from the list's words: a new entry with words in these blocks shows up
  // without a change here, while one without words needs a place in a hand-written sentence.
  PersonLines(out, r, s, StatusBlock::kGroups);
  PersonLines(out, r, s, StatusBlock::kActions);
  out += fmt::format("Incidents:     {} sent, {} failed attempts, {} queued{}, {} dropped, {} refused{}\n",
                     n(incidentsSent), n(incidentsFailed), n(outboxQueued),
                     n(outboxQueued) > 0 ? fmt::format(" (oldest waits {} s)", n(outboxOldestWaiting)) : "",
                     n(incidentsDropped), n(incidentsRefused),
                     r.S(s, {"incidents", "outbox"}) == "memory" ? "; kept in memory only" : "");
  PersonLines(out, r, s, StatusBlock::kWould);
  out += fmt::format(
      "Audit stream:  {}, {}, {}; {} events analysed, {} reads and {} open events dropped, "
      "{} reconnects; rules for {} of {} watched files\n",
      r.B(s, {"audit", "enabled"}) ? "on" : "off", r.B(s, {"audit", "running"}) ? "running" : "not running",
      r.B(s, {"audit", "connected"}) ? "connected" : "not connected", n(auditEventsAnalysed), n(auditReadsDropped),
      n(auditOpenEventsDropped), n(auditReconnects), n(auditRulesInPlace), n(auditWatchedFiles));
  const std::string running = r.S(s, {"exec_source", "running"});
  const std::string setting = r.S(s, {"exec_source", "setting"});
  // An empty running source is shown as "scan" and an empty setting as "auto". The start time is
  // given for a real exec source and left out for the scan.
  out += fmt::format(
      "Exec source:   {} (setting {}){}; {} starts seen, {} lost, {} dropped, {} ended before read; {} fall-backs, "
      "{} failures{}\n",
      running.empty() ? "scan" : running, setting.empty() ? "auto" : setting,
      running.empty() || running == "scan" ? std::string() : " since " + at({"exec_source", "since"}), n(execSeen),
      n(execLost), n(execDropped), n(execGone), n(execFallbacks), n(execFailures),
      r.B(s, {"exec_source", "degraded"}) ? "; degraded: the scan runs every second" : "");
  if (const std::string why = r.S(s, {"exec_source", "last_problem"}); !why.empty()) {
    out += fmt::format("               last problem: {}\n", why);
  }
  out += fmt::format("Rules:         {} in use, file dated {}\n", n(rulesCount), at({"rules", "date"}));
  PersonLines(out, r, s, StatusBlock::kCacheErrors);
  if (const json& config = r.At(s, {"config"}); config.is_object()) {
    const json& failed = r.At(config, {"failed"});
    const json& problems = r.At(config, {"problems"});
    const size_t nProblems = problems.is_array() ? problems.size() : 0;
    if (r.B(config, {"valid"})) {
      out += fmt::format("Configuration: loaded, {} problem(s)\n", nProblems);
    } else {
      out += fmt::format("Configuration: NOT LOADED ({} failed loads)\n", r.U(config, {"load_failures"}));
    }
    // If the member is no array, an empty one is walked. The conditional yields a value of its
    // own, which the range-for keeps alive until the loop ends.
    for (const json& f : failed.is_array() ? failed : json::array()) {
      out += fmt::format("               {} since {}; in force: {}\n", r.S(f, {"error"}), r.S(f, {"since", "at"}),
                         r.S(f, {"in_force"}));
    }
    for (const json& p : problems.is_array() ? problems : json::array()) {
      if (p.is_string()) out += fmt::format("               {}\n", p.get<std::string>());
    }
  }
  if (const std::string state = r.S(s, {"cache", "state"}); !state.empty()) {
    // The next attempt is shown for a state other than "open".
    out += fmt::format("Cache:         {} since {}, {} reopens{}\n", state, at({"cache", "since"}), n(cacheReopens),
                       state == "open" ? "" : fmt::format("; next attempt at {}", at({"cache", "next_attempt"})));
  }
  if (const json& errors = r.At(s, {"errors"}); errors.is_object()) {
    std::string counts;
    // Goes by kErrorKinds, not by the members found, so the order is fixed and a kind the status
    // lacks shows as 0.
    for (ErrorKind k : kErrorKinds) {
      counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", r.U(errors, {ErrorKindName(k), "count"}),
                            ErrorKindName(k));
    }
    out += fmt::format("Errors:        {}\n", counts);
    for (ErrorKind k : kErrorKinds) {
      const json& e = r.At(errors, {ErrorKindName(k)});
      // A kind gets a line of its own when it has both a count and a text.
      if (r.U(e, {"count"}) > 0 && !r.S(e, {"last"}).empty()) {
        out +=
            fmt::format("               {} last at {}: {}\n", ErrorKindName(k), r.S(e, {"at", "at"}), r.S(e, {"last"}));
      }
    }
  }
  if (r.At(s, {"log"}).is_object()) {
    std::string held;
    uint64_t total = 0;
    // items() refers to the object it walks without keeping it alive, so the empty fallback is
    // static; a temporary could be gone before the loop body runs.
    static const json kNone = json::object();
    const json& found = r.At(s, {"log", "repeats_held_back"});
    const json& lines = found.is_object() ? found : kNone;
    for (const auto& [line, count] : lines.items()) {
      held += fmt::format("{}{} {}", held.empty() ? "" : ", ", r.U(count), line);
      // Sums the counts for the head of the line: 3 and 2 held back under two names show as 5,
      // with both listed in brackets.
      total += r.U(count);
    }
    out += fmt::format("Log:           {}; {} repeated lines held back{}\n",
                       r.B(s, {"log", "writing"}) ? "written" : "NOT WRITTEN", total,
                       held.empty() ? "" : " (" + held + ")");
  }
  out += fmt::format("Written:       {}\n", at({"written"}));
  return out;
}

// Writes a temporary file in the target's own directory and renames it over the target, so whoever
// opens the path gets the old content or the new one, not a half-written file. The directory is
// shared because rename does not work across filesystems.
Status ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::filesystem::path target(path);
  std::string tmp = (target.parent_path() / ".vx-status-XXXXXX").string();
  // mkostemp fills in the X's in place, so `tmp` holds the real name from here on. O_CLOEXEC
  // closes the descriptor in programs the process executes.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail("create a file next to {}: {}", path, ErrnoText(errno));
  auto fail = [&](const char* what) {
    // Saved first, since unlink may overwrite errno. Failures after the file was created go
    // through here, so that the temporary file is removed.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail("{} {}: {}", what, path, ErrnoText(err));
  };
  // mkostemp creates the file with mode 0600. The wanted mode is set before the rename, so the new
  // file appears under its path with it, and fchmod is not subject to the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (!WriteAll(fd.get(), content)) return fail("write");
  // release() gives up ownership so that UniqueFd does not close the same number again. The result
  // is checked because a write error may surface as late as close, and the old file must then
  // stay.
  if (::close(fd.release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return Ok();
}

}  // namespace vx::processanalysis
