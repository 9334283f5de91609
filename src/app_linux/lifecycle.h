#pragma once
// The daemon's start steps that follow the main configuration, and the
// shutdown steps they leave behind: one state object, ordered steps, and a
// teardown that always runs whatever was reached.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/modules/processanalysis/worker.h"
#include "internal/wiring/standalone.h"
#include "internal/wiring/wiring.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/commands.h"
#include "pkg/agent/main_config.h"
#include "pkg/util/cancel.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::app {

class Lifecycle {
 public:
  struct Options {
    std::chrono::seconds bootstrap_retry{5};
    BootstrapOptions bootstrap;
    processanalysis::WorkerOptions worker;
    // A wiring without its own command channel or standalone hook gets the
    // real ones, built from the settings below.
    wiring::WiringOptions wiring;
    bool command_channel = true;
    RedisManagerOptions redis;
    StandaloneOptions standalone;
    // Run after the daemon's own shutdown steps.
    std::vector<std::function<void()>> extra_shutdown_steps;
  };
  Lifecycle() : Lifecycle(Options{}) {}
  explicit Lifecycle(Options options);

  // Server information, shared services, bootstrap (retried until it
  // succeeds) and the module runner.
  [[nodiscard]] Status Start(const MainConfig& config, bool standalone);

  // Ends a bootstrap still retrying, then runs every shutdown step registered
  // so far, in order; a step that throws does not keep the later ones from
  // running. Runs once: a second caller waits for the first to finish.
  void RunShutdownSteps();

  [[nodiscard]] std::shared_ptr<Agent> agent() const;
  // What is known of the configuration files; shown in the module's status.
  [[nodiscard]] ConfigHealth& configHealth() const;

 private:
  void AddShutdownStep(std::string name, std::function<void()> step);
  // Retried until it succeeds; null when the shutdown cancelled it.
  [[nodiscard]] std::shared_ptr<Agent> linux_bootstrap(const MainConfig& config);

  const Options options_;
  // Both command channels route through it; bound once the agent exists.
  const std::shared_ptr<CommandRouter> router_ = std::make_shared<CommandRouter>();
  // The bootstrap's pause between attempts; cancelled by the shutdown.
  CancelContext cancel_;
  std::once_flag shutdown_once_;
  mutable Mutex mu_;
  std::vector<std::pair<std::string, std::function<void()>>> shutdown_steps_ GUARDED_BY(mu_);
  std::shared_ptr<Agent> agent_ GUARDED_BY(mu_);
};

}  // namespace vx::app
