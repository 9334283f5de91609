#pragma once
// The module configuration loader handed to the framework: embedded defaults,
// then the user file in the variable directory (written from the defaults on
// first start).

#include <map>
#include <string>

#include "config/embedded_config.h"
#include "internal/wiring/paths.h"
#include "pkg/modules/module.h"

namespace vx {

// "config/<module>.json" in varDir.
[[nodiscard]] std::string UserConfigPath(const std::string& varDir, const std::string& moduleName);

// Fills `store` for the module named by `state`; see OwnJsonConfigLoaderFn.
[[nodiscard]] Status LoadModuleConfig(ConfigStore& store, const ModuleWorkerState& state, const std::string& varDir,
                                      const std::map<std::string, std::string>& defaults);

// The loader bound to a variable directory and a set of default texts.
[[nodiscard]] ConfigLoaderFn OwnJsonConfigLoaderFn(std::string varDir = kDefaultVarDir,
                                                   std::map<std::string, std::string> defaults = GetEmbeddedConfigs());

}  // namespace vx
