#include "internal/modules/processanalysis/analyzer/analyzer.h"

#include <algorithm>
#include <chrono>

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
// snapshots taken once for the whole call.
std::optional<ProcessInfo> AnalyzeLine(const ProcessAnalyzerValidating& v, const std::string& line,
                                       const std::vector<std::string>& excludedUsers,
                                       const CommandPatterns& excludedCommands,
                                       const std::vector<std::string>* excludePids, const ProcessDataMap* pidData,
                                       UserNames& names) {
  auto fields = ParsePsLine(line);
  if (!fields) return std::nullopt;
  if (excludePids != nullptr && std::find(excludePids->begin(), excludePids->end(), fields->Pid) != excludePids->end()) {
    return std::nullopt;
  }
  const auto pid = ParseDecimal(fields->Pid);
  if (!pid) return std::nullopt;
  // The status is read once: the user found here is the one the record gets.
  auto user = v.GetProcessUser(*pid, names);
  if (!user) return std::nullopt;
  fields->User = user->name;
  // Exclusions come before the rules, so excluded processes never reach them.
  if (ProcessAnalyzerValidating::IsExcludedUser(fields->User, excludedUsers)) return std::nullopt;
  if (ProcessAnalyzerValidating::IsExcludedCommand(fields->Command, excludedCommands)) return std::nullopt;
  if (pidData == nullptr) return v.GetProcessInfo("", line, *fields, kMonitoringToolPs, *user);
  std::string path;
  if (auto it = pidData->find(*pid); it != pidData->end()) {
    if (auto p = it->second.find("path"); p != it->second.end()) path = p->second;
  }
  return v.GetProcessInfo(path, line, *fields, kMonitoringToolAuditD, *user);
}

std::vector<ProcessInfo> AnalyzeLines(const ProcessAnalyzerValidating& v, const std::vector<std::string>& lines,
                                      const std::vector<std::string>* excludePids, const ProcessDataMap* pidData) {
  const auto users = v.ExcludedUsers();
  const auto commands = v.ExcludedCommands();
  std::vector<ProcessInfo> out;
  UserNames names;
  for (const auto& line : lines) {
    if (auto info = AnalyzeLine(v, line, *users, *commands, excludePids, pidData, names)) {
      out.push_back(std::move(*info));
    }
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
