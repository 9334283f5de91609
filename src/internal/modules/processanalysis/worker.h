#pragma once
// The process analysis module: the one module this daemon runs. It builds the
// analysis pipeline, scans the process table every 5 seconds, keeps the audit
// monitor in step with its switches and answers its module commands.

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/audit/audit_monitor.h"
#include "internal/modules/processanalysis/audit/recently_analysed.h"
#include "internal/modules/processanalysis/exec/exec_sources.h"
#include "internal/modules/processanalysis/module_settings.h"
#include "internal/modules/processanalysis/pipeline.h"
#include "internal/modules/processanalysis/status/status_report.h"
#include "pkg/api/api.h"
#include "pkg/common/package_manager.h"
#include "pkg/di/container.h"
#include "pkg/filesystem/symlink_attack_protector.h"
#include "pkg/modules/framework.h"
#include "pkg/modules/module.h"
#include "pkg/task/task.h"
#include "pkg/util/config_check.h"
#include "pkg/util/exec.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

inline constexpr char kModuleName[] = "ProcessAnalysis";

// The module state the daemon builds around the worker.
[[nodiscard]] std::unique_ptr<ModuleWorkerState> NewModuleState();

struct WorkerOptions {
  std::string varDir = kDefaultVarDir;
  std::string runningCodesDir = kDefaultRunningCodesDir;
  std::string cpuMaxFile = "/sys/fs/cgroup/vantrixo_process_analysis/cpu.max";
  std::string procRoot = kDefaultProcRoot;
  // Where the cache registers itself once open; required.
  Container* container = nullptr;
  // Runs every outside program of the module; required.
  CommandRunner* runner = nullptr;
  // Guards the enricher's file reads; null: none.
  std::shared_ptr<SymlinkAttackProtector> symlinkProtector;
  TickerFactory tickers = RealTickers();
  ValidatingOptions validating;
  EvaluationOptions evaluation;
  EnricherOptions enricher;
  std::string vantrixocli = kDefaultVantrixoCli;
  // The incident outbox; an empty path: OutboxPath(varDir). Its counters
  // are the evaluation's.
  OutboxOptions outbox;
  AuditDAfUnix::Options audit;
  std::string auditPluginConf = "af_unix.conf";
  // The status file; empty: StatusFilePath(varDir).
  std::string statusFile;
  // Where the counters are also written in the Prometheus text format; empty: nowhere.
  std::string prometheusTextFile;
  // The exec sources besides audit (`exec.make`; empty: none, the tests'
  // default; the daemon gives the real ones) and their upkeep.
  ExecSources::Options exec;
  // The module's configuration file: while it does not load (the module then
  // runs on the last copy that did), it is tried again whenever it changes.
  struct ConfigRetry {
    std::string userFile;
    std::string cloudFile;                 // merged again after the user file loads, as at start
    ConfigLoaderFn loader;                 // the loader the runner uses
    std::shared_ptr<ConfigHealth> health;  // also shown in the status; null: no retry
  } config;
};

class WorkerProcessAnalysis : public ModuleWorkerInterface {
 public:
  static constexpr int kCpuMaxPercentage = 20;
  static constexpr int kScanInterval = 5;
  static constexpr int kAuditPathInterval = 30;
  static constexpr int kRulesUpdateInterval = 3600;
  static constexpr int kStatusInterval = 60;
  // The exec sources' upkeep, and the scan while none runs after a failure.
  static constexpr int kExecSourceInterval = 1;
  // The interpreter executables the sources report are looked for again.
  static constexpr int kInterpreterRefreshTicks = 30;

  WorkerProcessAnalysis(std::unique_ptr<ModuleWorkerState> state, WorkerOptions options);
  ~WorkerProcessAnalysis() override;

  // The runner and the central API client, known once the agent is bootstrapped
  // (before the runner starts the module).
  void Attach(Framework* framework, std::shared_ptr<api::VantrixoApi> api);

  Status DoWork() override;
  ModuleWorkerState& GetModuleWorkerState() override { return *state_; }
  Status Init() override;
  Status OnDisable() override;
  Status OnEnable() override;
  Status OnReload() override;
  Status OnStop() override;
  const CommandTable& Commands() override { return commands_; }

  // One scan of the process table; processes the audit path has just
  // analysed are left out.
  // `figures`, when given, receives how many processes were listed and analysed.
  void AnalyzingProcessesPs(ModuleCounters::ScanFigures* figures = nullptr);
  // Rewrites the status file (and the Prometheus file when one is set).
  void WriteStatus();
  [[nodiscard]] nlohmann::ordered_json StatusDocument() const;
  // Creates, replaces or stops the audit monitor according to the switches.
  void MonitorAuditD() { MonitorAuditD(Settings()); }
  [[nodiscard]] Status cgroupSetCpuMax(int cpuMaxPercentage);
  [[nodiscard]] bool getModuleStatus();

  // The configuration as it is now; every operation decides on one snapshot.
  [[nodiscard]] ModuleSettings Settings() const { return ModuleSettings::Read(state_->GetConfig()); }
  [[nodiscard]] std::vector<std::string> getExcludedUsers() const { return Settings().excludedUsers; }
  [[nodiscard]] std::vector<std::string> getExcludedCommands() const { return Settings().excludedCommands; }

