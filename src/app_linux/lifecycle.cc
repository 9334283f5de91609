/*
 * Turns a main configuration into a running agent and keeps the steps that take it down again.
 * Start writes serverInfo.json, fills in the wiring hooks, registers the shutdown steps and the
 * shared services, then bootstraps the agent, starts its framework and binds the command router to
 * it. RunShutdownSteps can be called from another thread while Start is still busy, so mu_ guards
 * the step list and the agent pointer, and cancel_ ends the pause between bootstrap attempts.
 */
#include "app_linux/lifecycle.h"

#include <filesystem>

#include <glog/logging.h>

#include "app_common/config_loader.h"
#include "app_linux/daemon.h"
#include "app_linux/server_info.h"
#include "internal/modules/processanalysis/exec/real_sources.h"
#include "internal/modules/processanalysis/worker.h"

namespace vx::app {

namespace {

// The one place where the process-wide container and runner are handed out:
// whatever a caller left unset gets the real ones.
Lifecycle::Options WithRealDependencies(Lifecycle::Options o) {
  // The wiring is filled in before the worker, which falls back on it: a caller that sets only the
  // wiring's container and runner gets the same two in the worker.
  if (o.wiring.container == nullptr) o.wiring.container = &GlobalContainer();
  if (o.wiring.runner == nullptr) o.wiring.runner = &DefaultRunner();
  if (o.worker.container == nullptr) o.worker.container = o.wiring.container;
  if (o.worker.runner == nullptr) o.worker.runner = o.wiring.runner;
  if (!o.worker.exec.make) o.worker.exec.make = processanalysis::RealExecSources(o.worker.procRoot);
  // Never null from here on: configHealth() dereferences it without a test, and each bootstrap
  // attempt shares this one object with the worker and the loader.
  if (!o.worker.config.health) o.worker.config.health = std::make_shared<ConfigHealth>();
  return o;
}

}  // namespace

Lifecycle::Lifecycle(Options options) : options_(WithRealDependencies(std::move(options))) {}

// A failure returns at once and undoes nothing here; the steps registered up to then are run by
// the teardown in Main.
Status Lifecycle::Start(const MainConfig& config, bool standalone) {
  const std::string server_info = (std::filesystem::path(config.EtcDir) / "serverInfo.json").string();
  if (auto s = createServerInfoJson(server_info, config.ApiUrl, config.VarDir, config.EtcDir); !s) return s;
  LOG(INFO) << "Creating config file serverInfo: " << server_info;
  printConfig(config);

  wiring::WiringOptions wiring = options_.wiring;
  Container& container = *wiring.container;
  // Captures the shared pointer rather than this, so a channel that keeps the executor keeps the
  // router alive too.
  CommandExecutor execute = [router = router_](const CommandData& c) { return router->Execute(c); };
  // A hook set by the caller wins; with command_channel false and no such hook, none is installed.
  if (!wiring.command_channel && options_.command_channel) {
    wiring.command_channel = [execute, redis = options_.redis](Container& c) {
      return wiring::SubscribeCommandChannel(c, execute, redis);
    };
  }
  if (!wiring.standalone) {
    wiring.standalone = [execute, runner = wiring.runner, opts = options_.standalone](Container& c) {
      StandaloneOptions o = opts;
      if (!o.execute) o.execute = execute;
      RegisteringDependenciesIfNotRunningVantrixo(c, *runner, std::move(o));
    };
  }
  // Fixed order whatever the start reaches: the module runner (once there is
  // one), the module's channel, then the standalone supervision.
  AddShutdownStep("modules", [this] {
    // Asked for when the step runs, not when it is registered: no agent exists yet, and a shutdown
    // during the bootstrap finds null and skips the stop.
    if (auto a = agent()) a->framework().Stop();
  });
  // The capture refers to the container object, not to the local name, so it stays usable after
  // Start has returned. It is registered ahead of RegisterDependencies, so a registration that
  // fails halfway is still cleaned up.
  AddShutdownStep("redis", [&container] { wiring::StopRedisManager(container); });
  if (standalone) AddShutdownStep("standalone", [&container] { StopDependenciesIfRunningVantrixo(container); });
  for (auto& step : options_.extra_shutdown_steps) AddShutdownStep("extra", step);

  if (auto s = wiring::RegisterDependencies(standalone, wiring); !s) return s;

  auto agent = linux_bootstrap(config);
  if (!agent) return Fail("the start was cancelled by the shutdown");
  {
    // Published before the framework starts, so a "modules" step that runs from now on has an
    // agent to stop.
    MutexLock lock(mu_);
    agent_ = agent;
  }
  agent->framework().Start();
  router_->Bind(agent);
  return Ok();
}

std::shared_ptr<Agent> Lifecycle::linux_bootstrap(const MainConfig& config) {
  for (;;) {
    // Fresh objects on every attempt: nothing of a failed attempt is reused.
    processanalysis::WorkerOptions worker_options = options_.worker;
    worker_options.varDir = config.VarDir;
    if (!config.RulesUrl.empty()) worker_options.validating.updater.baseUrl = config.RulesUrl;
    // Only ever switched on: a false in the configuration does not cancel a report-only mode
    // already set in the options.
    if (config.ReportOnly) worker_options.evaluation.reportOnly = true;
    if (!config.PrometheusTextFile.empty()) worker_options.prometheusTextFile = config.PrometheusTextFile;
    ModuleConfigOptions loader_options{
        .varDir = config.VarDir,
        .schemas = {{processanalysis::kModuleName, &processanalysis::ModuleConfigSchema()}},
        .health = worker_options.config.health};
    // The worker and the bootstrap get the same loader, so both use one set of schemas and report
    // to the same health object.
    const ConfigLoaderFn loader = OwnJsonConfigLoaderFn(loader_options);
    worker_options.config.userFile = UserConfigPath(config.VarDir, processanalysis::kModuleName);
    worker_options.config.cloudFile = CloudConfigPath(worker_options.config.userFile, processanalysis::kModuleName);
    worker_options.config.loader = loader;
    if (!worker_options.symlinkProtector) {
      auto protector = options_.wiring.container->ResolveDependency<SymlinkAttackProtector>("symlinkAttackProtector");
      // Not fatal: the worker is then built without a protector, and a later attempt looks it up
      // again.
      if (!protector) LOG(INFO) << "Error: while resolving symlinkAttackProtector: " << protector.error();
      else worker_options.symlinkProtector = *protector;
    }
    auto worker =
        std::make_shared<processanalysis::WorkerProcessAnalysis>(processanalysis::NewModuleState(), worker_options);
    AgentBootstrapConfig bootstrap{
        .Main = config,
        .Modules = {worker},
        .FailureHandlers = {},
        .ConfigLoader = loader,
        .IsWindows = false,
    };
    auto agent = Bootstrap(std::move(bootstrap), options_.bootstrap);
    if (agent) {
      // The framework and the api exist only after a successful bootstrap, so the worker receives
      // them here, still before Start runs the framework.
      worker->Attach(&(*agent)->framework(), (*agent)->api());
      return *agent;
    }
    LOG(INFO) << "Error: while bootstrapping agent: " << agent.error();
    if (!cancel_.SleepFor(options_.bootstrap_retry)) return nullptr;
  }
}

void Lifecycle::AddShutdownStep(std::string name, std::function<void()> step) {
  MutexLock lock(mu_);
  shutdown_steps_.emplace_back(std::move(name), std::move(step));
}

void Lifecycle::RunShutdownSteps() {
  std::call_once(shutdown_once_, [this] {
    // Comes first so that a Start waiting between bootstrap attempts gives up instead of trying
    // again while the steps run.
    cancel_.Cancel();
    std::vector<std::pair<std::string, std::function<void()>>> steps;
    {
      MutexLock lock(mu_);
      // Copied so that the steps run without mu_, which the "modules" step takes itself through
      // agent().
      steps = shutdown_steps_;
    }
    for (auto& [name, step] : steps) {
      try {
        step();
      } catch (const std::exception& e) {
        LOG(INFO) << "Error: shutdown step " << name << " failed: " << e.what();
      } catch (...) {
        LOG(INFO) << "Error: shutdown step " << name << " failed";
      }
    }
  });
}

ConfigHealth& Lifecycle::configHealth() const { return *options_.worker.config.health; }

std::shared_ptr<Agent> Lifecycle::agent() const {
  MutexLock lock(mu_);
  return agent_;
}

}  // namespace vx::app
