#include "internal/modules/processanalysis/status/status_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string UtcText(int64_t unix) {
  if (unix <= 0) return "";
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(unix)));
}

ordered_json Time(int64_t unix) { return {{"at", UtcText(unix)}, {"unix", unix}}; }

// A member of nested objects, or null when any step is missing: the file
// -status reads may be old, cut short or edited.
using Keys = std::initializer_list<const char*>;
const json& At(const json& j, Keys keys) {
  static const json kNull;
  const json* v = &j;
  for (const char* k : keys) {
    if (!v->is_object()) return kNull;
    auto it = v->find(k);
    if (it == v->end()) return kNull;
    v = &*it;
  }
  return *v;
}
double D(const json& j, Keys keys) {
  const json& v = At(j, keys);
  return v.is_number() ? v.get<double>() : 0;
}
uint64_t U(const json& j, Keys keys) {
  const json& v = At(j, keys);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return v.is_number() && v.get<double>() > 0 ? static_cast<uint64_t>(v.get<double>()) : 0;
}
int64_t I(const json& j, Keys keys) {
  const json& v = At(j, keys);
  if (v.is_number_integer()) return v.get<int64_t>();
  return v.is_number() ? static_cast<int64_t>(v.get<double>()) : 0;
}
bool B(const json& j, Keys keys) {
  const json& v = At(j, keys);
  return v.is_boolean() && v.get<bool>();
}
std::string S(const json& j, Keys keys) {
  const json& v = At(j, keys);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// One metric family: HELP, TYPE, then its samples.
class Metrics {
 public:
  void Family(const std::string& name, const char* type, const char* help) {
    out_ += fmt::format("# HELP {}{} {}\n# TYPE {}{} {}\n", kMetricPrefix, name, help, kMetricPrefix, name, type);
  }
  void Sample(const std::string& name, double value, const std::string& labels = "") {
    out_ += fmt::format("{}{}{} {}\n", kMetricPrefix, name, labels.empty() ? "" : "{" + labels + "}", value);
  }
  void One(const std::string& name, const char* type, const char* help, double value) {
    Family(name, type, help);
    Sample(name, value);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string StatusFilePath(const std::string& varDir) {
  return (std::filesystem::path(varDir) / "ProcessAnalysis" / kStatusFileName).string();
}

ordered_json StatusJson(const StatusFacts& f, const ModuleCounters& c) {
  ordered_json j;
  j["mode"] = f.reportOnly ? "report-only" : "enforcing";
  j["written"] = Time(f.nowUnix);
  ordered_json module = {{"enabled", f.moduleEnabled}};
  module["since"] = Time(c.enabledSinceUnix.load());
  j["module"] = module;
  const ModuleCounters::ScanFigures last = c.LastScan();
  ordered_json scan = {{"count", last.count}};
  scan["last"] = Time(last.startUnixMs / 1000);
  scan["duration_ms"] = static_cast<double>(last.durationUs) / 1000.0;
  scan["processes_listed"] = last.listed;
  scan["processes_analysed"] = last.analysed;
  scan["command_lines_cut"] = last.commandLinesCut;
  scan["walks_deferred"] = c.walksDeferred.load();
  j["scans"] = scan;
  j["groups"] = ordered_json{{"no_action", c.groupsNoAction.load()}, {"unknown", c.groupsUnknown.load()},
                             {"kill", c.groupsKill.load()},          {"inspect", c.groupsInspect.load()},
                             {"watch", c.groupsWatch.load()},        {"waiting", c.groupsWaiting.load()}};
  j["kills"] = c.kills.load();
  j["signatures"] = c.signatures.load();
  j["signatures_refused"] = c.signaturesRefused.load();
  j["running_codes"] = ordered_json{{"dropped", c.codesDropped.load()},
                                    {"too_large", c.codesTooLarge.load()},
                                    {"flooding_users", c.watchFlooders.load()}};
  // "failed" counts attempts: each failed incident waits and is tried again.
  ordered_json incidents{
      {"sent", c.incidentsSent.load()}, {"failed", c.incidentsFailed.load()},   {"queued", f.outbox.queued},
      {"queued_bytes", f.outbox.bytes}, {"dropped", c.incidentsDropped.load()}, {"refused", c.incidentsRefused.load()}};
  incidents["oldest_waiting_seconds"] =
      f.outbox.oldestQueuedAtUnix > 0 ? std::max<int64_t>(0, f.nowUnix - f.outbox.oldestQueuedAtUnix) : 0;
  incidents["outbox"] = f.outbox.durable ? "file" : "memory";
  j["incidents"] = incidents;
  j["would"] = ordered_json{{"kill", c.wouldKill.load()}, {"sign", c.wouldSign.load()}, {"watch", c.wouldWatch.load()}};
  j["audit"] = ordered_json{{"enabled", f.auditEnabled},
                            {"running", f.auditRunning},
                            {"connected", f.audit.connected},
                            {"reconnects", f.audit.reconnects},
                            {"events_analysed", f.audit.eventsAnalysed},
                            {"reads_dropped", f.audit.readsDropped},
                            {"open_events_dropped", f.audit.openEventsDropped},
                            {"watched_files", f.audit.watchedFiles},
                            {"rules_in_place", f.audit.rulesInPlace}};
  ordered_json exec = {{"setting", f.exec.setting}, {"running", f.exec.running}};
  exec["since"] = Time(f.exec.sinceUnix);
  exec["events_seen"] = f.exec.seen;
  exec["events_lost"] = f.exec.lost;
  exec["events_dropped"] = f.exec.dropped;
  exec["processes_gone"] = f.exec.gone;
  exec["fallbacks"] = f.exec.fallbacks;
  exec["failures"] = f.exec.failures;
  exec["degraded"] = f.exec.degraded;
  exec["last_problem"] = f.exec.lastProblem;
  j["exec_source"] = exec;
  ordered_json rules = {{"count", f.rulesCount}};
  rules["date"] = Time(f.rulesDateUnix);
  j["rules"] = rules;
  j["cache_errors"] = c.cacheErrors.load();
  if (!f.config.is_null()) j["config"] = f.config;
  if (!f.cache.state.empty()) {
    ordered_json cache = {{"state", f.cache.state}};
    cache["since"] = Time(f.cache.sinceUnix);
    cache["reopens"] = f.cache.reopens;
    cache["next_attempt"] = Time(f.cache.nextAttemptUnix);
    j["cache"] = cache;
  }
  // Failures by kind, each with the last one. Incidents are counted by the
  // outbox (each failed attempt) and the configuration by its health.
  ordered_json errors = ordered_json::object();
  for (ErrorKind kind : kErrorKinds) {
    LastError e;
    switch (kind) {
      case ErrorKind::kKillFailed: e = c.errors.Get(kind); break;
      case ErrorKind::kIncidentFailed:
        e = c.errors.Get(kind);
        e.count = c.incidentsFailed.load();
        break;
      case ErrorKind::kCacheUnavailable: e = f.cache.failures; break;
      case ErrorKind::kLogWriteFailed: e = f.logWrites; break;
      case ErrorKind::kConfigInvalid:
        e.count = U(f.config, {"errors"});
        e.text = S(f.config, {"last_error", "text"});
        e.atUnix = I(f.config, {"last_error", "unix"});
        break;
    }
    ordered_json one = {{"count", e.count}, {"last", e.text}};
    one["at"] = Time(e.atUnix);
    errors[ErrorKindName(kind)] = one;
  }
  j["errors"] = errors;
  ordered_json log = {{"writing", f.logWriting}};
  log["repeats_held_back"] = ordered_json::object();
  for (const auto& [line, n] : f.repeatsHeldBack) log["repeats_held_back"][line] = n;
  j["log"] = log;
  return j;
}

std::string PrometheusText(const json& s) {
  Metrics m;
  m.One("report_only", "gauge", "1 when nothing is killed, signed or reported, only logged and counted",
        S(s, {"mode"}) == "report-only" ? 1 : 0);
  m.One("status_written_timestamp_seconds", "gauge", "When this status was written",
        static_cast<double>(I(s, {"written", "unix"})));
  m.One("module_enabled", "gauge", "1 when the module is on", B(s, {"module", "enabled"}) ? 1 : 0);
  m.One("module_state_since_timestamp_seconds", "gauge", "When the module last turned on or off",
        static_cast<double>(I(s, {"module", "since", "unix"})));
  m.One("scans_total", "counter", "Scans of the process table since the start",
        static_cast<double>(U(s, {"scans", "count"})));
  m.One("last_scan_timestamp_seconds", "gauge", "Start of the last scan",
        static_cast<double>(I(s, {"scans", "last", "unix"})));
  m.One("last_scan_duration_seconds", "gauge", "Duration of the last scan", D(s, {"scans", "duration_ms"}) / 1000.0);
  m.One("last_scan_processes_listed", "gauge", "Interpreter processes the rules decided in the last scan",
        static_cast<double>(U(s, {"scans", "processes_listed"})));
  m.One("last_scan_processes_analysed", "gauge", "Processes evaluated in the last scan",
        static_cast<double>(U(s, {"scans", "processes_analysed"})));
  m.One("last_scan_command_lines_cut", "gauge",
        "Processes of the last scan whose command line was longer than is read and told nothing of what runs",
        static_cast<double>(U(s, {"scans", "command_lines_cut"})));
  m.One("walks_deferred_total", "counter",
        "Walks of a process's descriptors or maps left to a later scan because its user's share was spent",
        static_cast<double>(U(s, {"scans", "walks_deferred"})));
  m.Family("groups_total", "counter", "Process groups by what was decided for them");
  for (const char* d : {"no_action", "unknown", "kill", "inspect", "watch", "waiting"}) {
    m.Sample("groups_total", static_cast<double>(U(s, {"groups", d})), fmt::format("decision=\"{}\"", d));
  }
  m.One("kills_total", "counter", "Processes killed", static_cast<double>(U(s, {"kills"})));
  m.One("signatures_total", "counter", "Signatures asked of the signature tool",
        static_cast<double>(U(s, {"signatures"})));
  m.One("signatures_refused_total", "counter", "Signatures not asked: the content is a package file or system program",
        static_cast<double>(U(s, {"signatures_refused"})));
  m.Family("running_codes_unwatched_total", "counter", "Running codes not watched to stay within the watch's bounds");
  for (const char* r : {"dropped", "too_large"}) {
    m.Sample("running_codes_unwatched_total", static_cast<double>(U(s, {"running_codes", r})),
             fmt::format("reason=\"{}\"", r));
  }
  m.One("running_codes_flooding_users_total", "counter",
        "Users who pushed their own running codes out of the watch with more codes",
        static_cast<double>(U(s, {"running_codes", "flooding_users"})));
  m.Family("incidents_total", "counter",
           "Incidents accepted by the central service (sent) and failed attempts to send one (failed)");
  for (const char* r : {"sent", "failed"}) {
    m.Sample("incidents_total", static_cast<double>(U(s, {"incidents", r})), fmt::format("result=\"{}\"", r));
  }
  m.One("incidents_queued", "gauge", "Incidents waiting in the outbox to be sent",
        static_cast<double>(U(s, {"incidents", "queued"})));
  m.One("incidents_queued_bytes", "gauge", "Bytes of the incidents waiting in the outbox",
        static_cast<double>(U(s, {"incidents", "queued_bytes"})));
  m.One("incidents_oldest_waiting_seconds", "gauge", "Age of the oldest incident waiting in the outbox",
        static_cast<double>(U(s, {"incidents", "oldest_waiting_seconds"})));
  m.One("incidents_dropped_total", "counter", "Incidents dropped at the outbox's bound, the oldest first",
        static_cast<double>(U(s, {"incidents", "dropped"})));
  m.One("incidents_refused_total", "counter", "Incidents the central service refused as such, given up",
        static_cast<double>(U(s, {"incidents", "refused"})));
  m.One("incidents_outbox_in_memory", "gauge", "1 when the outbox file is not in use and incidents are kept in memory",
        S(s, {"incidents", "outbox"}) == "memory" ? 1 : 0);
  m.Family("would_act_total", "counter", "Actions only logged in report-only mode (kill: processes)");
  for (const char* a : {"kill", "sign", "watch"}) {
    m.Sample("would_act_total", static_cast<double>(U(s, {"would", a})), fmt::format("action=\"{}\"", a));
  }
  m.One("audit_enabled", "gauge", "1 when the configuration asks for the audit stream",
        B(s, {"audit", "enabled"}) ? 1 : 0);
  m.One("audit_running", "gauge", "1 when the audit monitor runs", B(s, {"audit", "running"}) ? 1 : 0);
  m.One("audit_connected", "gauge", "1 when the audit stream's socket is connected",
        B(s, {"audit", "connected"}) ? 1 : 0);
  m.One("audit_reconnects_total", "counter", "Reconnections of the audit stream",
        static_cast<double>(U(s, {"audit", "reconnects"})));
  m.One("audit_events_analysed_total", "counter", "Completed audit events handed to the analysis",
        static_cast<double>(U(s, {"audit", "events_analysed"})));
  m.One("audit_reads_dropped_total", "counter", "Reads of the audit stream dropped because the queue was full",
        static_cast<double>(U(s, {"audit", "reads_dropped"})));
  m.One("audit_open_events_dropped_total", "counter", "Audit events dropped before they completed",
        static_cast<double>(U(s, {"audit", "open_events_dropped"})));
  m.One("audit_watched_files", "gauge", "Interpreter files watched by audit rules",
        static_cast<double>(U(s, {"audit", "watched_files"})));
  m.One("audit_rules_in_place", "gauge", "Watched files whose rules the kernel had at the last check",
        static_cast<double>(U(s, {"audit", "rules_in_place"})));
  m.Family("exec_source_running", "gauge", "1 for the exec source that runs (scan: none, the scan alone)");
  for (const char* k : {"ebpf", "connector", "audit", "scan"}) {
    m.Sample("exec_source_running", S(s, {"exec_source", "running"}) == k ? 1 : 0, fmt::format("source=\"{}\"", k));
  }
  m.One("exec_events_seen_total", "counter", "Interpreter starts the exec sources reported",
        static_cast<double>(U(s, {"exec_source", "events_seen"})));
  m.Family("exec_events_lost_total", "counter", "Interpreter starts lost, by where (the scan finds them)");
  m.Sample("exec_events_lost_total", static_cast<double>(U(s, {"exec_source", "events_lost"})), "where=\"source\"");
  m.Sample("exec_events_lost_total", static_cast<double>(U(s, {"exec_source", "events_dropped"})), "where=\"queue\"");
  m.One("exec_processes_gone_total", "counter", "Reported processes that had ended before they could be read",
        static_cast<double>(U(s, {"exec_source", "processes_gone"})));
  m.One("exec_source_fallbacks_total", "counter", "Exec sources started for lack of a better one",
        static_cast<double>(U(s, {"exec_source", "fallbacks"})));
  m.One("exec_source_failures_total", "counter", "Exec sources that failed while running",
        static_cast<double>(U(s, {"exec_source", "failures"})));
  m.One("exec_source_degraded", "gauge", "1 while no exec source runs since one failed (the scan runs every second)",
        B(s, {"exec_source", "degraded"}) ? 1 : 0);
  m.One("rules", "gauge", "Validation rules in use", static_cast<double>(U(s, {"rules", "count"})));
  m.One("rules_timestamp_seconds", "gauge", "Modification time of the rules file",
        static_cast<double>(I(s, {"rules", "date", "unix"})));
  m.One("cache_errors_total", "counter", "Failed reads and writes of the scan result cache",
        static_cast<double>(U(s, {"cache_errors"})));
  if (At(s, {"errors"}).is_object()) {
    m.Family("errors_total", "counter",
             "Failures by kind: kills, incident attempts, cache opens, log writes, configuration errors");
    for (const auto& [kind, e] : At(s, {"errors"}).items()) {
      m.Sample("errors_total", static_cast<double>(U(e, {"count"})), fmt::format("kind=\"{}\"", kind));
    }
    m.Family("last_error_timestamp_seconds", "gauge", "When the last failure of each kind happened; 0: never");
    for (const auto& [kind, e] : At(s, {"errors"}).items()) {
      m.Sample("last_error_timestamp_seconds", static_cast<double>(I(e, {"at", "unix"})),
               fmt::format("kind=\"{}\"", kind));
    }
  }
  if (const std::string state = S(s, {"cache", "state"}); !state.empty()) {
    m.Family("cache_state", "gauge", "1 for the scan result cache's state: open, unavailable or read-only");
    for (const char* st : {"open", "unavailable", "read-only"}) {
      m.Sample("cache_state", state == st ? 1 : 0, fmt::format("state=\"{}\"", st));
    }
    m.One("cache_reopens_total", "counter", "Opens of the scan result cache after the first",
          static_cast<double>(U(s, {"cache", "reopens"})));
  }
  if (At(s, {"log"}).is_object()) {
    m.One("log_writing", "gauge", "0 while the log file cannot be written", B(s, {"log", "writing"}) ? 1 : 0);
    const json& held = At(s, {"log", "repeats_held_back"});
    if (held.is_object() && !held.empty()) {
      m.Family("log_repeats_held_back_total", "counter",
               "Log lines held back because they repeat what was said for the same group or outage");
      for (const auto& [line, n] : held.items()) {
        m.Sample("log_repeats_held_back_total", n.is_number() ? n.get<double>() : 0, fmt::format("line=\"{}\"", line));
      }
    }
  }
  if (At(s, {"config"}).is_object()) {
    m.One("config_valid", "gauge", "0 while a configuration file does not load and an earlier one is in force",
          B(s, {"config", "valid"}) ? 1 : 0);
    m.One("config_load_failures_total", "counter", "Loads of a configuration file that failed",
          static_cast<double>(U(s, {"config", "load_failures"})));
    const json& problems = At(s, {"config", "problems"});
    m.One("config_problems", "gauge", "Unknown keys and values of the wrong type in the configuration files",
          static_cast<double>(problems.is_array() ? problems.size() : 0));
  }
  return m.Take();
}

std::string StatusForPerson(const json& s) {
  auto at = [&s](Keys keys) {
    std::vector<const char*> path(keys);
    path.push_back("at");
    const json* v = &s;
    for (const char* k : path) v = &At(*v, {k});
    return v->is_string() && !v->get<std::string>().empty() ? v->get<std::string>() : std::string("never");
  };
  const bool reportOnly = S(s, {"mode"}) == "report-only";
  std::string out;
  out += fmt::format("Mode:          {}\n",
                     reportOnly ? "report-only (nothing is killed, signed or reported)" : "enforcing");
  out +=
      fmt::format("Module:        {} since {}\n", B(s, {"module", "enabled"}) ? "on" : "off", at({"module", "since"}));
  out += fmt::format("Last scan:     {}, {:.1f} ms, {} processes listed, {} analysed ({} scans)\n",
                     at({"scans", "last"}), D(s, {"scans", "duration_ms"}), U(s, {"scans", "processes_listed"}),
                     U(s, {"scans", "processes_analysed"}), U(s, {"scans", "count"}));
  out += fmt::format(
      "Users' load:   {} command lines cut in the last scan, {} walks deferred, {} users flooding the "
      "running code watch\n",
      U(s, {"scans", "command_lines_cut"}), U(s, {"scans", "walks_deferred"}),
      U(s, {"running_codes", "flooding_users"}));
  out += fmt::format("Groups:        {} no action, {} unknown, {} kill, {} inspect, {} watch, {} waiting\n",
                     U(s, {"groups", "no_action"}), U(s, {"groups", "unknown"}), U(s, {"groups", "kill"}),
                     U(s, {"groups", "inspect"}), U(s, {"groups", "watch"}), U(s, {"groups", "waiting"}));
  out += fmt::format("Kills:         {} processes\n", U(s, {"kills"}));
  out += fmt::format("Signatures:    {}\n", U(s, {"signatures"}));
  out += fmt::format("Incidents:     {} sent, {} failed attempts, {} queued{}, {} dropped, {} refused{}\n",
                     U(s, {"incidents", "sent"}), U(s, {"incidents", "failed"}), U(s, {"incidents", "queued"}),
                     U(s, {"incidents", "queued"}) > 0
                         ? fmt::format(" (oldest waits {} s)", U(s, {"incidents", "oldest_waiting_seconds"}))
                         : "",
                     U(s, {"incidents", "dropped"}), U(s, {"incidents", "refused"}),
                     S(s, {"incidents", "outbox"}) == "memory" ? "; kept in memory only" : "");
  out += fmt::format("Would have:    killed {} processes, created {} signatures, watched {} running codes\n",
                     U(s, {"would", "kill"}), U(s, {"would", "sign"}), U(s, {"would", "watch"}));
  out += fmt::format(
      "Audit stream:  {}, {}, {}; {} events analysed, {} reads and {} open events dropped, "
      "{} reconnects; rules for {} of {} watched files\n",
      B(s, {"audit", "enabled"}) ? "on" : "off", B(s, {"audit", "running"}) ? "running" : "not running",
      B(s, {"audit", "connected"}) ? "connected" : "not connected", U(s, {"audit", "events_analysed"}),
      U(s, {"audit", "reads_dropped"}), U(s, {"audit", "open_events_dropped"}), U(s, {"audit", "reconnects"}),
      U(s, {"audit", "rules_in_place"}), U(s, {"audit", "watched_files"}));
  const std::string running = S(s, {"exec_source", "running"});
  out += fmt::format(
      "Exec source:   {} (setting {}){}; {} starts seen, {} lost, {} dropped, {} ended before read; {} fall-backs, "
      "{} failures{}\n",
      running.empty() ? "scan" : running,
      S(s, {"exec_source", "setting"}).empty() ? "auto" : S(s, {"exec_source", "setting"}),
      running.empty() || running == "scan" ? std::string() : " since " + at({"exec_source", "since"}),
      U(s, {"exec_source", "events_seen"}), U(s, {"exec_source", "events_lost"}),
      U(s, {"exec_source", "events_dropped"}), U(s, {"exec_source", "processes_gone"}),
      U(s, {"exec_source", "fallbacks"}), U(s, {"exec_source", "failures"}),
      B(s, {"exec_source", "degraded"}) ? "; degraded: the scan runs every second" : "");
  if (const std::string why = S(s, {"exec_source", "last_problem"}); !why.empty()) {
    out += fmt::format("               last problem: {}\n", why);
  }
  out += fmt::format("Rules:         {} in use, file dated {}\n", U(s, {"rules", "count"}), at({"rules", "date"}));
  out += fmt::format("Cache errors:  {}\n", U(s, {"cache_errors"}));
  if (const json& config = At(s, {"config"}); config.is_object()) {
    const json& failed = At(config, {"failed"});
    const json& problems = At(config, {"problems"});
    const size_t nProblems = problems.is_array() ? problems.size() : 0;
    if (B(config, {"valid"})) {
      out += fmt::format("Configuration: loaded, {} problem(s)\n", nProblems);
    } else {
      out += fmt::format("Configuration: NOT LOADED ({} failed loads)\n", U(config, {"load_failures"}));
    }
    for (const json& f : failed.is_array() ? failed : json::array()) {
      out += fmt::format("               {} since {}; in force: {}\n", S(f, {"error"}), S(f, {"since", "at"}),
                         S(f, {"in_force"}));
    }
    for (const json& p : problems.is_array() ? problems : json::array()) {
      if (p.is_string()) out += fmt::format("               {}\n", p.get<std::string>());
    }
  }
  if (const std::string state = S(s, {"cache", "state"}); !state.empty()) {
    out += fmt::format("Cache:         {} since {}, {} reopens{}\n", state, at({"cache", "since"}),
                       U(s, {"cache", "reopens"}),
                       state == "open" ? "" : fmt::format("; next attempt at {}", at({"cache", "next_attempt"})));
  }
  if (const json& errors = At(s, {"errors"}); errors.is_object()) {
    std::string counts;
    for (ErrorKind k : kErrorKinds) {
      counts +=
          fmt::format("{}{} {}", counts.empty() ? "" : ", ", U(errors, {ErrorKindName(k), "count"}), ErrorKindName(k));
    }
    out += fmt::format("Errors:        {}\n", counts);
    for (ErrorKind k : kErrorKinds) {
      const json& e = At(errors, {ErrorKindName(k)});
      if (U(e, {"count"}) > 0 && !S(e, {"last"}).empty()) {
        out += fmt::format("               {} last at {}: {}\n", ErrorKindName(k), S(e, {"at", "at"}), S(e, {"last"}));
      }
    }
  }
  if (At(s, {"log"}).is_object()) {
    std::string held;
    uint64_t total = 0;
    static const json kNone = json::object();
    const json& found = At(s, {"log", "repeats_held_back"});
    const json& lines = found.is_object() ? found : kNone;
    for (const auto& [line, n] : lines.items()) {
      held += fmt::format("{}{} {}", held.empty() ? "" : ", ", U(n, {}), line);
      total += U(n, {});
    }
    out +=
        fmt::format("Log:           {}; {} repeated lines held back{}\n",
                    B(s, {"log", "writing"}) ? "written" : "NOT WRITTEN", total, held.empty() ? "" : " (" + held + ")");
  }
  out += fmt::format("Written:       {}\n", at({"written"}));
  return out;
}

Status ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::filesystem::path target(path);
  std::string tmp = (target.parent_path() / ".vx-status-XXXXXX").string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail("create a file next to {}: {}", path, ErrnoText(errno));
  auto fail = [&](const char* what) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail("{} {}: {}", what, path, ErrnoText(err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  for (std::string_view rest = content; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return Ok();
}

}  // namespace vx::processanalysis
