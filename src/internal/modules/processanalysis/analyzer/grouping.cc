/*
 * Collects process records into a two-level map, user first and script second, and writes such a
 * map to the log. Grouping fills in the names, the processes and the count, and leaves the file
 * details (FullPath, FileMissing, dates, MD5) alone. The dump reads those details, so they have to
 * be set between the two calls to mean anything.
 */
#include "internal/modules/processanalysis/analyzer/grouping.h"

#include <memory>

#include <fmt/format.h>
#include <glog/logging.h>

namespace vx::processanalysis {

std::string GroupProcesses::getDefaultUser(const std::string& user) { return user.empty() ? kUnknownKey : user; }

std::string GroupProcesses::getDefaultScript(const std::string& script) {
  return script.empty() ? kUnknownKey : script;
}

GroupedMap GroupProcesses::GroupProcessInfo(const std::vector<ProcessInfo>& processInfos) const {
  GroupedMap groups;
  for (const auto& p : processInfos) {
    const std::string user = getDefaultUser(p.UserName);
    const std::string script = getDefaultScript(p.Path);
    // Looking up a new pair inserts a null pointer. The reference lets the block below fill that
    // same map entry without a second lookup.
    auto& slot = groups[user][script];
    if (!slot) {
      slot = std::make_shared<processanalysis::GroupProcessInfo>();
      slot->UserName = user;
      slot->Script = script;
    }
    slot->ProcessInfos.push_back(p);
    ++slot->Count;
  }
  return groups;
}

void GroupProcesses::LogGroupedProcessInfo(const GroupedMap& groups) const {
  for (const auto& [user, scripts] : groups) {
    LOG(INFO) << user;
    for (const auto& [script, g] : scripts) {
      if (!g) continue;
      LOG(INFO) << fmt::format(" - {} [{} proc]", script, g->Count);
      // The "Not Found" marker is tested before FileMissing, so a group that carries both is
      // reported as not found.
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
