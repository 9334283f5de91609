#pragma once
// The module's switches and lists, read from its configuration in one go.
// An operation (a tick, a command, a reload) takes one snapshot and decides on
// it throughout, so a configuration written meanwhile cannot mix old and new.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/util/config_check.h"
#include "pkg/util/config_store.h"

namespace vx::processanalysis {

// The keys of the module configuration, all in the object "core".
inline constexpr char kKeyModuleEnabled[] = "core.module_enabled";
inline constexpr char kKeyPythonEnabled[] = "core.python_process_enabled";
inline constexpr char kKeyAuditEnabled[] = "core.is_enabled_auditd";
inline constexpr char kKeyProcessNames[] = "core.process_names";
inline constexpr char kKeyExcludedCommands[] = "core.excluded_commands";
inline constexpr char kKeyExcludedUsers[] = "core.excluded_users";
inline constexpr char kKeyExecSource[] = "core.exec_source";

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

// What the module configuration file may hold: the keys above with their
// types (the switches numbers 0 or 1, the lists lists of text, the commands
// expressions that compile). Read reads exactly these keys.
[[nodiscard]] const ObjectSchema& ModuleConfigSchema();

}  // namespace vx::processanalysis