  [[nodiscard]] std::shared_ptr<AuditDAfUnix> auditMonitor() const;
  // The exec sources (never null).
  [[nodiscard]] ExecSources& execSources() { return *exec_; }
  // Analyses starts an exec source reported: each process read from /proc,
  // checked to be the one that started, and taken through the analysis the
  // audit path uses, once per start.
  void AnalyzeExecEvents(std::vector<ExecEvent>& events);
  [[nodiscard]] std::shared_ptr<ProcessAnalyzerValidating> validating() const;
  // The pipeline in use; null before Init.
  [[nodiscard]] std::shared_ptr<const Pipeline> pipeline() const;

 private:
  [[nodiscard]] std::shared_ptr<cache::DatabaseManager> OpenCache();
  // `realHost` receives the host it made, if the options gave none.
  [[nodiscard]] std::shared_ptr<ProcessAnalyzerValidating> NewValidating(const ModuleSettings& settings,
                                                                         std::shared_ptr<RealHost>* realHost);
  void StartRulesUpdates(std::shared_ptr<ProcessAnalyzerValidating> validating);
  [[nodiscard]] std::shared_ptr<const Pipeline> BuildPipeline(const ModuleSettings& settings);
  void MonitorAuditD(const ModuleSettings& settings);
  void ScanTick();
  // One scan with its counters; `wait` false: skipped when one runs already.
  void RunScan(bool wait);
  // Loads the configuration again when its file did not load and has changed since.
  void RetryConfigWhenChanged();
  void AuditPathTick();
  // Chooses, starts or renews the exec sources for `settings` (the module is on).
  void ApplyExecSources(const ModuleSettings& settings);
  void ExecSourceTick();
  [[nodiscard]] std::shared_ptr<const InterpreterSet> Interpreters(const ModuleSettings& settings);
  [[nodiscard]] std::unique_ptr<ExecSource> NewAuditSource();
  [[nodiscard]] Status AuditIsOurs();
  void SweepAuditCache(AuditDAfUnix& monitor);
  Status AnalyzeAuditEvent(const std::vector<int64_t>& pids, const ProcessDataMap& pidData);
  void DownloadConfigNow();
  void RaiseDescriptorLimit();

  // Module commands (worker_commands.cc).
  [[nodiscard]] CommandTable CommandHandlers();
  Status ModuleTurnOnOffCommand(const ValueList& args);
  Status TurnOnOffCommand(const ValueList& args);
  Status GetAndLoadCloudConfigCommand(const ValueList& args);
  Status RunModuleOptionCommand(const ValueList& args);
  Status GetModuleConfigCommand(const ValueList& args);
  Status StatusCommand(const ValueList& args);
  // The audit stream's state for the status report (worker_status.cc); null without a monitor.
  [[nodiscard]] nlohmann::json AuditStreamStatus() const;

  const std::unique_ptr<ModuleWorkerState> state_;
  const WorkerOptions options_;
  CommandRunner& runner_;
  PackageManager packages_;
  const CommandTable commands_;

  // Set by Attach before the runner starts; read-only afterwards.
  Framework* framework_ = nullptr;
  std::shared_ptr<api::VantrixoApi> api_;

  // The pipeline and the monitor: replaced whole by enable/disable/reload on
  // other threads while the tasks use them.
  mutable Mutex mu_;
  std::shared_ptr<const Pipeline> pipeline_ GUARDED_BY(mu_);
  std::shared_ptr<AuditDAfUnix> audit_ GUARDED_BY(mu_);

  // The host's user database, shared by the scan's host and the process table.
  const std::shared_ptr<const UserDatabase> users_;
  // The running processes, whose executables the audit monitor may watch
  // (options_.audit.processes, or the host's /proc under procRoot); the scan
  // reads the same table unless one was given.
  const std::shared_ptr<const ProcessTable> processes_;

  // Processes the audit path analysed, left out of the next scan.
  RecentlyAnalysed auditAnalysed_;

  // Set by the audit source while it is the exec source: only then is there
  // an audit monitor.
  std::atomic<bool> auditChosen_{false};
  // Starts were lost: the next exec source tick scans.
  std::atomic<bool> scanWanted_{false};
  // One scan at a time.
  Mutex scanMu_;
  // Executables of the interpreter processes the scans found, most recent last.
  Mutex runningMu_;
  std::vector<ExecutableId> runningInterpreters_ GUARDED_BY(runningMu_);
  // Exec source tick thread only.
  int interpreterRefresh_ = 0;
  // The destructor runs: the audit monitor keeps its rules (OnStop removes them).
  std::atomic<bool> destroying_{false};
  // Made in the constructor, stopped first in the destructor.
  std::unique_ptr<ExecSources> exec_;

  // Started once; stopped only when the worker goes away.
  Mutex tasksMu_;
  std::shared_ptr<Task> scanTask_ GUARDED_BY(tasksMu_);
  std::shared_ptr<Task> auditPathTask_ GUARDED_BY(tasksMu_);
  std::shared_ptr<Task> rulesTask_ GUARDED_BY(tasksMu_);
  std::shared_ptr<Task> statusTask_ GUARDED_BY(tasksMu_);
  std::shared_ptr<Task> execTask_ GUARDED_BY(tasksMu_);

  // Seen by the scan task alone: the module's state at the last tick (-1 before the first).
  int lastEnabled_ = -1;
  // Sum of the action counters at the last status write; the scan rewrites
  // the status at once when it changed.
  std::atomic<uint64_t> actionsWritten_{0};
  std::atomic<int> cacheStateWritten_{-2};  // the cache's state in the last status written
  Mutex statusMu_;                          // one status write at once
};

}  // namespace vx::processanalysis
