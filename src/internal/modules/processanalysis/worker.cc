#include "internal/modules/processanalysis/worker.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <glog/logging.h>

#include "internal/modules/processanalysis/cloud_config.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "internal/modules/processanalysis/scan/passwd_db.h"
#include "internal/modules/processanalysis/scan/proc_table.h"
#include "internal/wiring/paths.h"
#include "pkg/apiendpoint/endpoints.h"
#include "pkg/common/files.h"
#include "pkg/common/token_parser.h"
#include "pkg/util/config_filter.h"
#include "pkg/util/json_file.h"

namespace vx::processanalysis {
namespace {

void LogNumbered(const std::string& heading, const std::vector<std::string>& items) {
  LOG(INFO) << heading << " (" << items.size() << "):";
  for (size_t i = 0; i < items.size(); ++i) LOG(INFO) << "  [" << i + 1 << "] " << items[i];
}

// The host's process table under procRoot, keeping alive the user database it
// names owners from.
std::shared_ptr<const ProcessTable> HostProcessTable(std::shared_ptr<const UserDatabase> users,
                                                     const std::string& procRoot) {
  struct Owned {
    Owned(std::shared_ptr<const UserDatabase> u, const std::string& root)
        : users(std::move(u)), table(*users, [&] {
            ProcTable::Options o;
            o.procRoot = root;
            return o;
          }()) {}
    std::shared_ptr<const UserDatabase> users;
    ProcTable table;
  };
  auto owned = std::make_shared<const Owned>(std::move(users), procRoot);
  return {owned, &owned->table};
}

}  // namespace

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

WorkerProcessAnalysis::WorkerProcessAnalysis(std::unique_ptr<ModuleWorkerState> state, WorkerOptions options)
    : state_(std::move(state)),
      options_(std::move(options)),
      runner_(*options_.runner),
      packages_(runner_, *options_.container),
      commands_(CommandHandlers()),
      users_(std::make_shared<const PasswdUserDatabase>()),
      processes_(options_.audit.processes ? options_.audit.processes : HostProcessTable(users_, options_.procRoot)),
      auditAnalysed_(RecentlyAnalysed::Options{.procRoot = options_.procRoot}) {
  ExecSources::Options eo = options_.exec;
  eo.makeAudit = [this] { return NewAuditSource(); };
  exec_ = std::make_unique<ExecSources>(
      std::move(eo), [this](std::vector<ExecEvent>& batch) { AnalyzeExecEvents(batch); },
      [this] { scanWanted_ = true; });
}

WorkerProcessAnalysis::~WorkerProcessAnalysis() {
  // Tasks first: they use everything else.
  {
    MutexLock lock(tasksMu_);
    for (auto* t : {&scanTask_, &auditPathTask_, &rulesTask_, &statusTask_, &execTask_}) {
      if (*t) (*t)->Stop();
    }
  }
  // Then the sources and the analysis thread, which use the pipeline.
  destroying_ = true;
  exec_->Close();
  exec_.reset();
}

void WorkerProcessAnalysis::Attach(Framework* framework, std::shared_ptr<api::VantrixoApi> api) {
  framework_ = framework;
  api_ = std::move(api);
}

// The analysis runs on the module's own timers; the tick has nothing to do.
Status WorkerProcessAnalysis::DoWork() { return Ok(); }

std::shared_ptr<AuditDAfUnix> WorkerProcessAnalysis::auditMonitor() const {
  MutexLock lock(mu_);
  return audit_;
}

std::shared_ptr<const Pipeline> WorkerProcessAnalysis::pipeline() const {
  MutexLock lock(mu_);
  return pipeline_;
}

std::shared_ptr<ProcessAnalyzerValidating> WorkerProcessAnalysis::validating() const {
  auto p = pipeline();
  return p ? p->validating : nullptr;
}

Status WorkerProcessAnalysis::Init() {
  std::error_code ec;
  if (!std::filesystem::exists(options_.runningCodesDir, ec)) {
    std::filesystem::create_directories(options_.runningCodesDir, ec);
  }
  (void)cgroupSetCpuMax(kCpuMaxPercentage);
  RaiseDescriptorLimit();
  DownloadConfigNow();
  const ModuleSettings settings = Settings();
  LogNumbered("Excluded users", settings.excludedUsers);
  LogNumbered("Excluded commands", settings.excludedCommands);
  auto pipeline = BuildPipeline(settings);
  {
    MutexLock lock(mu_);
    pipeline_ = pipeline;
  }
  MonitorAuditD(settings);
  {
    MutexLock lock(tasksMu_);
    auto every = [this](int seconds, void (WorkerProcessAnalysis::*tick)()) {
      return runTimer(
          seconds, true,
          [this, tick](Task&) -> Status {
            (this->*tick)();
            return Ok();
          },
          options_.tickers);
    };
    scanTask_ = every(kScanInterval, &WorkerProcessAnalysis::ScanTick);
    auditPathTask_ = every(kAuditPathInterval, &WorkerProcessAnalysis::AuditPathTick);
    statusTask_ = every(kStatusInterval, &WorkerProcessAnalysis::WriteStatus);
    execTask_ = every(kExecSourceInterval, &WorkerProcessAnalysis::ExecSourceTick);
  }
  if (options_.evaluation.reportOnly) {
    LOG(INFO) << "Report-only mode: processes are analysed as usual, but nothing is killed, signed or reported; "
                 "each action is only logged (\"Would ...\") and counted";
  }
  LOG(INFO) << "Process Analysis module started.";
  if (getModuleStatus() || settings.moduleEnabled == 1) state_->IsEnabled = true;
  // -status has something to show from the start, a configuration that did
  // not load included.
  WriteStatus();
  return Ok();
}

// Every listed interpreter process is held by a descriptor (its pidfd) until
// its pipeline run ends, and watched ones for hours: a busy server has more
// of them than the usual soft limit of 1024.
void WorkerProcessAnalysis::RaiseDescriptorLimit() {
  constexpr rlim_t kWanted = 65536;
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= kWanted) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, lim.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) LOG(INFO) << "Error: raising the descriptor limit: " << ErrnoText(errno);
}

