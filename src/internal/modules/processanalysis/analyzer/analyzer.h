#pragma once
// The two process listings: the whole process table for the periodic scan
// (`ps aux`) and the processes the audit stream reported (`ps -p`). Both turn
// lines into ProcessInfo records through the rule validator; neither keeps
// state between calls, so the scan and the audit thread may share them.

#include <memory>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/analyzer/validating.h"
#include "internal/modules/processanalysis/dto/process_info.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx::processanalysis {

// Columns of the audit listing; the tenth (stime) is stored as Time.
inline constexpr char kAuditPsColumns[] = "user,pid,%cpu,%mem,vsz,rss,tt,stat,start,stime,cmd";

class ProcessAnalyzerPs {
 public:
  explicit ProcessAnalyzerPs(std::shared_ptr<ProcessAnalyzerValidating> validating,
                             CommandRunner& runner = DefaultRunner());

  // `ps aux` split at every "\n", or the command's error unchanged.
  [[nodiscard]] Result<std::vector<std::string>> GetProcessLines() const;
  // Records in line order; lines whose PID text is in `excludePids` are left out.
  [[nodiscard]] std::vector<ProcessInfo> Analyzing(const std::vector<std::string>& lines,
                                                   const std::vector<std::string>& excludePids) const;

  [[nodiscard]] const std::shared_ptr<ProcessAnalyzerValidating>& Validating() const { return validating_; }

 private:
  const std::shared_ptr<ProcessAnalyzerValidating> validating_;
  CommandRunner& runner_;
};

class ProcessAnalyzerAuditD {
 public:
  explicit ProcessAnalyzerAuditD(std::shared_ptr<ProcessAnalyzerValidating> validating,
                                 CommandRunner& runner = DefaultRunner());

  // `ps` restricted to `pids` (decimal text). When none of them exists any
  // more ps exits with status 1 and the error text is "exit status 1".
  [[nodiscard]] Result<std::vector<std::string>> GetProcessLines(const std::vector<std::string>& pids) const;
  // Records in line order; a process with a row in `pidData` takes that row's "path".
  [[nodiscard]] std::vector<ProcessInfo> Analyzing(const std::vector<std::string>& lines,
                                                   const ProcessDataMap& pidData) const;

  [[nodiscard]] const std::shared_ptr<ProcessAnalyzerValidating>& Validating() const { return validating_; }

 private:
  const std::shared_ptr<ProcessAnalyzerValidating> validating_;
  CommandRunner& runner_;
};

}  // namespace vx::processanalysis
