// The module's status: the status file, the Prometheus text file and the
// status command's report.

#include <sys/stat.h>

#include <filesystem>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/worker.h"
#include "pkg/common/files.h"
#include "pkg/util/json_file.h"
#include "pkg/util/logging.h"

namespace vx::processanalysis {

// Gathers the facts from the monitor, exec sources, pipeline, rules file and log, and leaves the
// layout to StatusJson. WriteStatus and StatusCommand both build on it, so file and command show
// the same fields. The monitor and the pipeline are held by shared_ptr while they are read, as a
// reload on another thread may replace them meanwhile. A part that does not exist, such as the
// pipeline before Init, leaves its facts at their defaults.
nlohmann::ordered_json WorkerProcessAnalysis::StatusDocument() const {
  StatusFacts f;
  f.nowUnix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  f.reportOnly = options_.evaluation.reportOnly;
  f.moduleEnabled = state_->IsEnabled;
  f.auditEnabled = Settings().auditEnabled;
  auto monitor = auditMonitor();
  f.auditRunning = monitor && monitor->GetStatus();
  if (monitor) {
    // A monitor may have no socket; its rules are still reported below.
    if (auto socket = monitor->GetSocket()) {
      const AuditDSocket::Stats st = socket->GetStats();
      f.audit.connected = st.connected;
      f.audit.reconnects = st.reconnects;
      f.audit.readsDropped = st.reads_dropped;
      f.audit.eventsAnalysed = socket->GetMessageHandler().EventsAnalysed();
      f.audit.openEventsDropped = socket->GetMessageHandler().OpenEventsDropped();
    }
    const auto rules = monitor->GetRulesStatus();
    f.audit.watchedFiles = rules.files.size();
    f.audit.rulesInPlace = rules.in_place;
  }
  const ExecSources::Report ex = exec_->Status();
  const std::string setting = Settings().execSource;
  f.exec.setting = setting.empty() ? "auto" : setting;
  f.exec.running = std::string(ExecSourceName(ex.running));
  f.exec.sinceUnix = ex.since == std::chrono::system_clock::time_point{}
                         ? 0
                         : std::chrono::duration_cast<std::chrono::seconds>(ex.since.time_since_epoch()).count();
  f.exec.seen = ex.seen;
  f.exec.lost = ex.lost;
  f.exec.dropped = ex.dropped;
  f.exec.gone = ex.gone;
  f.exec.fallbacks = ex.fallbacks;
  f.exec.failures = ex.failures;
  f.exec.degraded = ex.degraded;
  f.exec.lastProblem = ex.lastProblem;
  if (auto p = pipeline(); p && p->outbox) {
    const Outbox::Stats o = p->outbox->GetStats();
    f.outbox.queued = o.queued;
    f.outbox.bytes = o.bytes;
    // Milliseconds to whole seconds, rounded down: 1999 becomes 1.
    f.outbox.oldestQueuedAtUnix = o.oldestQueuedAtMs / 1000;
    f.outbox.durable = o.durable;
  }
  if (auto v = validating()) {
    if (auto list = v->ValidationRules()) f.rulesCount = list->size();
    struct stat st{};
    // The rules' date is the file's modification time; if stat fails the date keeps its default,
    // while the count above still comes from the loaded list.
    if (::stat(v->RulesPath().c_str(), &st) == 0) f.rulesDateUnix = st.st_mtime;
  }
  if (options_.config.health) f.config = options_.config.health->Status();
  if (auto p = pipeline(); p && p->database) {
    const cache::DatabaseManager::Health h = p->database->GetHealth();
    f.cache.state = cache::StateName(h.state);
    f.cache.sinceUnix = h.sinceUnix;
    f.cache.reopens = h.reopens;
    f.cache.nextAttemptUnix = h.nextAttemptUnix;
    f.cache.failures = {h.failures, h.lastError, h.lastErrorAtUnix};
  }
  const logging::WriteFailures w = logging::LogWriteFailures();
  f.logWrites = {w.count, w.lastError, w.lastAtUnix};
  f.logWriting = !w.failing;
  f.repeatsHeldBack = logging::RepeatsHeldBack();
  return StatusJson(f, *options_.evaluation.counters);
}

// The lock covers everything from the counters to the last file, so a slower writer cannot put an
// older document over a newer one.
void WorkerProcessAnalysis::WriteStatus() {
  MutexLock lock(statusMu_);
  const ModuleCounters& c = *options_.evaluation.counters;
  // Recorded before the document is built. If 7 is stored and an eighth action is counted
  // meanwhile, the next comparison sees 8 against 7 and writes again. Stored afterwards, 8 could
  // be marked as written while the file shows 7.
  actionsWritten_ = ActionsCounted(c);
  const auto p = pipeline();
  // -1 means no cache database, distinct from the -2 the field holds before the first write.
  cacheStateWritten_ = p && p->database ? static_cast<int>(p->database->GetHealth().state) : -1;
  const auto doc = StatusDocument();
  const std::string path = options_.statusFile.empty() ? StatusFilePath(options_.varDir) : options_.statusFile;
  std::error_code ec;
  // The error code is not looked at: if the directory could not be made, the write below fails and
  // logs it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Readable by the owner only, unlike the Prometheus file, which other accounts may read (0644).
  // A failure is just logged, so the Prometheus file is still attempted.
  if (auto s = ReplaceFileAtomically(path, doc.dump(2) + "\n", 0600); !s) {
    LOG(INFO) << "Error: while writing the status file: " << s.error();
  }
  if (!options_.prometheusTextFile.empty()) {
    if (auto s = ReplaceFileAtomically(options_.prometheusTextFile, PrometheusText(doc), 0644); !s) {
      LOG(INFO) << "Error: while writing the Prometheus text file: " << s.error();
    }
  }
}

// More detailed than the audit part of StatusDocument: it adds the bytes dropped, the time of the
// connection state and the watched files themselves instead of their number.
nlohmann::json WorkerProcessAnalysis::AuditStreamStatus() const {
  auto monitor = auditMonitor();
  if (!monitor) return nullptr;
  nlohmann::json a = nlohmann::json::object();
  auto socket = monitor->GetSocket();
  // Without a socket the default Stats stand in, so the report keeps the same keys.
  const AuditDSocket::Stats st = socket ? socket->GetStats() : AuditDSocket::Stats{};
  a["connected"] = st.connected;
  // An unset time is written as null, not as a date in 1970.
  a["since"] = st.since == std::chrono::system_clock::time_point{}
                   ? nlohmann::json(nullptr)
                   : nlohmann::json(FormatDateTime(std::chrono::system_clock::to_time_t(st.since)));
  a["reconnects"] = st.reconnects;
  a["events_analysed"] = socket ? socket->GetMessageHandler().EventsAnalysed() : 0;
  a["reads_dropped"] = st.reads_dropped;
  a["bytes_dropped"] = st.bytes_dropped;
  a["open_events_dropped"] = socket ? socket->GetMessageHandler().OpenEventsDropped() : 0;
  const auto rules = monitor->GetRulesStatus();
  a["rules_in_place"] = rules.in_place;
  a["watched_files"] = rules.files;
  a["watched_files_cap_reached"] = rules.cap_reached;
  return a;
}

}  // namespace vx::processanalysis
