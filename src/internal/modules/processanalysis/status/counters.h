#pragma once
// Counters of the module since the daemon started, shared by the scan, the
// evaluation and the status writer. Each is a lone atomic: readers may see
// one counter of a scan already updated and another not yet.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "internal/modules/processanalysis/decide/decision.h"
#include "internal/modules/processanalysis/status/metrics.h"
#include "pkg/util/thread_annotations.h"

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
  Mutex mu_;
  std::unordered_set<std::string> seen_ GUARDED_BY(mu_);
};

// Failures administrators watch for, by kind.
enum class ErrorKind : uint8_t { kKillFailed, kIncidentFailed, kCacheUnavailable, kLogWriteFailed, kConfigInvalid };
inline constexpr std::array kErrorKinds{ErrorKind::kKillFailed, ErrorKind::kIncidentFailed,
                                        ErrorKind::kCacheUnavailable, ErrorKind::kLogWriteFailed,
                                        ErrorKind::kConfigInvalid};
// "kill_failed", "incident_failed", "cache_unavailable", "log_write_failed", "config_invalid".
[[nodiscard]] const char* ErrorKindName(ErrorKind kind);

// How often one kind of failure happened and the last one.
struct LastError {
  uint64_t count = 0;
  std::string text;  // empty before the first
  int64_t atUnix = 0;
};

// The failures the module itself sees (the others are counted where they
// happen: the log writer, the cache, the configuration's health).
class ErrorBook {
 public:
  void Record(ErrorKind kind, std::string text);
  [[nodiscard]] LastError Get(ErrorKind kind) const;

 private:
  mutable Mutex mu_;
  std::array<LastError, kErrorKinds.size()> last_ GUARDED_BY(mu_){};
};

struct ModuleCounters {
  // When the module last turned on or off (seconds); 0 before the first scan tick.
  std::atomic<int64_t> enabledSinceUnix{0};

  // Scans of the process table: the figures of the last one that ended,
  // published whole, so a status written during a scan shows the one before.
  struct ScanFigures {
    uint64_t count = 0;       // scans ended since the start
    int64_t startUnixMs = 0;  // start of the last scan; 0 before the first
    int64_t durationUs = 0;
    uint64_t listed = 0;    // interpreter processes the rules decided
    uint64_t analysed = 0;  // processes in the groups that were evaluated
    // Processes whose command line was longer than is read and whose script
    // or code could not be told from what was.
    uint64_t commandLinesCut = 0;
  };
  // Counts one ended scan with its figures (`count` is ignored).
  void PublishScan(const ScanFigures& scan);
  [[nodiscard]] ScanFigures LastScan() const;

  // The counters of the status, one line each in status/metrics.h: walks of
  // a process's descriptors or maps that waited for a later scan, groups by
  // what was decided (every scan and audit event), what was done, incidents
  // as the outbox's sender counts them, and in report-only mode what would
  // have been done (each process, file or code once).
#define VX_STATUS_COUNTER_MEMBER(member, ...) std::atomic<uint64_t> member{0};
#define VX_STATUS_FIGURE_NONE(...)
  VX_STATUS_METRICS(VX_STATUS_COUNTER_MEMBER, VX_STATUS_FIGURE_NONE)
#undef VX_STATUS_FIGURE_NONE
#undef VX_STATUS_COUNTER_MEMBER

  ReportedOnce reported;

  ErrorBook errors;

 private:
  mutable Mutex scanMu_;
  ScanFigures lastScan_ GUARDED_BY(scanMu_);
};

// True the first time `key` is seen in `once`; otherwise the line is held
// back and counted under `line` (the log's repeats).
[[nodiscard]] bool FirstOrHeldBack(ReportedOnce& once, const std::string& key, std::string_view line);

// Counts one group under what was decided for it.
void CountDecision(ModuleCounters& counters, Act act);

// Acts taken or, in report-only mode, logged: a change rewrites the status.
[[nodiscard]] uint64_t ActionsCounted(const ModuleCounters& c);

}  // namespace vx::processanalysis
