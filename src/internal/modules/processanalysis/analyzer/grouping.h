#pragma once
// Groups the listed interpreter processes by owner and script.

#include <string>
#include <vector>

#include "internal/modules/processanalysis/dto/process_info.h"

namespace vx::processanalysis {

inline constexpr char kUnknownKey[] = "unknown";

class GroupProcesses {
 public:
  // One group per user name and script path, processes kept in list order;
  // an empty user or script is grouped as "unknown".
  [[nodiscard]] GroupedMap GroupProcessInfo(const std::vector<ProcessInfo>& processInfos) const;
  // A readable dump of the groups, one log line per fact.
  void LogGroupedProcessInfo(const GroupedMap& groups) const;

  [[nodiscard]] static std::string getDefaultUser(const std::string& user);
  [[nodiscard]] static std::string getDefaultScript(const std::string& script);
};

}  // namespace vx::processanalysis
