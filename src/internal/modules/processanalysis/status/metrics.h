#pragma once
// The numbers of the module's status, one line each. From this list come the
// counters of ModuleCounters, the status file's members, the Prometheus
// samples with their HELP and TYPE lines, and the person's view (-status).
//
//   COUNTER(member, block, section, key, name, label, type, line, words, help)
//     a std::atomic<uint64_t> member of ModuleCounters;
//   FIGURE(id, value, block, section, key, name, label, type, line, words, help)
//     a number the worker reads elsewhere: `value` is an expression of the
//     StatusFacts `f` and the last scan's ModuleCounters::ScanFigures `scan`.
//
// block    where the entry sits among the hand-written parts (StatusBlock);
//          entries of a block keep the list's order in every view.
// section  the status file's object holding `key`; "" for the top level.
// name     the Prometheus metric, after kMetricPrefix; `label` is "" or
//          name="value". An entry whose type is "" (and help too) adds one
//          more sample to the family of the entry before it.
// line     the person's view line showing it ("" for none). With `words`
//          ("{}" stands for the number) the line is made from the list: the
//          entries of a block with the same line, joined by ", ". Without
//          them a hand-written sentence shows it.
//
// Groups count what was decided for each group of processes (every scan and
// audit event): no action (known clean, seen or whitelisted), unknown (left
// alone with a reason), kill, inspect (to be signed), watch (running code to
// be observed), waiting (the cache gave no answer). Running codes too large
// are above the file size limit and never written. Would-counters count each
// process, file or code once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace vx::processanalysis {

