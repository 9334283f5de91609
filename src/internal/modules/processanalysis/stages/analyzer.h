#pragma once
// The two process listings: the interpreter processes of the whole table for
// the periodic scan and the processes the audit stream reported. Both are
// read from /proc through the host's process table, each process with the
// columns and the line `ps aux` (or the audit form of `ps -o`) would have
// printed for it, and both turn them into ProcessInfo records through the rule
// validator. The scan remembers what it decided for each process still
// running (under a lock); the audit listing keeps no state.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/modules/processanalysis/scan/process_info.h"
#include "internal/modules/processanalysis/scan/process_table.h"
#include "internal/modules/processanalysis/stages/validating.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

// A scan keeps each process's title and `ps` line in its record (up to
// 128 KiB each, as ps prints them). Past this many bytes of them for one user
// in one scan, that user's further records keep only their first
// kShortTitleBytes: what a scan holds grows with a user's processes only so far.
inline constexpr size_t kTitleBytesPerUser = size_t{1} << 20;
inline constexpr size_t kShortTitleBytes = 4096;

class ProcessAnalyzerPs {
 public:
  explicit ProcessAnalyzerPs(std::shared_ptr<ProcessAnalyzerValidating> validating);

  // The processes whose executable is an interpreter, in ascending PID
  // order, each with its `ps aux` columns and line. The others are not read
  // beyond their exe link.
  [[nodiscard]] Result<std::vector<ProcessSnapshot>> GetProcessLines() const;
  // Records in listing order; processes whose PID is in `excludePids` are left out.
  [[nodiscard]] std::vector<ProcessInfo> Analyzing(const std::vector<ProcessSnapshot>& listing,
                                                   const std::vector<int64_t>& excludePids) const;
  // GetProcessLines and Analyzing in one pass, each process read, decided
  // and let go before the next is read: the scan's way. `seen`, when given,
  // is shown each interpreter process as it is read.
  [[nodiscard]] std::vector<ProcessInfo> Scan(const std::vector<int64_t>& excludePids,
                                              const std::function<void(const ProcessSnapshot&)>& seen = {}) const;
  // The same for lines `ps aux` printed, each process read again by its PID
  // and described by the columns of its line.
  [[nodiscard]] std::vector<ProcessInfo> Analyzing(const std::vector<std::string>& lines,
                                                   const std::vector<int64_t>& excludePids) const;

  [[nodiscard]] const std::shared_ptr<ProcessAnalyzerValidating>& Validating() const { return validating_; }

 private:
  // What earlier scans decided for the processes still running: every
  // interpreter is listed every 5 seconds, most of them for hours. A process
  // read again with the same identity (PID and start time), user, program
  // and exact arguments is that same process running the same thing; its
  // record is taken again with the columns of this listing, its handle (the
  // one taken when it was first seen) kept. Acts still check the process
  // again through that handle. The arguments are remembered by their digest
  // and length, and the record without its title and line: a user's
  // argument lists do not stay in memory.
  struct Seen {
    ProcessIdentity id;
    int64_t uid = -1;
    int64_t euid = -1;
    std::string exe;
    dev_t exeDev = 0;
    ino_t exeIno = 0;
    std::string cmdlineDigest;
    size_t cmdlineBytes = 0;
    ProcessInfo record;  // without Command and ProcessLine
  };
  struct SeenCache {
    // The lists the records were decided with; other lists empty the cache.
    std::shared_ptr<const std::vector<Rule>> rules;
    std::shared_ptr<const CommandPatterns> commands;
    std::unordered_map<int64_t, Seen> byPid;
  };
  // One pass over a listing under seenMu_: the records of the processes
  // handed to Add, the cache renewed to them by Finish.
  class Pass;

  const std::shared_ptr<ProcessAnalyzerValidating> validating_;
  mutable Mutex seenMu_;
  mutable SeenCache seen_ GUARDED_BY(seenMu_);
};

// The message of GetProcessLines's not-found error (Error::IsNotFound) when
// none of the process IDs exists any more: "nothing to do".
inline constexpr char kNoneOfTheProcesses[] = "exit status 1";

class ProcessAnalyzerAuditD {
 public:
  explicit ProcessAnalyzerAuditD(std::shared_ptr<ProcessAnalyzerValidating> validating);

  // The processes `pids` that still exist, in ascending PID order, each with
  // the columns and line of the audit form of `ps -o`; a not-found error
  // (kNoneOfTheProcesses) when none does.
  [[nodiscard]] Result<std::vector<ProcessSnapshot>> GetProcessLines(const std::vector<int64_t>& pids) const;
  // Records in listing order; a process with a row in `pidData` takes what it runs from that row.
  [[nodiscard]] std::vector<ProcessInfo> Analyzing(const std::vector<ProcessSnapshot>& listing,
                                                   const ProcessDataMap& pidData) const;
  // The same for lines the audit form of `ps -o` printed.
  [[nodiscard]] std::vector<ProcessInfo> Analyzing(const std::vector<std::string>& lines,
                                                   const ProcessDataMap& pidData) const;

  [[nodiscard]] const std::shared_ptr<ProcessAnalyzerValidating>& Validating() const { return validating_; }

 private:
  const std::shared_ptr<ProcessAnalyzerValidating> validating_;
};

}  // namespace vx::processanalysis
