#include "internal/modules/processanalysis/module_settings.h"

namespace vx::processanalysis {

ModuleSettings ModuleSettings::Read(const ConfigStore& config) {
  ModuleSettings s;
  s.moduleEnabled = config.GetInt("core.module_enabled");
  s.auditEnabled = config.GetInt("core.is_enabled_auditd") == 1;
  s.pythonEnabled = config.GetInt("core.python_process_enabled") == 1;
  s.processNames = config.GetStringList("core.process_names");
  s.excludedUsers = config.GetStringList("core.excluded_users");
  s.excludedCommands = config.GetStringList("core.excluded_commands");
  if (const auto v = config.Get("core.exec_source"); v.is_string()) s.execSource = v.get<std::string>();
  return s;
}

}  // namespace vx::processanalysis
