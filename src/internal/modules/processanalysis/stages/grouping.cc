#include "internal/modules/processanalysis/stages/grouping.h"

#include <memory>

#include <fmt/format.h>
#include <glog/logging.h>

#include "internal/modules/processanalysis/scan/evidence.h"
#include "pkg/common/files.h"

namespace vx::processanalysis {

std::string GroupProcesses::getDefaultUser(const std::string& user) { return user.empty() ? kUnknownKey : user; }

std::string GroupProcesses::getDefaultScript(const std::string& script) {
  return script.empty() ? kUnknownKey : script;
}

std::string GroupProcesses::RunningCodeFile(const std::string& code) const {
  return runningCodesDir_ + "/" + Md5HashFromByte(code) + ".php";
}

// The group of a process: its user, and what it runs. A script by its path,
// told apart by the root it lies in when that is not the daemon's; inline code
// by the file it is written to, one group per distinct code.
std::pair<std::string, std::string> GroupProcesses::ScriptKey(const ProcessInfo& p) const {
  const ProcessEvidence* ev = p.Evidence.get();
  if (ev != nullptr) {
    switch (ev->invocation.runs) {
      case Invocation::Runs::InlineCode: {
        std::string file = RunningCodeFile(ev->invocation.code);
        return {file, file};
      }
      case Invocation::Runs::Stdin: {
        std::string in = fmt::format("/proc/{}/fd/0", p.Pid);
        return {in, in};
      }
      case Invocation::Runs::Script:
        if (!p.Path.empty()) {
          return {ev->rootKey.empty() ? p.Path : p.Path + "\n" + ev->rootKey, p.Path};
        }
        break;
      default: break;
    }
  }
  std::string script = getDefaultScript(p.Path);
  return {script, script};
}

GroupedMap GroupProcesses::GroupProcessInfo(const std::vector<ProcessInfo>& processInfos) const {
  return GroupProcessInfo(std::vector<ProcessInfo>(processInfos));
}

GroupedMap GroupProcesses::GroupProcessInfo(std::vector<ProcessInfo>&& processInfos) const {
  GroupedMap groups;
  auto add = [&](ProcessInfo&& p) {
    const std::string user = getDefaultUser(p.UserName);
    auto [key, script] = ScriptKey(p);
    auto& slot = groups[user][key];
    if (!slot) {
      slot = std::make_shared<processanalysis::GroupProcessInfo>();
      slot->UserName = user;
      slot->Script = script;
    }
    slot->ProcessInfos.push_back(std::move(p));
    ++slot->Count;
  };
  for (auto& p : processInfos) {
    const std::shared_ptr<const ProcessEvidence> ev = p.Evidence;
    // A file php runs around the program puts the process in that file's
    // group too: each file is decided on its own.
    if (ev != nullptr) {
      for (const AroundRun& a : ev->around) {
        ProcessInfo also = p;
        also.Path = a.path;
        also.Evidence = a.evidence;
        add(std::move(also));
      }
    }
    // The record itself moves on: a scan holds one copy of each.
    if (ev == nullptr || !ev->programExcluded) add(std::move(p));
  }
  processInfos.clear();
  return groups;
}

void GroupProcesses::LogGroupedProcessInfo(const GroupedMap& groups) const {
  for (const auto& [user, scripts] : groups) {
    LOG(INFO) << user;
    for (const auto& [key, g] : scripts) {
      if (!g) continue;
      LOG(INFO) << fmt::format(" - {} [{} proc]", g->Script, g->Count);
      if (g->FullPath == "Not Found") {
        LOG(INFO) << "   o File/path not found";
      } else if (g->FileMissing) {
        LOG(INFO) << "   o Path found, but script is missing. In-memory PHP hack detected!";
      } else {
        LOG(INFO) << fmt::format("   o Full path: [{}]", g->FullPath);
        LOG(INFO) << fmt::format("   o Date created: {}", g->CreatedAt);
        LOG(INFO) << fmt::format("   o Date updated: {}", g->ModifiedAt);
        LOG(INFO) << fmt::format("   o MD5: {}", g->Md5);
      }
    }
  }
}

}  // namespace vx::processanalysis