void WorkerProcessAnalysis::DownloadConfigNow() {
  if (!api_) {
    LOG(ERROR) << "Error while downloading cloud config: no central API client";
    return;
  }
  DownloadConfig(*api_, packages_, *state_, options_.varDir, kModuleName, true);
}

Status WorkerProcessAnalysis::cgroupSetCpuMax(int cpuMaxPercentage) {
  if (!FileExists(options_.cpuMaxFile)) return Ok();
  const std::string text = std::to_string(cpuMaxPercentage * 10000) + " " + std::to_string(1000000);
  if (auto s = WriteFile(options_.cpuMaxFile, text, 0644); !s) {
    return Fail("error writing Cgroup Procs file: {}", s.error());
  }
  return Ok();
}

std::shared_ptr<cache::DatabaseManager> WorkerProcessAnalysis::OpenCache() {
  auto path = GetFileSystemDB(options_.varDir);
  if (!path) {
    LOG(INFO) << "Error: while getting filesystem db path: " << path.error();
    return nullptr;
  }
  auto db = cache::DatabaseManager::Create(*path, *options_.container, 0);
  db->setup();
  // One that did not open is opened again by the scan, after a growing pause;
  // until then every lookup fails and the scripts wait.
  return db;
}

std::shared_ptr<ProcessAnalyzerValidating> WorkerProcessAnalysis::NewValidating(const ModuleSettings& settings,
                                                                                std::shared_ptr<RealHost>* realHost) {
  ValidatingOptions vo = options_.validating;
  if (!vo.host) {
    RealHostOptions ho;
    ho.procRoot = options_.procRoot;
    ho.interpreterPaths = InterpreterPaths(settings.processNames);
    // One table and one user database for the scan and the audit monitor.
    ho.users = users_;
    if (!options_.audit.processes) ho.table = processes_;
    *realHost = std::make_shared<RealHost>(std::move(ho));
    vo.host = *realHost;
  }
  try {
    return NewProcessAnalyzerValidating(settings.excludedUsers, settings.excludedCommands,
                                        GetRulesPath(options_.varDir), std::move(vo));
  } catch (const std::exception& e) {
    LOG(ERROR) << "Failed to create ProcessAnalyzerValidating: " << e.what();
    return nullptr;
  }
}

void WorkerProcessAnalysis::StartRulesUpdates(std::shared_ptr<ProcessAnalyzerValidating> v) {
  MutexLock lock(tasksMu_);
  rulesTask_ = runTimer(
      kRulesUpdateInterval, true,
      [v = std::move(v)](Task&) -> Status {
        const auto& updater = v->GetRulesUpdater();
        if (!updater) return Ok();
        auto updated = updater->Update();
        if (!updated) {
          LOG(ERROR) << "Failed to update rules: " << updated.error();
        } else if (*updated) {
          v->SetValidationRules(v->LoadAndGetCompiledRules());
        }
        return Ok();
      },
      options_.tickers);
}

