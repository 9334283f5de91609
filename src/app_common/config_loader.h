#pragma once
// The module configuration loader handed to the framework: embedded defaults,
// then the user file in the variable directory (written from the defaults on
// first start). A user file that cannot be loaded does not switch the module
// off: the last copy that loaded is used instead (or the defaults alone), the
// failure is said on standard error and in the status, and the module retries
// when the file changes.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "internal/wiring/paths.h"
#include "pkg/modules/module.h"
#include "pkg/util/config_check.h"

namespace vx {

// "config/<module>.json" in varDir.
[[nodiscard]] std::string UserConfigPath(const std::string& varDir, const std::string& moduleName);
// The copy of the user file as it last loaded: "<user file>.last-good".
[[nodiscard]] std::string LastGoodConfigPath(const std::string& userFile);
// The downloaded cloud file beside the user file: "<module>_config.json".
[[nodiscard]] std::string CloudConfigPath(const std::string& userFile, const std::string& moduleName);

struct ModuleConfigOptions {
  std::string varDir = kDefaultVarDir;
  std::map<std::string, std::string> defaults = GetEmbeddedConfigs();
  // What each module's user file may hold; a module without one is not checked.
  std::map<std::string, const ObjectSchema*> schemas{};
  // Where problems and failed loads are recorded for the status; null: only logged.
  std::shared_ptr<ConfigHealth> health{};
};

// Fills `store` for the module named by `state`; see OwnJsonConfigLoaderFn.
[[nodiscard]] Status LoadModuleConfig(ConfigStore& store, const ModuleWorkerState& state,
                                      const ModuleConfigOptions& options);
[[nodiscard]] Status LoadModuleConfig(ConfigStore& store, const ModuleWorkerState& state, const std::string& varDir,
                                      const std::map<std::string, std::string>& defaults);

// The loader bound to its options.
[[nodiscard]] ConfigLoaderFn OwnJsonConfigLoaderFn(ModuleConfigOptions options);
[[nodiscard]] ConfigLoaderFn OwnJsonConfigLoaderFn(std::string varDir = kDefaultVarDir,
                                                   std::map<std::string, std::string> defaults = GetEmbeddedConfigs());

// The module's configuration as the running module has it (defaults, the user
// file or, when that does not load, its last good copy, then the cloud file),
// read without writing anything: for the one-shot commands. `notes` says which
// layers were used and which were missing or broken.
[[nodiscard]] Status ReadModuleConfigAsRunning(ConfigStore& store, const std::string& moduleName,
                                               const std::string& userFile, const std::string& defaultText,
                                               std::vector<std::string>& notes);

}  // namespace vx
