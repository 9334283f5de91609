/*
 * Collects what the module reports about itself: counted decisions, the last failure of each kind,
 * the figures of the last scan and the keys already reported. Compound values are changed and
 * copied out under their own mutex, while the plain counters are atomics and need no lock.
 * CountDecision feeds the group counters, and a changed ActionsCounted tells that something was
 * done.
 */
#include "internal/modules/processanalysis/status/counters.h"

#include <chrono>

#include "pkg/util/logging.h"

namespace vx::processanalysis {

bool ReportedOnce::First(const std::string& key) {
  MutexLock lock(mu_);
  // The check precedes the insert, so with 100000 keys held the next call empties the set and
  // returns true, even for a key that was in it.
  if (seen_.size() >= kLimit) seen_.clear();
  return seen_.insert(key).second;
}

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kKillFailed: return "kill_failed";
    case ErrorKind::kIncidentFailed: return "incident_failed";
    case ErrorKind::kCacheUnavailable: return "cache_unavailable";
    case ErrorKind::kLogWriteFailed: return "log_write_failed";
    case ErrorKind::kConfigInvalid: break;
  }
  return "config_invalid";
}

void ErrorBook::Record(ErrorKind kind, std::string text) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  MutexLock lock(mu_);
  LastError& e = last_[static_cast<size_t>(kind)];
  ++e.count;
  e.text = std::move(text);
  e.atUnix = now;
}

LastError ErrorBook::Get(ErrorKind kind) const {
  MutexLock lock(mu_);
  return last_[static_cast<size_t>(kind)];
}

bool FirstOrHeldBack(ReportedOnce& once, const std::string& key, std::string_view line) {
  if (once.First(key)) return true;
  logging::CountRepeat(line);
  return false;
}

void ModuleCounters::PublishScan(const ScanFigures& scan) {
  MutexLock lock(scanMu_);
  // The running count is carried over before the assignment below replaces the whole struct: after
  // 4 scans the next publishes 5, whatever scan.count holds.
  const uint64_t count = lastScan_.count + 1;
  lastScan_ = scan;
  lastScan_.count = count;
}

ModuleCounters::ScanFigures ModuleCounters::LastScan() const {
  MutexLock lock(scanMu_);
  return lastScan_;
}

void CountDecision(ModuleCounters& c, Act act) {
  switch (act) {
    case Act::Skip:
    case Act::Drop: ++c.groupsNoAction; return;
    case Act::Leave: ++c.groupsUnknown; return;
    case Act::Wait: ++c.groupsWaiting; return;
    case Act::Kill:
    case Act::KillMalware:
    case Act::StartedProgram: ++c.groupsKill; return;
    case Act::Inspect: ++c.groupsInspect; return;
    case Act::Watch: ++c.groupsWatch; return;
  }
}

uint64_t ActionsCounted(const ModuleCounters& c) {
  return c.kills + c.signatures + c.incidentsSent + c.incidentsFailed + c.incidentsDropped + c.incidentsRefused +
         c.wouldKill + c.wouldSign + c.wouldWatch;
}

}  // namespace vx::processanalysis
