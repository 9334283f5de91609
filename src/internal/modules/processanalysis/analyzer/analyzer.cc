#include "internal/modules/processanalysis/analyzer/analyzer.h"

#include <algorithm>
#include <chrono>

#include <glog/logging.h>

#include "internal/modules/processanalysis/analyzer/ps_parse.h"

namespace vx::processanalysis {
namespace {

// A hung ps must not hold the scan forever.
constexpr std::chrono::seconds kPsTimeout{30};

Result<std::vector<std::string>> RunPs(CommandRunner& runner, const std::vector<std::string>& argv) {
  ExecOptions opts;
  opts.timeout = kPsTimeout;
  ExecResult res = runner.Run(argv, opts);
  // The error is handed on as it is: callers tell "exit status 1" apart.
  if (res.error) return Fail(*res.error);
  return SplitOutputLines(res.out);
}

// Steps shared by both listings, for one line. `excludePids` is null for the
// audit listing, `pidData` null for the full one. The exclusion lists are the
// snapshots taken once for the whole call. `ps` gives the columns; who the
// process is, what it runs and its exact arguments are read from /proc.
std::optional<ProcessInfo> AnalyzeLine(const ProcessAnalyzerValidating& v, const std::string& line,
                                       const std::vector<std::string>& excludedUsers,
                                       const std::vector<std::string>* excludePids, const ProcessDataMap* pidData,
                                       UserNames& names) {
  auto fields = ParsePsLine(line);
  if (!fields) return std::nullopt;
  if (excludePids != nullptr && std::find(excludePids->begin(), excludePids->end(), fields->Pid) != excludePids->end()) {
    return std::nullopt;
  }
  const auto pid = ParseDecimal(fields->Pid);
  if (!pid) return std::nullopt;
  const PsForm form = pidData == nullptr ? PsForm::Aux : PsForm::Audit;
  const auto snapshot = v.GetHost().Table().SnapshotPid(*pid, form);
  if (!snapshot) return std::nullopt;  // gone
  auto user = v.UserName(snapshot->uid, names);
  if (!user) {
    VLOG(2) << fmt::format("Error: in getting username from uid: {}", user.error());
    return std::nullopt;
  }
  fields->User = *user;
  // Exclusions come before the rules, so excluded processes never reach them.
  if (ProcessAnalyzerValidating::IsExcludedUser(fields->User, excludedUsers)) return std::nullopt;
  const ProcessDataRow* row = nullptr;
  if (pidData != nullptr) {
    if (auto it = pidData->find(*pid); it != pidData->end()) row = &it->second;
  }
  return v.GetProcessInfo(ListedProcess{*snapshot, *fields, line,
                                        pidData == nullptr ? kMonitoringToolPs : kMonitoringToolAuditD, row});
}

std::vector<ProcessInfo> AnalyzeLines(const ProcessAnalyzerValidating& v, const std::vector<std::string>& lines,
                                      const std::vector<std::string>* excludePids, const ProcessDataMap* pidData) {
  const auto users = v.ExcludedUsers();
  std::vector<ProcessInfo> out;
  UserNames names;
  for (const auto& line : lines) {
    if (auto info = AnalyzeLine(v, line, *users, excludePids, pidData, names)) out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace

ProcessAnalyzerPs::ProcessAnalyzerPs(std::shared_ptr<ProcessAnalyzerValidating> validating, CommandRunner& runner)
    : validating_(std::move(validating)), runner_(runner) {}

Result<std::vector<std::string>> ProcessAnalyzerPs::GetProcessLines() const { return RunPs(runner_, {"ps", "aux"}); }

std::vector<ProcessInfo> ProcessAnalyzerPs::Analyzing(const std::vector<std::string>& lines,
                                                      const std::vector<std::string>& excludePids) const {
  return AnalyzeLines(*validating_, lines, &excludePids, nullptr);
}

ProcessAnalyzerAuditD::ProcessAnalyzerAuditD(std::shared_ptr<ProcessAnalyzerValidating> validating,
                                             CommandRunner& runner)
    : validating_(std::move(validating)), runner_(runner) {}

Result<std::vector<std::string>> ProcessAnalyzerAuditD::GetProcessLines(const std::vector<std::string>& pids) const {
  if (pids.empty()) return Fail("no process IDs to list");
  std::string joined;
  for (const auto& p : pids) {
    if (!joined.empty()) joined.push_back(',');
    joined += p;
  }
  return RunPs(runner_, {"ps", "-o", kAuditPsColumns, "-p", joined});
}

std::vector<ProcessInfo> ProcessAnalyzerAuditD::Analyzing(const std::vector<std::string>& lines,
                                                          const ProcessDataMap& pidData) const {
  return AnalyzeLines(*validating_, lines, nullptr, &pidData);
}

}  // namespace vx::processanalysis