// clang-format off
#define VX_STATUS_METRICS(COUNTER, FIGURE) \
  FIGURE(scansCount, scan.count, kScans, "scans", "count", "scans_total", "", "counter", "Last scan:", "", "Scans of the process table since the start") \
  FIGURE(scanListed, scan.listed, kLastScan, "scans", "processes_listed", "last_scan_processes_listed", "", "gauge", "Last scan:", "", "Interpreter processes the rules decided in the last scan") \
  FIGURE(scanAnalysed, scan.analysed, kLastScan, "scans", "processes_analysed", "last_scan_processes_analysed", "", "gauge", "Last scan:", "", "Processes evaluated in the last scan") \
  FIGURE(scanCommandLinesCut, scan.commandLinesCut, kLastScan, "scans", "command_lines_cut", "last_scan_command_lines_cut", "", "gauge", "Users' load:", "", "Processes of the last scan whose command line was longer than is read and told nothing of what runs") \
  COUNTER(walksDeferred, kLastScan, "scans", "walks_deferred", "walks_deferred_total", "", "counter", "Users' load:", "", "Walks of a process's descriptors or maps left to a later scan because its user's share was spent") \
  COUNTER(groupsNoAction, kGroups, "groups", "no_action", "groups_total", "decision=\"no_action\"", "counter", "Groups:", "{} no action", "Process groups by what was decided for them") \
  COUNTER(groupsUnknown, kGroups, "groups", "unknown", "groups_total", "decision=\"unknown\"", "", "Groups:", "{} unknown", "") \
  COUNTER(groupsKill, kGroups, "groups", "kill", "groups_total", "decision=\"kill\"", "", "Groups:", "{} kill", "") \
  COUNTER(groupsInspect, kGroups, "groups", "inspect", "groups_total", "decision=\"inspect\"", "", "Groups:", "{} inspect", "") \
  COUNTER(groupsWatch, kGroups, "groups", "watch", "groups_total", "decision=\"watch\"", "", "Groups:", "{} watch", "") \
  COUNTER(groupsWaiting, kGroups, "groups", "waiting", "groups_total", "decision=\"waiting\"", "", "Groups:", "{} waiting", "") \
  COUNTER(kills, kActions, "", "kills", "kills_total", "", "counter", "Kills:", "{} processes", "Processes killed") \
  COUNTER(signatures, kActions, "", "signatures", "signatures_total", "", "counter", "Signatures:", "{}", "Signatures asked of the signature tool") \
  COUNTER(signaturesRefused, kActions, "", "signatures_refused", "signatures_refused_total", "", "counter", "", "", "Signatures not asked: the content is a package file or system program") \
  COUNTER(codesDropped, kActions, "running_codes", "dropped", "running_codes_unwatched_total", "reason=\"dropped\"", "counter", "", "", "Running codes not watched to stay within the watch's bounds") \
  COUNTER(codesTooLarge, kActions, "running_codes", "too_large", "running_codes_unwatched_total", "reason=\"too_large\"", "", "", "", "") \
  COUNTER(watchFlooders, kActions, "running_codes", "flooding_users", "running_codes_flooding_users_total", "", "counter", "Users' load:", "", "Users who pushed their own running codes out of the watch with more codes") \
  COUNTER(incidentsSent, kIncidents, "incidents", "sent", "incidents_total", "result=\"sent\"", "counter", "Incidents:", "", "Incidents accepted by the central service (sent) and failed attempts to send one (failed)") \
  COUNTER(incidentsFailed, kIncidents, "incidents", "failed", "incidents_total", "result=\"failed\"", "", "Incidents:", "", "") \
  FIGURE(outboxQueued, f.outbox.queued, kIncidents, "incidents", "queued", "incidents_queued", "", "gauge", "Incidents:", "", "Incidents waiting in the outbox to be sent") \
  FIGURE(outboxBytes, f.outbox.bytes, kIncidents, "incidents", "queued_bytes", "incidents_queued_bytes", "", "gauge", "", "", "Bytes of the incidents waiting in the outbox") \
  FIGURE(outboxOldestWaiting, OldestWaitingSeconds(f), kIncidentsOldest, "incidents", "oldest_waiting_seconds", "incidents_oldest_waiting_seconds", "", "gauge", "Incidents:", "", "Age of the oldest incident waiting in the outbox") \
  COUNTER(incidentsDropped, kIncidentsLost, "incidents", "dropped", "incidents_dropped_total", "", "counter", "Incidents:", "", "Incidents dropped at the outbox's bound, the oldest first") \
  COUNTER(incidentsRefused, kIncidentsLost, "incidents", "refused", "incidents_refused_total", "", "counter", "Incidents:", "", "Incidents the central service refused as such, given up") \
  COUNTER(wouldKill, kWould, "would", "kill", "would_act_total", "action=\"kill\"", "counter", "Would have:", "killed {} processes", "Actions only logged in report-only mode (kill: processes)") \
  COUNTER(wouldSign, kWould, "would", "sign", "would_act_total", "action=\"sign\"", "", "Would have:", "created {} signatures", "") \
  COUNTER(wouldWatch, kWould, "would", "watch", "would_act_total", "action=\"watch\"", "", "Would have:", "watched {} running codes", "") \
  FIGURE(auditReconnects, f.audit.reconnects, kAudit, "audit", "reconnects", "audit_reconnects_total", "", "counter", "Audit stream:", "", "Reconnections of the audit stream") \
  FIGURE(auditEventsAnalysed, f.audit.eventsAnalysed, kAudit, "audit", "events_analysed", "audit_events_analysed_total", "", "counter", "Audit stream:", "", "Completed audit events handed to the analysis") \
  FIGURE(auditReadsDropped, f.audit.readsDropped, kAudit, "audit", "reads_dropped", "audit_reads_dropped_total", "", "counter", "Audit stream:", "", "Reads of the audit stream dropped because the queue was full") \
  FIGURE(auditOpenEventsDropped, f.audit.openEventsDropped, kAudit, "audit", "open_events_dropped", "audit_open_events_dropped_total", "", "counter", "Audit stream:", "", "Audit events dropped before they completed") \
  FIGURE(auditWatchedFiles, f.audit.watchedFiles, kAudit, "audit", "watched_files", "audit_watched_files", "", "gauge", "Audit stream:", "", "Interpreter files watched by audit rules") \
  FIGURE(auditRulesInPlace, f.audit.rulesInPlace, kAudit, "audit", "rules_in_place", "audit_rules_in_place", "", "gauge", "Audit stream:", "", "Watched files whose rules the kernel had at the last check") \
  FIGURE(execSeen, f.exec.seen, kExecSource, "exec_source", "events_seen", "exec_events_seen_total", "", "counter", "Exec source:", "", "Interpreter starts the exec sources reported") \
  FIGURE(execLost, f.exec.lost, kExecSource, "exec_source", "events_lost", "exec_events_lost_total", "where=\"source\"", "counter", "Exec source:", "", "Interpreter starts lost, by where (the scan finds them)") \
  FIGURE(execDropped, f.exec.dropped, kExecSource, "exec_source", "events_dropped", "exec_events_lost_total", "where=\"queue\"", "", "Exec source:", "", "") \
  FIGURE(execGone, f.exec.gone, kExecSource, "exec_source", "processes_gone", "exec_processes_gone_total", "", "counter", "Exec source:", "", "Reported processes that had ended before they could be read") \
  FIGURE(execFallbacks, f.exec.fallbacks, kExecSource, "exec_source", "fallbacks", "exec_source_fallbacks_total", "", "counter", "Exec source:", "", "Exec sources started for lack of a better one") \
  FIGURE(execFailures, f.exec.failures, kExecSource, "exec_source", "failures", "exec_source_failures_total", "", "counter", "Exec source:", "", "Exec sources that failed while running") \
  FIGURE(rulesCount, f.rulesCount, kRules, "rules", "count", "rules", "", "gauge", "Rules:", "", "Validation rules in use") \
  COUNTER(cacheErrors, kCacheErrors, "", "cache_errors", "cache_errors_total", "", "counter", "Cache errors:", "{}", "Failed reads and writes of the scan result cache") \
  FIGURE(cacheReopens, f.cache.reopens, kCache, "cache", "reopens", "cache_reopens_total", "", "counter", "Cache:", "", "Opens of the scan result cache after the first")