std::shared_ptr<const Pipeline> WorkerProcessAnalysis::BuildPipeline(const ModuleSettings& settings) {
  auto p = std::make_shared<Pipeline>();
  p->database = OpenCache();
  p->validating = NewValidating(settings, &p->realHost);
  if (p->validating) StartRulesUpdates(p->validating);
  p->symlinkProtector = options_.symlinkProtector;
  p->auditd = std::make_shared<ProcessAnalyzerAuditD>(p->validating);
  p->ps = std::make_shared<ProcessAnalyzerPs>(p->validating);
  p->enricher = std::make_shared<ProcessInfoEnricher>(options_.enricher);
  p->grouping = std::make_shared<GroupProcesses>(options_.evaluation.runningCodesDir);
  p->store = StoreOver(p->database);
  OutboxOptions oo = options_.outbox;
  if (oo.path.empty()) oo.path = OutboxPath(options_.varDir);
  oo.counters = options_.evaluation.counters;
  p->outbox = std::make_shared<Outbox>(std::move(oo));
  // Incidents stored before the agent is bootstrapped wait for the client.
  if (api_) {
    p->outbox->Start([api = api_, counters = options_.evaluation.counters](const StoredIncident& i) {
      std::string failure;
      const Delivery d = SendStoredIncident(*api, i, &failure);
      if (d == Delivery::Failed && counters) counters->errors.Record(ErrorKind::kIncidentFailed, std::move(failure));
      return d;
    });
  } else {
    LOG(INFO) << "Error: no central API client; incidents wait in the outbox";
  }
  p->communication = std::make_shared<CommunicationHandler>(p->outbox, Signature(options_.vantrixocli, runner_));
  EvaluationOptions eo = options_.evaluation;
  if (!eo.signing) eo.signing = std::make_shared<SignatureQueue>();
  // Interpreters are host software too: content identical to one is never signed.
  for (auto& path : InterpreterPaths(settings.processNames)) eo.systemFiles.interpreterPaths.push_back(std::move(path));
  p->evaluation = NewResultEvaluation(*p->store, *p->communication, std::move(eo));
  return p;
}

void WorkerProcessAnalysis::MonitorAuditD(const ModuleSettings& settings) {
  std::shared_ptr<AuditDAfUnix> old = auditMonitor();
  VLOG(2) << "MonitorAuditD: starting";
  VLOG(2) << "MonitorAuditD: w.getIsEnabledAuditD() = " << (settings.auditEnabled ? "true" : "false");
  VLOG(2) << "MonitorAuditD: w.AuditDAfUnix != nil = " << (old ? "true" : "false");
  VLOG(2) << "MonitorAuditD: w.IsEnabled = " << (state_->IsEnabled ? "true" : "false");
  // The audit subsystem is used only while it is the exec source: with
  // another source running it would report the same starts again, and
  // nothing of it is touched.
  const bool wanted = settings.auditEnabled && auditChosen_;
  if (!wanted && old) {
    (void)old->Stop();
    MutexLock lock(mu_);
    if (audit_ == old) audit_.reset();
    old.reset();
  }
  // With audit monitoring switched off no monitor is made: it would connect to
  // the dispatcher's socket, load kernel rules nobody reads, and restart the
  // host's audit daemon on every reload when it is stopped again.
  if (!state_->IsEnabled || !wanted) return;
  AuditDAfUnix::Options ao = options_.audit;
  ao.processes = processes_;
  ao.handler.analyze = [this](const std::vector<int64_t>& pids, const ProcessDataMap& pidData) {
    return AnalyzeAuditEvent(pids, pidData);
  };
  auto monitor = std::make_shared<AuditDAfUnix>(runner_, packages_, settings.processNames, options_.auditPluginConf,
                                                settings.pythonEnabled, ao);
  // Its rules are added by Start, after the plugin switch restarted the audit
  // daemon (which reloads its own rule set): added here first, every rule
  // would go in twice.
  {
    MutexLock lock(mu_);
    audit_ = monitor;
  }
  // A replaced monitor is shut down so its socket and reader thread do not
  // outlive it; its rules are the new monitor's rules too.
  if (old) {
    if (auto socket = old->GetSocket()) socket->Close();
  }
  monitor->StartAsync();
}

