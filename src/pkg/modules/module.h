#pragma once
// The framework's module model: the operations every module offers, its state
// (name, configuration, switch, command queue) and its command table.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pkg/modules/value.h"
#include "pkg/util/config_store.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx {

struct ModuleCommand {
  std::string Name;
  ValueList Args;
};

class ModuleWorkerState {
 public:
  struct Options {
    std::string name;
    int commands_per_tick = 5;
    bool enabled = false;
    int sleep_time_seconds = 2;
    bool can_toggle = true;
    char config_separator = '.';
  };
  explicit ModuleWorkerState(const Options& o)
      : CommandsPerTick(o.commands_per_tick),
        IsEnabled(o.enabled),
        SleepTime(o.sleep_time_seconds),
        CanToggle(o.can_toggle),
        name_(o.name),
        config_(o.config_separator) {}
  ModuleWorkerState(const ModuleWorkerState&) = delete;
  ModuleWorkerState& operator=(const ModuleWorkerState&) = delete;

  [[nodiscard]] const std::string& GetName() const { return name_; }
  [[nodiscard]] ConfigStore& GetConfig() { return config_; }
  [[nodiscard]] const ConfigStore& GetConfig() const { return config_; }

  // Merges a JSON file into the configuration, dropping entries that hold "!".
  [[nodiscard]] Status ReloadConfig(const std::string& path);

  // Queue operations; each holds queue_mu_ for one append or one removal.
  void PushCommand(ModuleCommand c);
  [[nodiscard]] std::optional<ModuleCommand> PopCommand();
  [[nodiscard]] size_t QueueLength() const;

  const int CommandsPerTick;
  std::atomic<bool> IsEnabled;
  const int SleepTime;
  std::atomic<bool> IsRunning{false};
  const bool CanToggle;

 private:
  const std::string name_;
  ConfigStore config_;
  mutable Mutex queue_mu_;
  std::deque<ModuleCommand> command_queue_ GUARDED_BY(queue_mu_);
};

using CommandHandler = std::function<Status(const ValueList& args)>;
using CommandTable = std::map<std::string, CommandHandler>;

class ModuleWorkerInterface {
 public:
  virtual ~ModuleWorkerInterface() = default;
  virtual Status DoWork() = 0;
  virtual ModuleWorkerState& GetModuleWorkerState() = 0;
  virtual Status Init() = 0;
  virtual Status OnDisable() = 0;
  virtual Status OnEnable() = 0;
  virtual Status OnReload() = 0;
  virtual Status OnStop() = 0;
  // Exact (case-sensitive) command names to handlers.
  virtual const CommandTable& Commands() = 0;
};

// Fills a module's configuration store; the daemon's loader reads defaults and
// the user file.
using ConfigLoaderFn = std::function<Status(ConfigStore& store, ModuleWorkerState& state)>;

}  // namespace vx
