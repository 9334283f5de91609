#include "internal/modules/processanalysis/analyzer/analyzer.h"

#include <algorithm>

#include <glog/logging.h>

#include "internal/modules/processanalysis/analyzer/ps_parse.h"

namespace vx::processanalysis {
namespace {

// Steps shared by both listings, for one process read from /proc with the
// `ps` line it would have had. `excludePids` is null for the audit listing,
// `pidData` null for the full one. The exclusion lists are the snapshots taken
// once for the whole call. The columns come from the line, exactly as they
// always came from `ps`; who the process is, what it runs and its exact
// arguments from the snapshot.
std::optional<ProcessInfo> AnalyzeProcess(const ProcessAnalyzerValidating& v, const ProcessSnapshot& snapshot,
                                          const std::string& line, const std::vector<std::string>& excludedUsers,
                                          const std::vector<std::string>* excludePids, const ProcessDataMap* pidData,
                                          UserNames& names) {
  auto fields = ParsePsLine(line);
  if (!fields) return std::nullopt;
  if (excludePids != nullptr && std::find(excludePids->begin(), excludePids->end(), fields->Pid) != excludePids->end()) {
    return std::nullopt;
  }
  auto user = v.UserName(snapshot.uid, names);
  if (!user) {
    VLOG(2) << fmt::format("Error: in getting username from uid: {}", user.error());
    return std::nullopt;
  }
  fields->User = *user;
  // Exclusions come before the rules, so excluded processes never reach them.
  if (ProcessAnalyzerValidating::IsExcludedUser(fields->User, excludedUsers)) return std::nullopt;
  const ProcessDataRow* row = nullptr;
  if (pidData != nullptr) {
    if (auto it = pidData->find(snapshot.id.pid); it != pidData->end()) row = &it->second;
  }
  return v.GetProcessInfo(ListedProcess{snapshot, *fields, line,
                                        pidData == nullptr ? kMonitoringToolPs : kMonitoringToolAuditD, row});
}

std::vector<ProcessInfo> AnalyzeListing(const ProcessAnalyzerValidating& v, const std::vector<ProcessSnapshot>& listing,
                                        const std::vector<std::string>* excludePids, const ProcessDataMap* pidData) {
  const auto users = v.ExcludedUsers();
  std::vector<ProcessInfo> out;
  UserNames names;
  for (const auto& s : listing) {
    if (auto info = AnalyzeProcess(v, s, s.line, *users, excludePids, pidData, names)) out.push_back(std::move(*info));
  }
  return out;
}

// Lines `ps` printed: each process is read again by the PID of its line.
std::vector<ProcessInfo> AnalyzeLines(const ProcessAnalyzerValidating& v, const std::vector<std::string>& lines,
                                      const std::vector<std::string>* excludePids, const ProcessDataMap* pidData) {
  const auto users = v.ExcludedUsers();
  const PsForm form = pidData == nullptr ? PsForm::Aux : PsForm::Audit;
  std::vector<ProcessInfo> out;
  UserNames names;
  for (const auto& line : lines) {
    auto fields = ParsePsLine(line);
    if (!fields) continue;
    const auto pid = ParseDecimal(fields->Pid);
    if (!pid) continue;
    const auto snapshot = v.GetHost().Table().SnapshotPid(*pid, form);
    if (!snapshot) continue;  // gone
    if (auto info = AnalyzeProcess(v, *snapshot, line, *users, excludePids, pidData, names)) {
      out.push_back(std::move(*info));
    }
  }
  return out;
}

}  // namespace

ProcessAnalyzerPs::ProcessAnalyzerPs(std::shared_ptr<ProcessAnalyzerValidating> validating)
    : validating_(std::move(validating)) {}

Result<std::vector<ProcessSnapshot>> ProcessAnalyzerPs::GetProcessLines() const {
  Host& host = validating_->GetHost();
  return host.Table().SnapshotWhere([&host](int64_t pid, std::string_view exe) { return host.IsInterpreter(pid, exe); },
                                    PsForm::Aux);
}

std::vector<ProcessInfo> ProcessAnalyzerPs::Analyzing(const std::vector<ProcessSnapshot>& listing,
                                                      const std::vector<std::string>& excludePids) const {
  return AnalyzeListing(*validating_, listing, &excludePids, nullptr);
}

std::vector<ProcessInfo> ProcessAnalyzerPs::Analyzing(const std::vector<std::string>& lines,
                                                      const std::vector<std::string>& excludePids) const {
  return AnalyzeLines(*validating_, lines, &excludePids, nullptr);
}

ProcessAnalyzerAuditD::ProcessAnalyzerAuditD(std::shared_ptr<ProcessAnalyzerValidating> validating)
    : validating_(std::move(validating)) {}

Result<std::vector<ProcessSnapshot>> ProcessAnalyzerAuditD::GetProcessLines(const std::vector<std::string>& pids) const {
  if (pids.empty()) return Fail("no process IDs to list");
  // In ascending PID order, each once, as `ps -p` listed them.
  std::vector<int64_t> wanted;
  for (const auto& text : pids) {
    if (const auto pid = ParseDecimal(text)) wanted.push_back(*pid);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const ProcessTable& table = validating_->GetHost().Table();
  std::vector<ProcessSnapshot> out;
  for (int64_t pid : wanted) {
    if (auto s = table.SnapshotPid(pid, PsForm::Audit)) out.push_back(std::move(*s));
  }
  if (out.empty()) return Fail(kNoneOfTheProcesses);
  return out;
}

std::vector<ProcessInfo> ProcessAnalyzerAuditD::Analyzing(const std::vector<ProcessSnapshot>& listing,
                                                          const ProcessDataMap& pidData) const {
  return AnalyzeListing(*validating_, listing, nullptr, &pidData);
}

std::vector<ProcessInfo> ProcessAnalyzerAuditD::Analyzing(const std::vector<std::string>& lines,
                                                          const ProcessDataMap& pidData) const {
  return AnalyzeLines(*validating_, lines, nullptr, &pidData);
}

}  // namespace vx::processanalysis