// clang-format on

// Where an entry sits among the hand-written parts of the status: each view
// places every block once, the file and Prometheus in the same order except
// for the outbox's oldest, which Prometheus shows before the losses.
enum class StatusBlock : uint8_t {
  kScans,     // after the module
  kLastScan,  // after the last scan's time and duration
  kGroups,
  kActions,
  kIncidents,  // the incidents' outcomes and the outbox
  kIncidentsLost,
  kIncidentsOldest,
  kWould,
  kAudit,       // after whether the audit stream is on, runs and is connected
  kExecSource,  // after the exec source that runs
  kRules,       // before the rules file's date
  kCacheErrors,
  kCache,  // only with a cache manager, after its state and since
};

// An entry of the list as data.
struct StatusMetric {
  StatusBlock block;
  std::string_view section;
  std::string_view key;
  std::string_view name;
  std::string_view label;
  std::string_view type;
  std::string_view line;
  std::string_view words;
  std::string_view help;
};

#define VX_STATUS_METRIC_ENTRY(block, section, key, name, label, type, line, words, help) \
  StatusMetric{StatusBlock::block, section, key, name, label, type, line, words, help},
#define VX_STATUS_COUNTER_ENTRY(member, ...) VX_STATUS_METRIC_ENTRY(__VA_ARGS__)
#define VX_STATUS_FIGURE_ENTRY(id, value, ...) VX_STATUS_METRIC_ENTRY(__VA_ARGS__)
inline constexpr StatusMetric kStatusMetrics[] = {VX_STATUS_METRICS(VX_STATUS_COUNTER_ENTRY, VX_STATUS_FIGURE_ENTRY)};
#undef VX_STATUS_FIGURE_ENTRY
#undef VX_STATUS_COUNTER_ENTRY
#undef VX_STATUS_METRIC_ENTRY

// An entry of the list by its member or id, for the hand-written sentences.
#define VX_STATUS_METRIC_ID(id, ...) id,
enum class StatusMetricId : size_t { VX_STATUS_METRICS(VX_STATUS_METRIC_ID, VX_STATUS_METRIC_ID) };
#undef VX_STATUS_METRIC_ID
inline constexpr size_t kStatusMetricCount = std::size(kStatusMetrics);

[[nodiscard]] constexpr const StatusMetric& StatusMetricOf(StatusMetricId id) {
  return kStatusMetrics[static_cast<size_t>(id)];
}

// The list is sound: one sample per status member and per Prometheus series;
// a family's samples follow its first one, which alone has TYPE and HELP;
// words have one "{}" and a line to go on.
[[nodiscard]] consteval bool StatusMetricsAreSound() {
  for (size_t i = 0; i < kStatusMetricCount; ++i) {
    const StatusMetric& m = kStatusMetrics[i];
    if (m.key.empty() || m.name.empty()) return false;
    if (!m.words.empty()) {
      const auto braces = std::ranges::count(m.words, '{') + std::ranges::count(m.words, '}');
      if (m.line.empty() || m.words.find("{}") == std::string_view::npos || braces != 2) return false;
    }
    if (m.type.empty() != m.help.empty()) return false;
    if (m.type.empty()) {
      if (i == 0) return false;
      const StatusMetric& before = kStatusMetrics[i - 1];
      if (before.name != m.name || before.block != m.block || m.label.empty()) return false;
    } else if (m.type != "counter" && m.type != "gauge") {
      return false;
    }
    for (size_t k = 0; k < i; ++k) {
      const StatusMetric& o = kStatusMetrics[k];
      if (o.section == m.section && o.key == m.key) return false;
      if (o.name == m.name && (!m.type.empty() || o.label == m.label)) return false;
    }
  }
  return true;
}
static_assert(StatusMetricsAreSound());

}  // namespace vx::processanalysis
