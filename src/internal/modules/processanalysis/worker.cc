#include "internal/modules/processanalysis/worker.h"

namespace vx::processanalysis {

std::unique_ptr<ModuleWorkerState> NewModuleState() {
  ModuleWorkerState::Options o;
  o.name = kModuleName;
  o.commands_per_tick = 5;
  o.enabled = false;  // Init decides
  o.sleep_time_seconds = 2;
  o.can_toggle = true;
  o.config_separator = '.';
  return std::make_unique<ModuleWorkerState>(o);
}

WorkerProcessAnalysis::WorkerProcessAnalysis(std::unique_ptr<ModuleWorkerState> state) : state_(std::move(state)) {}

// The analysis itself runs on the module's own timers; the tick has nothing to do.
Status WorkerProcessAnalysis::DoWork() { return Ok(); }
Status WorkerProcessAnalysis::Init() { return Ok(); }
Status WorkerProcessAnalysis::OnDisable() { return Ok(); }
Status WorkerProcessAnalysis::OnEnable() { return Ok(); }
Status WorkerProcessAnalysis::OnReload() { return Ok(); }
Status WorkerProcessAnalysis::OnStop() { return Ok(); }

}  // namespace vx::processanalysis
