#include "internal/modules/processanalysis/status/counters.h"

namespace vx::processanalysis {

bool ReportedOnce::First(const std::string& key) {
  std::lock_guard lock(mu_);
  if (seen_.size() >= kLimit) seen_.clear();
  return seen_.insert(key).second;
}

void ModuleCounters::PublishScan(const ScanFigures& scan) {
  std::lock_guard lock(scanMu_);
  const uint64_t count = lastScan_.count + 1;
  lastScan_ = scan;
  lastScan_.count = count;
}

ModuleCounters::ScanFigures ModuleCounters::LastScan() const {
  std::lock_guard lock(scanMu_);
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