void WorkerProcessAnalysis::ScanTick() {
  RetryConfigWhenChanged();
  ModuleCounters& c = *options_.evaluation.counters;
  const bool enabled = state_->IsEnabled;
  if (lastEnabled_ != static_cast<int>(enabled)) {
    lastEnabled_ = enabled;
    c.enabledSinceUnix =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  auto monitor = auditMonitor();
  if (enabled) {
    if (monitor) {
      if (!monitor->GetStatus()) monitor->Enable();
      monitor->KeepRulesAfterReconnect();
      SweepAuditCache(*monitor);
    }
    if (auto p = pipeline(); p && p->database) p->database->MaybeReopen();
    RunScan(true);
  } else if (monitor && monitor->GetStatus()) {
    monitor->Disable();
  }
  // Something was done (or would have been): the status shows it at once.
  // So does the cache becoming unusable or usable again.
  const auto p = pipeline();
  const int cacheState = p && p->database ? static_cast<int>(p->database->GetHealth().state) : -1;
  if (ActionsCounted(c) != actionsWritten_ || cacheState != cacheStateWritten_) WriteStatus();
}

void WorkerProcessAnalysis::RunScan(bool wait) {
  if (wait) {
    scanMu_.Lock();
  } else if (!scanMu_.TryLock()) {
    return;  // a scan runs now: it covers the request
  }
  MutexLock scanning(scanMu_, std::adopt_lock);
  ModuleCounters& c = *options_.evaluation.counters;
  const auto started = std::chrono::steady_clock::now();
  ModuleCounters::ScanFigures scan;
  scan.startUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  AnalyzingProcessesPs(&scan);
  scan.durationUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  // Published whole at the end: a status written meanwhile shows the scan before.
  c.PublishScan(scan);
}

void WorkerProcessAnalysis::RetryConfigWhenChanged() {
  const auto& c = options_.config;
  if (!c.health || !c.loader || c.userFile.empty() || !c.health->ChangedSinceFailure(c.userFile)) return;
  LOG(INFO) << "The module configuration " << c.userFile << " changed; loading it again";
  // As at start: the loader's layers, then the cloud file already downloaded;
  // installed whole, then taken up by the module as on a reload.
  ConfigStore fresh(state_->GetConfig().separator());
  if (auto s = c.loader(fresh, *state_); !s) {
    LOG(INFO) << "Error: Could not reload module [" << kModuleName << "] configuration: " << s.error();
    return;
  }
  if (!c.cloudFile.empty() && FileExists(c.cloudFile)) {
    auto text = GetContent(c.cloudFile);
    auto parsed = text ? ParseJsonObject(*text) : Result<nlohmann::json>(std::unexpected(text.error()));
    if (parsed) {
      fresh.LoadMap(DropBangEntries(*parsed));
    } else {
      LOG(ERROR) << "Error while reloading config: " << parsed.error();
    }
  }
  state_->GetConfig().ReplaceContentWith(fresh);
  (void)OnReload();
  WriteStatus();
}

void WorkerProcessAnalysis::SweepAuditCache(AuditDAfUnix& monitor) {
  auto socket = monitor.GetSocket();
  if (!socket) return;
  // Records of events that never complete (cut off by lost data) go once
  // they are older than 20 seconds.
  socket->GetMessageHandler().PurgeOlderThan(AuditDMessageHandler::kOpenEventSeconds);
}

void WorkerProcessAnalysis::AuditPathTick() {
  if (!state_->IsEnabled || !Settings().auditEnabled || !auditChosen_) return;
  if (auto monitor = auditMonitor()) monitor->LoadProcessPaths();
}

void WorkerProcessAnalysis::AnalyzingProcessesPs(ModuleCounters::ScanFigures* figures) {
  auto p = pipeline();
  if (!p || !p->ps || !p->validating) return;
  ModuleCounters& c = *options_.evaluation.counters;
  // Completed audit events go straight to the pipeline; what the audit path
  // has just analysed is not analysed again here.
  const std::vector<int64_t> excludePids = auditAnalysed_.Pids();
  // The executables of the interpreters running are watched by the exec
  // sources from now on (a renamed copy of an interpreter included).
  std::vector<ExecutableId> running;
  auto seen = [&running](const ProcessSnapshot& s) {
    if (s.exeIno != 0) running.push_back(ExecutableId{s.exeDev, s.exeIno});
  };
  // Each process is read and decided before the next is read, so what a
  // scan holds at once does not grow with every process's arguments.
  std::vector<ProcessInfo> infos = p->ps->Scan(excludePids, seen);
  // Many processes run one executable: each is moved to the back once.
  std::sort(running.begin(), running.end());
  running.erase(std::unique(running.begin(), running.end()), running.end());
  {
    MutexLock lock(runningMu_);
    for (const ExecutableId& id : running) {
      std::erase(runningInterpreters_, id);
      runningInterpreters_.push_back(id);
    }
    constexpr size_t kMaxRunning = 1024;
    if (runningInterpreters_.size() > kMaxRunning) {
      runningInterpreters_.erase(runningInterpreters_.begin(),
                                 runningInterpreters_.end() - static_cast<ptrdiff_t>(kMaxRunning));
    }
  }
  const size_t listed = infos.size();
  const auto cut = static_cast<uint64_t>(std::count_if(
      infos.begin(), infos.end(), [](const ProcessInfo& i) { return i.Evidence && i.Evidence->commandLineCut; }));
  // The inline code of each process travels with its record.
  const size_t analysed = p->Run(std::move(infos));
  if (p->realHost) c.walksDeferred = p->realHost->Walks().Deferred();
  if (figures != nullptr) {
    figures->listed = listed;
    figures->analysed = analysed;
    figures->commandLinesCut = cut;
  }
}

Status WorkerProcessAnalysis::AnalyzeAuditEvent(const std::vector<int64_t>& pids, const ProcessDataMap& pidData) {
  auto p = pipeline();
  if (!p) return Fail("ProcessAnalyzerAuditD is not set up");
  // Most executions a busy host reports have ended by now: those cost no
  // process listing.
  const std::vector<int64_t> running = auditAnalysed_.Add(pids);
  if (running.empty()) return Ok();
  auto lines = p->auditd->GetProcessLines(running);
  if (!lines) return std::unexpected(lines.error());
  std::vector<ProcessIdentity> starting;
  p->Run(p->auditd->Analyzing(*lines, pidData), &starting);
  // Undecided: the next scan takes them.
  for (const ProcessIdentity& id : starting) auditAnalysed_.HandBack(id);
  return Ok();
}

bool WorkerProcessAnalysis::getModuleStatus() {
  if (!api_) return false;
  auto parts = Parser::Parse(api_->Token());
  if (!parts) {
    LOG(INFO) << "Error while getting token payload: " << parts.error();
    return false;
  }
  const nlohmann::json& payload = parts->Payload;
  auto it = payload.is_object() ? payload.find("serverId") : payload.end();
  if (it == payload.end() || !it->is_number()) {
    LOG(INFO) << "Error while getting token payload: no numeric serverId";
    return false;
  }
  auto enabled = apiendpoint::V2CloudConfigServerServerIdModuleModuleNameIsEnabled(
      *api_, kModuleName, static_cast<int64_t>(it->get<double>()), {});
  if (!enabled) {
    LOG(INFO) << "Error while getting cloud config status: " << enabled.error();
    return false;
  }
  return *enabled;
}

Status WorkerProcessAnalysis::OnEnable() {
  LOG(INFO) << "Process Analysis module enabled.";
  state_->IsEnabled = true;
  ApplyExecSources(Settings());
  return Ok();
}

Status WorkerProcessAnalysis::OnDisable() {
  LOG(INFO) << "Process Analysis module disabled.";
  // The flag first: a scan tick that found the module still enabled while the
  // monitor stops would open a fresh connection on it.
  state_->IsEnabled = false;
  exec_->Stop();
  if (auto monitor = auditMonitor()) (void)monitor->Stop();
  return Ok();
}

Status WorkerProcessAnalysis::OnStop() {
  LOG(INFO) << "Process Analysis module stopped.";
  exec_->Stop();
  // At once: an attempt in flight is not waited for, and what is not sent
  // stays in the outbox for the next start.
  if (auto p = pipeline(); p && p->outbox) p->outbox->Stop();
  std::shared_ptr<AuditDAfUnix> monitor;
  {
    MutexLock lock(mu_);
    monitor = std::move(audit_);
  }
  if (monitor) (void)monitor->Stop();
  state_->IsEnabled = false;
  return Ok();
}

Status WorkerProcessAnalysis::OnReload() {
  const ModuleSettings settings = Settings();
  auto current = pipeline();
  auto next = current ? std::make_shared<Pipeline>(*current) : std::make_shared<Pipeline>();
  // The rules, the cache and the response stay; what the lists and the
  // interpreter names shape is renewed.
  if (next->validating) {
    next->validating->SetExcludedUsers(settings.excludedUsers);
    next->validating->SetExcludedCommands(settings.excludedCommands);
  }
  if (next->realHost) next->realHost->SetInterpreterPaths(InterpreterPaths(settings.processNames));
  LogNumbered("Reloaded excluded users", settings.excludedUsers);
  LogNumbered("Reloaded excluded commands", settings.excludedCommands);
  next->ps = std::make_shared<ProcessAnalyzerPs>(next->validating);
  {
    MutexLock lock(mu_);
    pipeline_ = std::move(next);
  }
  ApplyExecSources(settings);
  return Ok();
}

}  // namespace vx::processanalysis
