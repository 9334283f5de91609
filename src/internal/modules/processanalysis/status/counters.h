#pragma once
// Counters of the module since the daemon started, shared by the scan, the
// evaluation and the status writer. Each is a lone atomic: readers may see
// one counter of a scan already updated and another not yet.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "internal/modules/processanalysis/decide/decision.h"

namespace vx::processanalysis {

// What report-only mode has logged: a process that runs on is reported (and
// counted) once, not on every scan.
class ReportedOnce {
 public:
  static constexpr size_t kLimit = 100000;
  // True the first time `key` is seen. Past the limit everything is
  // forgotten at once (and reported again), so memory stays bounded.
  bool First(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;  // guarded by mu_
};

struct ModuleCounters {
  // When the module last turned on or off (seconds); 0 before the first scan tick.
  std::atomic<int64_t> enabledSinceUnix{0};

  // Scans of the process table.
  std::atomic<uint64_t> scans{0};
  std::atomic<int64_t> lastScanUnixMs{0};  // start of the last scan; 0 before the first
  std::atomic<int64_t> lastScanDurationUs{0};
  std::atomic<uint64_t> lastScanListed{0};    // interpreter processes the rules decided
  std::atomic<uint64_t> lastScanAnalysed{0};  // processes in the groups that were evaluated
  // Processes of the last scan whose command line was longer than is read
  // and whose script or code could not be told from what was.
  std::atomic<uint64_t> lastScanCommandLinesCut{0};
  // Walks of a process's descriptors or maps that waited for a later scan
  // because its user's share of walking was spent.
  std::atomic<uint64_t> walksDeferred{0};

  // Groups by what was decided (every scan and audit event).
  std::atomic<uint64_t> groupsNoAction{0};  // known clean, seen or whitelisted: nothing to do
  std::atomic<uint64_t> groupsUnknown{0};   // left alone with a reason (unknown, not found)
  std::atomic<uint64_t> groupsKill{0};      // to be killed
  std::atomic<uint64_t> groupsInspect{0};   // to be signed
  std::atomic<uint64_t> groupsWatch{0};     // running code to be observed
  std::atomic<uint64_t> groupsWaiting{0};   // the cache gave no answer

  // What was done.
  std::atomic<uint64_t> kills{0};              // processes killed
  std::atomic<uint64_t> signatures{0};         // signatures asked of the signature tool
  std::atomic<uint64_t> signaturesRefused{0};  // not asked: the content is a package file or system program
  std::atomic<uint64_t> codesDropped{0};       // running codes no longer watched to stay within the watch's bounds
  std::atomic<uint64_t> codesTooLarge{0};      // running codes above the file size limit, never written
  std::atomic<uint64_t> watchFlooders{0};      // users who pushed their own running codes out of the watch
  std::atomic<uint64_t> incidentsSent{0};
  std::atomic<uint64_t> incidentsFailed{0};
  std::atomic<uint64_t> cacheErrors{0};  // failed reads and writes of the scan result cache

  // Report-only mode: what would have been done, each process, file or code once.
  std::atomic<uint64_t> wouldKill{0};   // processes
  std::atomic<uint64_t> wouldSign{0};   // signatures
  std::atomic<uint64_t> wouldWatch{0};  // running codes
  ReportedOnce reported;
};

// Counts one group under what was decided for it.
void CountDecision(ModuleCounters& counters, Act act);

// Acts taken or, in report-only mode, logged: a change rewrites the status.
[[nodiscard]] uint64_t ActionsCounted(const ModuleCounters& c);

}  // namespace vx::processanalysis
