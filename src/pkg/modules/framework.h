#pragma once
// The module runner: one thread per module that loads its configuration,
// initialises it and ticks it (queued commands, then DoWork while enabled),
// plus switching modules on and off, configuration reload, lookup by name and
// failure reporting. Exceptions escaping module operations are the failures:
// they are caught, named by a stage and handed to the failure handlers.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/modules/module.h"
#include "pkg/task/ticker.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx {

// module is nullptr for failures outside any module (core commands).
using FailureHandler =
    std::function<void(ModuleWorkerInterface* module, std::string_view stage, std::string_view failure)>;

// Logs the failure and the stack of the calling (failing) thread.
void DefaultFailureHandler(ModuleWorkerInterface* module, std::string_view stage, std::string_view failure);

class Framework {
 public:
  // `handlers` are called after DefaultFailureHandler, in the order given.
  Framework(std::vector<ModuleRef> modules, std::vector<FailureHandler> handlers, ConfigLoaderFn loader,
            TickerFactory tickers = RealTickers());
  // Join(): no runner thread outlives the framework.
  ~Framework();
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  // Starts one runner thread per module and returns at once.
  void Start();
  // Disables (when enabled) and stops every module. Does not wait for the
  // runner threads; a failure in one module's hooks does not keep the others
  // from being stopped.
  void Stop();
  // Ends the tick loops (stops their tickers) and joins the runner threads.
  // A runner still inside its configuration load or Init is waited for.
  void Join();

  [[nodiscard]] Status EnableModule(std::string_view name);
  [[nodiscard]] Status DisableModule(std::string_view name);
  [[nodiscard]] Status ReloadModuleConfigs(const ModuleRef& module);
  // First module whose name matches ignoring letter case; nullptr if none.
  [[nodiscard]] ModuleRef GetModule(std::string_view name) const;
  [[nodiscard]] const std::vector<ModuleRef>& Modules() const { return modules_; }

  // Hands a failure to every handler in order.
  void ReportFailure(ModuleWorkerInterface* module, std::string_view stage, std::string_view failure) const;
  // Runs one tick of `module`: up to CommandsPerTick queued commands, then
  // DoWork when enabled. Called by the runner thread on every tick.
  void RunTick(ModuleWorkerInterface& module);

 private:
  void RunModule(const ModuleRef& module);

  // Written at construction, read-only afterwards.
  const std::vector<ModuleRef> modules_;
  const std::vector<FailureHandler> handlers_;
  const ConfigLoaderFn loader_;
  const TickerFactory tickers_;

  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool joining_ GUARDED_BY(mu_) = false;  // no new tick loop starts once set
  std::vector<std::thread> runners_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Ticker>> tickers_in_use_ GUARDED_BY(mu_);
};

}  // namespace vx
