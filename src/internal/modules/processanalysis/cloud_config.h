#pragma once
// The module's cloud configuration: download with the agent version header,
// restore missing exclusion lists, merge into the module's configuration.

#include <string>

#include "pkg/api/api.h"
#include "pkg/common/package_manager.h"
#include "pkg/modules/module.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

inline constexpr char kAgentVersionHeader[] = "X-Vantrixo-Agent-Version";
inline constexpr char kMinAgentVersion[] = "3.10.14";
inline constexpr char kMainPackage[] = "vantrixo";

// The higher of 3.10.14 and the main package's available version, as major.minor.patch.
[[nodiscard]] std::string AgentVersionHeaderValue(PackageManager& packages);

// Rewrites the file with the default exclusion lists wherever a list is
// missing or holds no text element; keys sorted, two-blank indentation.
[[nodiscard]] Status configFixIfEmpty(const std::string& filePath);

// Downloads the cloud configuration, fixes it and merges it into `state`'s
// configuration; failures are logged.
void DownloadConfig(api::VantrixoApi& api, PackageManager& packages, ModuleWorkerState& state,
                    const std::string& varDir, const std::string& moduleName, bool forceDownload);

}  // namespace vx::processanalysis
