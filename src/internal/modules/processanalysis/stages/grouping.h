#pragma once
// Groups the listed interpreter processes by owner and script.

#include <string>
#include <utility>
#include <vector>

#include "internal/modules/processanalysis/scan/process_info.h"
#include "internal/wiring/paths.h"

namespace vx::processanalysis {

inline constexpr char kUnknownKey[] = "unknown";

class GroupProcesses {
 public:
  explicit GroupProcesses(std::string runningCodesDir = kDefaultRunningCodesDir)
      : runningCodesDir_(std::move(runningCodesDir)) {}

  // One group per user name and what its processes run, processes kept in
  // list order: a script by its path (and its root, when that is not the
  // daemon's), inline code by its running-code file (RunningCodesDir/MD5.php,
  // which is also the group's Script). An empty user, and a process that runs
  // no file and no code, are grouped as "unknown". A php process that runs a
  // file before or after its program (auto_prepend_file, auto_append_file)
  // is also in the group of that file.
  [[nodiscard]] GroupedMap GroupProcessInfo(const std::vector<ProcessInfo>& processInfos) const;
  // The same, the records moved into their groups rather than copied.
  [[nodiscard]] GroupedMap GroupProcessInfo(std::vector<ProcessInfo>&& processInfos) const;
  // A readable dump of the groups, one log line per fact.
  void LogGroupedProcessInfo(const GroupedMap& groups) const;

  [[nodiscard]] static std::string getDefaultUser(const std::string& user);
  [[nodiscard]] static std::string getDefaultScript(const std::string& script);

  // Where running code `code` is written and watched.
  [[nodiscard]] std::string RunningCodeFile(const std::string& code) const;

 private:
  // The map key and the group's Script for one process.
  [[nodiscard]] std::pair<std::string, std::string> ScriptKey(const ProcessInfo& p) const;

  const std::string runningCodesDir_;
};

}  // namespace vx::processanalysis
