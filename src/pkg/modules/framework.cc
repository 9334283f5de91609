/*
 * Drives modules through their life: Start gives each one a runner thread, which executes
 * RunModule to load, initialise and enable it and then calls RunTick whenever its ticker fires.
 * Other threads influence a running module through its atomic flags and its command queue, which
 * the runner consults on each tick. mu_ guards only the bookkeeping of threads and tickers; no
 * hook or command runs under it. Exceptions from hooks and commands reach ReportFailure as text,
 * while an error Status is logged or returned. Stop runs the closing hooks, and Join ends the
 * loops.
 */
#include "pkg/modules/framework.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "pkg/util/logging.h"
#include "pkg/util/stacktrace.h"
#include "pkg/util/strings.h"
#include "pkg/util/threads.h"

namespace vx {
namespace {

// Text of the exception being handled; call only inside a catch block.
std::string CurrentFailureText() {
  try {
    // Rethrows the exception in flight so that its type can be examined; with none in flight, a
    // bare throw ends the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void DefaultFailureHandler(ModuleWorkerInterface* module, std::string_view stage, std::string_view failure) {
  if (module != nullptr) {
    LOG(INFO) << fmt::format("Error: Error occured in module [{}] {}: {}", module->GetModuleWorkerState().GetName(),
                             stage, failure);
  } else {
    LOG(INFO) << fmt::format("Error: Error occured in core [{}]: {}", stage, failure);
  }
  // Taken here, where the framework caught the failure: the frames that raised
  // it have unwound by now, and the trace says so.
  LOG(INFO) << "Error: Stack trace: " << logging::kLineBreak
            << "(the stack where the failure was caught; the frames that raised it have unwound)" << logging::kLineBreak
            << logging::Layout{CurrentStackTrace()};
}

Framework::Framework(std::vector<ModuleRef> modules, std::vector<FailureHandler> handlers, ConfigLoaderFn loader,
                     TickerFactory tickers)
    : modules_(std::move(modules)),
      handlers_([&] {
        std::vector<FailureHandler> all{DefaultFailureHandler};
        for (auto& h : handlers) all.push_back(std::move(h));
        return all;
      }()),
      loader_(std::move(loader)),
      tickers_(std::move(tickers)) {}

// Only joins: OnDisable and OnStop run from Stop, not from here. Runners use this object's
// members, so they must end before those are destroyed.
Framework::~Framework() { Join(); }

void Framework::Start() {
  {
    MutexLock lock(mu_);
    // started_ is never cleared, so a second Start does nothing, even after Join.
    if (started_) return;
    started_ = true;
    if (modules_.empty()) {
      LOG(INFO) << "There are no modules registered.";
    } else {
      LOG(INFO) << "Initializing modules...";
      // Each thread receives its own copy of the ModuleRef. A quick runner that wants to register
      // its ticker waits for mu_ until this loop is done.
      for (const auto& m : modules_) runners_.emplace_back(&Framework::RunModule, this, m);
    }
  }
  vx::logging::Flush();
}

void Framework::Join() {
  std::vector<std::thread> runners;
  {
    MutexLock lock(mu_);
    // Set under the same lock that stops the tickers: a runner has either registered its ticker
    // already, and it is stopped here, or it sees joining_ later and returns before its loop.
    joining_ = true;
    for (auto& t : tickers_in_use_) t->Stop();
    // Taken out so that the joins happen without mu_; a runner still starting up needs that lock,
    // and waiting for it while holding mu_ would deadlock. A repeated Join finds no threads left.
    runners.swap(runners_);
  }
  // Called from a module's own hook, that module's runner ends by itself.
  for (auto& t : runners) JoinOrDetach(t);
}

void Framework::RunModule(const ModuleRef& module) {
  ModuleWorkerState& state = module->GetModuleWorkerState();
  const std::string& name = state.GetName();
  try {
    if (loader_) {
      // A failed load or Init ends this thread before any tick, but the module stays in modules_,
      // so GetModule still finds it and Stop still calls its hooks.
      if (auto s = loader_(state.GetConfig(), state); !s) {
        LOG(INFO) << fmt::format("Error: Failed to read module [{}] configuration: {}", name, s.error());
        return;
      }
    }
    if (auto s = module->Init(); !s) {
      LOG(INFO) << fmt::format("Error: Module [{}] could not be started. Error was: {}", name, s.error());
      return;
    }
    if (state.IsEnabled) {
      if (auto s = module->OnEnable(); !s) {
        LOG(INFO) << fmt::format("Error: Module [{}] could not be enabled. Error was: {}", name, s.error());
        // An error from OnEnable only switches the module off. The loop still starts, so commands
        // are served and EnableModule can try again.
        state.IsEnabled = false;
      }
    }
  } catch (...) {
    ReportFailure(module.get(), "start", CurrentFailureText());
    return;
  }

  // A SleepTime of zero or below becomes one second.
  std::shared_ptr<Ticker> ticker = tickers_(std::chrono::seconds(std::max(state.SleepTime, 1)));
  {
    MutexLock lock(mu_);
    if (joining_) return;
    tickers_in_use_.push_back(ticker);
  }
  state.IsRunning = true;
  // Clearing IsRunning during a wait takes effect only after that wait and one more tick; stopping
  // the ticker ends the loop without that tick.
  while (state.IsRunning) {
    if (!ticker->Wait()) break;
    RunTick(*module);
  }
}

// The number of commands is fixed at the start: with a limit of 5 and 8 queued, 5 run now and 3
// stay for later. A negative limit counts as 0, clamped before the cast to size_t would make it
// huge. Commands run even while the module is disabled.
void Framework::RunTick(ModuleWorkerInterface& module) {
  ModuleWorkerState& state = module.GetModuleWorkerState();
  const std::string& name = state.GetName();
  try {
    // Commands that arrive during this tick wait for a later one.
    const size_t n = std::min(static_cast<size_t>(std::max(state.CommandsPerTick, 0)), state.QueueLength());
    const CommandTable& table = module.Commands();
    for (size_t i = 0; i < n; ++i) {
      std::optional<ModuleCommand> cmd = state.PopCommand();
      // The queue can be shorter than counted if another caller popped in between.
      if (!cmd) break;
      auto it = table.find(cmd->Name);
      if (it == table.end()) {
        LOG(WARNING) << fmt::format("Invalid command [{}] for module [{}]", cmd->Name, name);
        // The unknown command is already off the queue and has used up one of this tick's places.
        continue;
      }
      LOG(INFO) << fmt::format("Executing module [{}] command [{}].", name, cmd->Name);
      if (auto s = it->second(cmd->Args); !s) {
        LOG(INFO) << fmt::format("Error: Error in module [{}] command [{}]: {}", name, cmd->Name, s.error());
      }
    }
    // Read after the commands, so one that flips the switch affects DoWork in the same tick.
    if (state.IsEnabled) {
      if (auto s = module.DoWork(); !s) {
        LOG(INFO) << fmt::format("Error: Error in module [{}] worker loop: {}", name, s.error());
      }
    }
  } catch (...) {
    // An exception skips the rest of this tick, DoWork included. Commands not yet popped stay
    // queued; the one that threw is not retried.
    ReportFailure(&module, "loop", CurrentFailureText());
  }
}

Status Framework::EnableModule(std::string_view name) {
  ModuleRef module = GetModule(name);
  if (!module) return Fail("invalid module: [{}]", name);
  ModuleWorkerState& state = module->GetModuleWorkerState();
  // Tested before the current state, so a fixed module gives an error even when it is already
  // enabled.
  if (!state.CanToggle) return Fail("module [{}] can not be toggled", name);
  if (state.IsEnabled) {
    LOG(INFO) << fmt::format("Module [{}] is already enabled.", name);
    return Ok();
  }
  try {
    Status s = module->OnEnable();
    // Set only once OnEnable has succeeded, so the runner does not call DoWork on a module that is
    // still being enabled.
    if (s) state.IsEnabled = true;
    return s;
  } catch (...) {
    ReportFailure(module.get(), "enabled", CurrentFailureText());
    return Ok();
  }
}

Status Framework::DisableModule(std::string_view name) {
  ModuleRef module = GetModule(name);
  if (!module) return Fail("invalid module: [{}]", name);
  ModuleWorkerState& state = module->GetModuleWorkerState();
  if (!state.CanToggle) return Fail("module [{}] can not be toggled", name);
  if (!state.IsEnabled) {
    LOG(INFO) << fmt::format("Module [{}] is already disabled.", name);
    return Ok();
  }
  try {
    Status s = module->OnDisable();
    // The module counts as enabled until OnDisable succeeds, so ticks may still call DoWork while
    // the hook runs, and an error leaves it enabled.
    if (s) state.IsEnabled = false;
    return s;
  } catch (...) {
    ReportFailure(module.get(), "disabled", CurrentFailureText());
    return Ok();
  }
}

Status Framework::ReloadModuleConfigs(const ModuleRef& module) {
  ModuleWorkerState& state = module->GetModuleWorkerState();
  const std::string& name = state.GetName();
  LOG(INFO) << fmt::format("Reloading module [{}] configuration.", name);
  try {
    // Load aside and install in one step, so readers never see a partial store.
    ConfigStore fresh(state.GetConfig().separator());
    Status loaded = loader_ ? loader_(fresh, state) : Status{};
    // Installed even on failure: what loaded before it (the defaults when the
    // user file is broken) is what stays in force.
    state.GetConfig().ReplaceContentWith(fresh);
    if (!loaded) {
      LOG(INFO) << fmt::format("Error: Could not reload module [{}] configuration: {}", name, loaded.error());
      return loaded;
    }
    // Reached only after a successful load; a failed one returns before the hook.
    if (auto s = module->OnReload(); !s) {
      LOG(INFO) << fmt::format("Error: Error in module [{}] reload hook: {}", name, s.error());
      return s;
    }
  } catch (...) {
    ReportFailure(module.get(), "reload", CurrentFailureText());
  }
  return Ok();
}

ModuleRef Framework::GetModule(std::string_view name) const {
  for (const auto& m : modules_) {
    if (EqualFold(m->GetModuleWorkerState().GetName(), name)) return m;
  }
  return nullptr;
}

// Handlers run on the thread that caught the failure, so several modules may call them at once.
// They must not throw: that would skip the later handlers and, on a runner thread, end the
// process.
void Framework::ReportFailure(ModuleWorkerInterface* module, std::string_view stage, std::string_view failure) const {
  for (const auto& h : handlers_) h(module, stage, failure);
}

void Framework::Stop() {
  if (!modules_.empty()) LOG(INFO) << "Running module cleanup...";
  for (const auto& m : modules_) {
    ModuleWorkerState& state = m->GetModuleWorkerState();
    const std::string& name = state.GetName();
    // Each hook is guarded on its own: a failing module must not keep the
    // remaining hooks and modules from being stopped.
    if (state.IsEnabled) {
      try {
        if (auto s = m->OnDisable(); !s) {
          LOG(INFO) << fmt::format("Error: Error during disabling module [{}]: {}", name, s.error());
        }
      } catch (...) {
        ReportFailure(m.get(), "disabled", CurrentFailureText());
      }
    }
    // OnStop runs whether or not the module was enabled, and also after a failed OnDisable.
    try {
      if (auto s = m->OnStop(); !s) {
        LOG(INFO) << fmt::format("Error: Error while stopping module [{}]: {}", name, s.error());
      }
    } catch (...) {
      ReportFailure(m.get(), "stop", CurrentFailureText());
    }
  }
  vx::logging::Flush();
}

}  // namespace vx
