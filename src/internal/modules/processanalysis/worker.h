#pragma once
// The process analysis module: the one module this daemon runs.

#include <memory>

#include "pkg/modules/module.h"

namespace vx::processanalysis {

inline constexpr char kModuleName[] = "ProcessAnalysis";

// The module state the daemon builds around the worker.
[[nodiscard]] std::unique_ptr<ModuleWorkerState> NewModuleState();

class WorkerProcessAnalysis : public ModuleWorkerInterface {
 public:
  explicit WorkerProcessAnalysis(std::unique_ptr<ModuleWorkerState> state);

  Status DoWork() override;
  ModuleWorkerState& GetModuleWorkerState() override { return *state_; }
  Status Init() override;
  Status OnDisable() override;
  Status OnEnable() override;
  Status OnReload() override;
  Status OnStop() override;
  const CommandTable& Commands() override { return commands_; }

 private:
  const std::unique_ptr<ModuleWorkerState> state_;
  CommandTable commands_;
};

}  // namespace vx::processanalysis
