#pragma once
// The module's switches and lists, read from its configuration in one go.
// An operation (a tick, a command, a reload) takes one snapshot and decides on
// it throughout, so a configuration written meanwhile cannot mix old and new.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/util/config_store.h"

namespace vx::processanalysis {

struct ModuleSettings {
  int64_t moduleEnabled = 0;  // "core.module_enabled" as stored; on only at 1
  bool auditEnabled = false;
  bool pythonEnabled = false;
  std::vector<std::string> processNames;
  std::vector<std::string> excludedUsers;
  std::vector<std::string> excludedCommands;
  // "core.exec_source" as stored: "auto" (or missing), "ebpf", "connector",
  // "audit" or "scan".
  std::string execSource;

  [[nodiscard]] static ModuleSettings Read(const ConfigStore& config);
};

}  // namespace vx::processanalysis
