#include "internal/modules/processanalysis/worker.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <filesystem>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "internal/common/paths.h"
#include "internal/modules/processanalysis/cloud_config.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "internal/modules/processanalysis/scan/passwd_db.h"
#include "internal/modules/processanalysis/scan/proc_table.h"
#include "pkg/agent/commands.h"
#include "pkg/apiendpoint/endpoints.h"
#include "pkg/common/files.h"
#include "pkg/common/token_parser.h"
#include "pkg/util/json_file.h"
#include "pkg/util/logging.h"

namespace vx::processanalysis {
namespace {

void LogNumbered(const std::string& heading, const std::vector<std::string>& items) {
  LOG(INFO) << heading << " (" << items.size() << "):";
  for (size_t i = 0; i < items.size(); ++i) LOG(INFO) << "  [" << i + 1 << "] " << items[i];
}

// Where the cache manager is missing, the evaluation still decides on what it
// sees but nothing is recorded.
class NoStore final : public ScanResultStore {
 public:
  Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>&) override {
    return Fail("the scan result cache is not open");
  }
  Result<std::optional<int64_t>> FindScanResult(const std::string&, const std::string&, int64_t) override {
    return Fail("the scan result cache is not open");
  }
};

// A store that keeps the cache manager alive as long as the evaluation uses it.
class OwningStore final : public ScanResultStore {
 public:
  explicit OwningStore(std::shared_ptr<cache::DatabaseManager> db) : db_(std::move(db)), adapter_(*db_) {}
  Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) override {
    return adapter_.BulkInsertProcessInfos(groups);
  }
  Result<std::optional<int64_t>> FindScanResult(const std::string& u, const std::string& md5,
                                                int64_t size) override {
    return adapter_.FindScanResult(u, md5, size);
  }

 private:
  std::shared_ptr<cache::DatabaseManager> db_;
  DatabaseScanResultStore adapter_;
};

// A state number with its fraction dropped. A number beyond the 64-bit range
// (a JSON number may be 1e300) saturates instead of converting undefinedly;
// either way the switch refuses it.
int64_t DropFraction(double d) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(d) || d < -kLimit) return std::numeric_limits<int64_t>::min();
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

bool ParseInt64(const std::string& s, int64_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The host's process table under procRoot, keeping alive the user database it
// names owners from.
std::shared_ptr<const ProcessTable> HostProcessTable(std::shared_ptr<const UserDatabase> users,
                                                     const std::string& procRoot) {
  struct Owned {
    Owned(std::shared_ptr<const UserDatabase> u, const std::string& root) : users(std::move(u)), table(*users, [&] {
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

// Acts taken or, in report-only mode, logged: a change rewrites the status.
uint64_t ActionsCounted(const ModuleCounters& c) {
  return c.kills + c.signatures + c.incidentsSent + c.incidentsFailed + c.wouldKill + c.wouldSign + c.wouldWatch;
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
      container_(*options_.container),
      runner_(*options_.runner),
      packages_(runner_, container_),
      users_(std::make_shared<const PasswdUserDatabase>()),
      processes_(options_.audit.processes ? options_.audit.processes : HostProcessTable(users_, options_.procRoot)),
      auditAnalysed_(RecentlyAnalysed::Options{.procRoot = options_.procRoot}) {
  auto bind = [this](Status (WorkerProcessAnalysis::*fn)(const ValueList&)) {
    return [this, fn](const ValueList& args) { return (this->*fn)(args); };
  };
  commands_ = {
      {"ModuleTurnOnOffCommand", bind(&WorkerProcessAnalysis::ModuleTurnOnOffCommand)},
      {"TurnOnOffCommand", bind(&WorkerProcessAnalysis::TurnOnOffCommand)},
      {"GetAndLoadCloudConfigCommand", bind(&WorkerProcessAnalysis::GetAndLoadCloudConfigCommand)},
      {"RunModuleOptionCommand", bind(&WorkerProcessAnalysis::RunModuleOptionCommand)},
      {"GetModuleConfigCommand", bind(&WorkerProcessAnalysis::GetModuleConfigCommand)},
      {"StatusCommand", bind(&WorkerProcessAnalysis::StatusCommand)},
  };
}

WorkerProcessAnalysis::~WorkerProcessAnalysis() {
  // Tasks first: they use everything else.
  std::lock_guard lock(tasksMu_);
  for (auto* t : {&scanTask_, &auditPathTask_, &rulesTask_, &statusTask_}) {
    if (*t) (*t)->Stop();
  }
}

void WorkerProcessAnalysis::Attach(Framework* framework, std::shared_ptr<api::VantrixoApi> api) {
  framework_ = framework;
  api_ = std::move(api);
}

// The analysis runs on the module's own timers; the tick has nothing to do.
Status WorkerProcessAnalysis::DoWork() { return Ok(); }

bool WorkerProcessAnalysis::getModuleEnabled() const { return state_->GetConfig().GetInt("core.module_enabled") == 1; }
bool WorkerProcessAnalysis::getIsEnabledAuditD() const {
  return state_->GetConfig().GetInt("core.is_enabled_auditd") == 1;
}
bool WorkerProcessAnalysis::getPythonProcessEnabled() const {
  return state_->GetConfig().GetInt("core.python_process_enabled") == 1;
}
std::vector<std::string> WorkerProcessAnalysis::getProcessNames() const {
  return state_->GetConfig().GetStringList("core.process_names");
}
std::vector<std::string> WorkerProcessAnalysis::getExcludedUsers() const {
  return state_->GetConfig().GetStringList("core.excluded_users");
}
std::vector<std::string> WorkerProcessAnalysis::getExcludedCommands() const {
  return state_->GetConfig().GetStringList("core.excluded_commands");
}

std::shared_ptr<AuditDAfUnix> WorkerProcessAnalysis::auditMonitor() const {
  std::lock_guard lock(mu_);
  return audit_;
}

std::shared_ptr<ProcessAnalyzerValidating> WorkerProcessAnalysis::validating() const {
  std::lock_guard lock(mu_);
  return validating_;
}

Status WorkerProcessAnalysis::Init() {
  std::error_code ec;
  if (!std::filesystem::exists(options_.runningCodesDir, ec)) {
    std::filesystem::create_directories(options_.runningCodesDir, ec);
  }
  (void)cgroupSetCpuMax(kCpuMaxPercentage);
  RaiseDescriptorLimit();
  DownloadConfigNow();
  LogNumbered("Excluded users", getExcludedUsers());
  LogNumbered("Excluded commands", getExcludedCommands());
  databaseManagerRegisterInDi();
  (void)getProcessAnalyzerValidating();
  setupAnalyzer();
  {
    std::lock_guard lock(tasksMu_);
    scanTask_ = runTimer(
        kScanInterval, true,
        [this](Task&) -> Status {
          ScanTick();
          return Ok();
        },
        options_.tickers);
    auditPathTask_ = runTimer(
        kAuditPathInterval, true,
        [this](Task&) -> Status {
          AuditPathTick();
          return Ok();
        },
        options_.tickers);
    statusTask_ = runTimer(
        kStatusInterval, true,
        [this](Task&) -> Status {
          WriteStatus();
          return Ok();
        },
        options_.tickers);
  }
  if (options_.evaluation.reportOnly) {
    LOG(INFO) << "Report-only mode: processes are analysed as usual, but nothing is killed, signed or reported; "
                 "each action is only logged (\"Would ...\") and counted";
  }
  LOG(INFO) << "Process Analysis module started.";
  if (getModuleStatus() || getModuleEnabled()) state_->IsEnabled = true;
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

void WorkerProcessAnalysis::databaseManagerRegisterInDi() {
  auto path = GetFileSystemDB(options_.varDir);
  if (!path) {
    LOG(INFO) << "Error: while getting filesystem db path: " << path.error();
    return;
  }
  auto db = cache::DatabaseManager::Create(*path, container_, 0);
  db->setup();
}

std::shared_ptr<ProcessAnalyzerValidating> WorkerProcessAnalysis::getProcessAnalyzerValidating() {
  {
    std::lock_guard lock(mu_);
    if (validating_) return validating_;
  }
  std::shared_ptr<ProcessAnalyzerValidating> v;
  ValidatingOptions vo = options_.validating;
  if (!vo.host) {
    RealHostOptions ho;
    ho.procRoot = options_.procRoot;
    ho.interpreterPaths = InterpreterPaths(getProcessNames());
    // One table and one user database for the scan and the audit monitor.
    ho.users = users_;
    if (!options_.audit.processes) ho.table = processes_;
    auto host = std::make_shared<RealHost>(std::move(ho));
    {
      std::lock_guard lock(mu_);
      realHost_ = host;
    }
    vo.host = std::move(host);
  }
  try {
    v = NewProcessAnalyzerValidating(getExcludedUsers(), getExcludedCommands(), GetRulesPath(options_.varDir),
                                     std::move(vo));
  } catch (const std::exception& e) {
    LOG(ERROR) << "Failed to create ProcessAnalyzerValidating: " << e.what();
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    validating_ = v;
  }
  std::lock_guard lock(tasksMu_);
  rulesTask_ = runTimer(
      kRulesUpdateInterval, true,
      [v](Task&) -> Status {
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
  return v;
}

void WorkerProcessAnalysis::setupAnalyzer() {
  auto sap = container_.ResolveDependency<SymlinkAttackProtector>("symlinkAttackProtector");
  if (!sap) LOG(INFO) << "Error: while resolving symlinkAttackProtector: " << sap.error();
  auto db = container_.ResolveDependency<cache::DatabaseManager>("databaseManager");
  if (!db) LOG(INFO) << "Error: while resolving databaseManager: " << db.error();

  auto validating = this->validating();
  auto auditd = std::make_shared<ProcessAnalyzerAuditD>(validating);
  auto ps = std::make_shared<ProcessAnalyzerPs>(validating);
  auto enricher = std::make_shared<ProcessInfoEnricher>(db ? *db : nullptr, sap ? *sap : nullptr, options_.enricher);
  auto grouping = std::make_shared<GroupProcesses>(options_.evaluation.runningCodesDir);
  std::shared_ptr<ScanResultStore> store;
  if (db && *db) store = std::make_shared<OwningStore>(*db);
  else store = std::make_shared<NoStore>();
  std::shared_ptr<CommunicationHandler> communication;
  std::shared_ptr<ResultEvaluation> evaluation;
  if (api_) {
    communication = std::make_shared<CommunicationHandler>(*api_, Signature(options_.vantrixocli, runner_));
    evaluation = NewResultEvaluation(*store, *communication, options_.evaluation);
  } else {
    LOG(INFO) << "Error: while registering ResultEvaluation: no central API client";
  }
  {
    std::lock_guard lock(mu_);
    symlinkProtector_ = sap ? *sap : nullptr;
    database_ = db ? *db : nullptr;
    analyzerAuditD_ = auditd;
    analyzerPs_ = ps;
    enricher_ = enricher;
    grouping_ = grouping;
    store_ = store;
    communication_ = communication;
    evaluation_ = evaluation;
  }
  if (auto s = container_.RegisterDependency("ProcessAnalyzerAuditD", auditd); !s) {
    LOG(INFO) << "Error: while registering ProcessAnalyzerAuditD: " << s.error();
  }
  if (auto s = container_.RegisterDependency("ProcessAnalyzerPs", ps); !s) {
    LOG(INFO) << "Error: while registering ProcessAnalyzerPs: " << s.error();
  }
  if (auto s = container_.RegisterDependency("ProcessInfoEnricher", enricher); !s) {
    LOG(INFO) << "Error: while registering ProcessInfoEnricher: " << s.error();
  }
  if (auto s = container_.RegisterDependency("GroupProcesses", grouping); !s) {
    LOG(INFO) << "Error: while registering GroupProcesses: " << s.error();
  }
  if (evaluation) {
    if (auto s = container_.RegisterDependency("ResultEvaluation", evaluation); !s) {
      LOG(INFO) << "Error: while registering ResultEvaluation: " << s.error();
    }
  }
  MonitorAuditD();
}

void WorkerProcessAnalysis::MonitorAuditD() {
  const bool auditd = getIsEnabledAuditD();
  std::shared_ptr<AuditDAfUnix> old = auditMonitor();
  VLOG(2) << "MonitorAuditD: starting";
  VLOG(2) << "MonitorAuditD: w.getIsEnabledAuditD() = " << (auditd ? "true" : "false");
  VLOG(2) << "MonitorAuditD: w.AuditDAfUnix != nil = " << (old ? "true" : "false");
  VLOG(2) << "MonitorAuditD: w.IsEnabled = " << (state_->IsEnabled ? "true" : "false");
  if (!auditd && old) {
    (void)old->Stop();
    std::lock_guard lock(mu_);
    if (audit_ == old) audit_.reset();
    old.reset();
  }
  // With audit monitoring switched off no monitor is made: it would connect to
  // the dispatcher's socket, load kernel rules nobody reads, and restart the
  // host's audit daemon on every reload when it is stopped again.
  if (!state_->IsEnabled || !auditd) return;
  AuditDAfUnix::Options ao = options_.audit;
  ao.processes = processes_;
  ao.handler.analyze = [this](const std::vector<std::string>& pids, const ProcessDataMap& pidData) {
    return AnalyzeAuditEvent(pids, pidData);
  };
  auto monitor = std::make_shared<AuditDAfUnix>(runner_, packages_, getProcessNames(), options_.auditPluginConf,
                                                getPythonProcessEnabled(), ao);
  monitor->IsPythonProcessEnabled = getPythonProcessEnabled();
  // Its rules are added by Start, after the plugin switch restarted the audit
  // daemon (which reloads its own rule set): added here first, every rule
  // would go in twice.
  {
    std::lock_guard lock(mu_);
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
  ModuleCounters& c = *options_.evaluation.counters;
  const bool enabled = state_->IsEnabled;
  if (lastEnabled_ != static_cast<int>(enabled)) {
    lastEnabled_ = enabled;
    c.enabledSinceUnix = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  }
  auto monitor = auditMonitor();
  if (enabled) {
    if (monitor) {
      if (!monitor->GetStatus()) monitor->Enable();
      monitor->KeepRulesAfterReconnect();
      SweepAuditCache(*monitor);
    }
    const auto started = std::chrono::steady_clock::now();
    c.lastScanUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    c.lastScanListed = 0;
    c.lastScanAnalysed = 0;
    AnalyzingProcessesPs();
    c.lastScanDurationUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    ++c.scans;
  } else if (monitor && monitor->GetStatus()) {
    monitor->Disable();
  }
  // Something was done (or would have been): the status shows it at once.
  const uint64_t actions = ActionsCounted(c);
  if (actions != actionsWritten_) WriteStatus();
}

nlohmann::ordered_json WorkerProcessAnalysis::StatusDocument() const {
  StatusFacts f;
  f.nowUnix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  f.reportOnly = options_.evaluation.reportOnly;
  f.moduleEnabled = state_->IsEnabled;
  f.auditEnabled = getIsEnabledAuditD();
  auto monitor = auditMonitor();
  f.auditRunning = monitor && monitor->GetStatus();
  if (monitor) {
    if (auto socket = monitor->GetSocket()) {
      const AuditDSocket::Stats st = socket->GetStats();
      f.audit.connected = st.connected;
      f.audit.reconnects = st.reconnects;
      f.audit.readsDropped = st.reads_dropped;
      f.audit.eventsAnalysed = socket->GetMessageHandler().EventsAnalysed();
      f.audit.openEventsDropped = socket->GetMessageHandler().OpenEventsDropped();
    }
    const auto rules = monitor->GetRulesStatus();
    f.audit.watchedFiles = rules.files.size();
    f.audit.rulesInPlace = rules.in_place;
  }
  if (auto v = validating()) {
    if (auto list = v->ValidationRules()) f.rulesCount = list->size();
    struct stat st{};
    if (::stat(v->RulesPath().c_str(), &st) == 0) f.rulesDateUnix = st.st_mtime;
  }
  return StatusJson(f, *options_.evaluation.counters);
}

void WorkerProcessAnalysis::WriteStatus() {
  std::lock_guard lock(statusMu_);
  const ModuleCounters& c = *options_.evaluation.counters;
  actionsWritten_ = ActionsCounted(c);
  const auto doc = StatusDocument();
  const std::string path = options_.statusFile.empty() ? StatusFilePath(options_.varDir) : options_.statusFile;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (auto s = ReplaceFileAtomically(path, doc.dump(2) + "\n", 0600); !s) {
    LOG(INFO) << "Error: while writing the status file: " << s.error();
  }
  if (!options_.prometheusTextFile.empty()) {
    if (auto s = ReplaceFileAtomically(options_.prometheusTextFile, PrometheusText(doc), 0644); !s) {
      LOG(INFO) << "Error: while writing the Prometheus text file: " << s.error();
    }
  }
}

void WorkerProcessAnalysis::SweepAuditCache(AuditDAfUnix& monitor) {
  auto socket = monitor.GetSocket();
  if (!socket) return;
  // Records of events that never complete (cut off by lost data) go once
  // they are older than 20 seconds.
  AuditDMessageHandler& handler = socket->GetMessageHandler();
  std::lock_guard lock(handler.Mu);
  handler.PurgeOlderThan(AuditDMessageHandler::kOpenEventSeconds);
}

void WorkerProcessAnalysis::AuditPathTick() {
  if (!state_->IsEnabled || !getIsEnabledAuditD()) return;
  if (auto monitor = auditMonitor()) monitor->LoadProcessPaths();
}

ProcessDataMap WorkerProcessAnalysis::setupPidData(const std::vector<ProcessInfo>& processInfos,
                                                   const ProcessDataMap* pidDataFromAuditD) {
  ProcessDataMap out = pidDataFromAuditD ? *pidDataFromAuditD : ProcessDataMap{};
  for (const auto& info : processInfos) {
    // The code as the interpreter got it, from its exact arguments: the
    // title, cut at blanks, cannot tell where it ends.
    const ProcessEvidence* ev = info.Evidence.get();
    if (ev == nullptr || ev->invocation.runs != Invocation::Runs::InlineCode) continue;
    auto& row = out[info.Pid];
    row["pid"] = std::to_string(info.Pid);
    row["path"] = "";
    row["runningcode"] = ev->invocation.code;
  }
  return out;
}

void WorkerProcessAnalysis::AnalyzingProcessesPs() {
  std::shared_ptr<ProcessAnalyzerPs> ps;
  {
    std::lock_guard lock(mu_);
    ps = analyzerPs_;
  }
  if (!ps) return;
  // Completed audit events go straight to the pipeline; what the audit path
  // has just analysed is not analysed again here.
  const std::vector<std::string> excludePids = auditAnalysed_.Pids();
  auto lines = ps->GetProcessLines();
  if (!lines) {
    LOG(INFO) << "Error: analyzing processes: " << lines.error();
    return;
  }
  std::vector<ProcessInfo> infos = ps->Analyzing(*lines, excludePids);
  ProcessDataMap pidData = setupPidData(infos, nullptr);
  options_.evaluation.counters->lastScanListed = infos.size();
  options_.evaluation.counters->lastScanAnalysed = RunPipeline(infos, pidData);
}

size_t WorkerProcessAnalysis::RunPipeline(const std::vector<ProcessInfo>& infos, const ProcessDataMap& pidData) {
  std::shared_ptr<GroupProcesses> grouping;
  std::shared_ptr<ProcessInfoEnricher> enricher;
  std::shared_ptr<ResultEvaluation> evaluation;
  {
    std::lock_guard lock(mu_);
    grouping = grouping_;
    enricher = enricher_;
    evaluation = evaluation_;
  }
  if (!grouping || !enricher) return 0;
  GroupedMap groups = grouping->GroupProcessInfo(infos);
  enricher->EnrichProcessInfo(groups, pidData);
  if (!evaluation) return 0;
  evaluation->EvaluateResult(groups);
  size_t evaluated = 0;
  for (const auto& [user, scripts] : groups) {
    for (const auto& [script, group] : scripts) evaluated += group ? group->ProcessInfos.size() : 0;
  }
  return evaluated;
}

Status WorkerProcessAnalysis::AnalyzeAuditEvent(const std::vector<std::string>& pids, const ProcessDataMap& pidData) {
  std::shared_ptr<ProcessAnalyzerAuditD> auditd;
  {
    std::lock_guard lock(mu_);
    auditd = analyzerAuditD_;
  }
  if (!auditd) return Fail("ProcessAnalyzerAuditD is not set up");
  // Most executions a busy host reports have ended by now: those cost no
  // process listing.
  const std::vector<std::string> running = auditAnalysed_.Add(pids);
  if (running.empty()) return Ok();
  auto lines = auditd->GetProcessLines(running);
  if (!lines) return std::unexpected(lines.error());
  RunPipeline(auditd->Analyzing(*lines, pidData), pidData);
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
  MonitorAuditD();
  return Ok();
}

Status WorkerProcessAnalysis::OnDisable() {
  LOG(INFO) << "Process Analysis module disabled.";
  // The flag first: a scan tick that found the module still enabled while the
  // monitor stops would open a fresh connection on it.
  state_->IsEnabled = false;
  if (auto monitor = auditMonitor()) (void)monitor->Stop();
  return Ok();
}

Status WorkerProcessAnalysis::OnStop() {
  LOG(INFO) << "Process Analysis module stopped.";
  std::shared_ptr<AuditDAfUnix> monitor;
  {
    std::lock_guard lock(mu_);
    monitor = std::move(audit_);
  }
  if (monitor) (void)monitor->Stop();
  state_->IsEnabled = false;
  return Ok();
}

Status WorkerProcessAnalysis::OnReload() {
  (void)container_.RemoveDependency("ProcessAnalyzerAuditD");
  (void)container_.RemoveDependency("ProcessAnalyzerPs");
  auto v = validating();
  const auto users = getExcludedUsers();
  const auto commands = getExcludedCommands();
  if (v) {
    v->SetExcludedUsers(users);
    v->SetExcludedCommands(commands);
  }
  std::shared_ptr<RealHost> host;
  {
    std::lock_guard lock(mu_);
    host = realHost_;
  }
  if (host) host->SetInterpreterPaths(InterpreterPaths(getProcessNames()));
  LogNumbered("Reloaded excluded users", users);
  LogNumbered("Reloaded excluded commands", commands);
  std::shared_ptr<ProcessAnalyzerAuditD> auditd;
  auto ps = std::make_shared<ProcessAnalyzerPs>(v);
  {
    std::lock_guard lock(mu_);
    auditd = analyzerAuditD_;
    analyzerPs_ = ps;
  }
  if (auditd) {
    if (auto s = container_.RegisterDependency("ProcessAnalyzerAuditD", auditd); !s) {
      LOG(INFO) << "Error: while registering ProcessAnalyzerAuditD: " << s.error();
    }
  }
  if (auto s = container_.RegisterDependency("ProcessAnalyzerPs", ps); !s) {
    LOG(INFO) << "Error: while registering ProcessAnalyzerPs: " << s.error();
  }
  MonitorAuditD();
  return Ok();
}

// --- module commands ---

Status WorkerProcessAnalysis::ModuleTurnOnOffCommand(const ValueList& args) {
  if (!framework_) return Fail("module runner not attached");
  ValueList a = args;
  if (a.size() >= 2) {
    if (const auto* text = a[1].As<std::string>()) {
      int64_t v = 0;
      if (ParseInt64(*text, &v)) a[1] = v;
    } else if (const auto* d = a[1].As<double>()) {
      a[1] = DropFraction(*d);
    }
  }
  return vx::TurnOnOffCommand(*framework_, a);
}

Status WorkerProcessAnalysis::TurnOnOffCommand(const ValueList& args) {
  if (!framework_) return Fail("module runner not attached");
  int64_t state = 0;
  if (!args.empty()) {
    if (const auto* text = args[0].As<std::string>()) {
      if (!ParseInt64(*text, &state)) state = 0;
    } else if (const auto* i = args[0].As<int64_t>()) {
      state = *i;
    } else if (const auto* d = args[0].As<double>()) {
      state = DropFraction(*d);
    }
  }
  return vx::TurnOnOffCommand(*framework_, {kModuleName, state, "Dashboard"});
}

Status WorkerProcessAnalysis::GetAndLoadCloudConfigCommand(const ValueList&) {
  DownloadConfigNow();
  if (framework_) {
    if (getModuleStatus() || getModuleEnabled()) {
      (void)framework_->EnableModule(kModuleName);
    } else {
      (void)framework_->DisableModule(kModuleName);
    }
  }
  (void)OnReload();
  return Ok();
}

Status WorkerProcessAnalysis::RunModuleOptionCommand(const ValueList& args) {
  if (!args.empty()) {
    if (const auto* option = args[0].As<std::string>(); option && *option == "reload") {
      LOG(INFO) << "Reloading config";
      return GetAndLoadCloudConfigCommand(args);
    }
  }
  return Ok();
}

namespace {

// Keys sorted (nlohmann's object), two-blank indentation; invalid UTF-8 in a
// user-controlled value makes dump throw.
Status LogJsonReport(const char* title, const nlohmann::json& j) {
  std::string text;
  try {
    text = j.dump(2);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Error marshaling config to JSON: " << e.what();
    return Fail("{}", e.what());
  }
  // The heading's and the JSON's line breaks are layout (JSON escapes its values').
  LOG(INFO) << logging::Layout{title};
  LOG(INFO) << logging::Layout{text};
  return Ok();
}

}  // namespace

Status WorkerProcessAnalysis::GetModuleConfigCommand(const ValueList&) {
  nlohmann::json j = nlohmann::json::object();
  j["excluded_commands"] = getExcludedCommands();
  j["excluded_users"] = getExcludedUsers();
  j["is_enabled_auditd"] = getIsEnabledAuditD();
  j["module_enabled"] = state_->GetConfig().GetInt("core.module_enabled");
  j["process_names"] = getProcessNames();
  j["python_process_enabled"] = getPythonProcessEnabled();
  return LogJsonReport("\n=== Process Analysis Configuration ===", j);
}

namespace {

void Flatten(const nlohmann::json& node, const std::string& prefix, nlohmann::json& out) {
  if (node.is_object() && !node.empty()) {
    for (const auto& [k, v] : node.items()) Flatten(v, prefix.empty() ? k : prefix + "." + k, out);
    return;
  }
  if (!prefix.empty()) out[prefix] = node;
}

}  // namespace

nlohmann::json WorkerProcessAnalysis::AuditStreamStatus() const {
  auto monitor = auditMonitor();
  if (!monitor) return nullptr;
  nlohmann::json a = nlohmann::json::object();
  auto socket = monitor->GetSocket();
  const AuditDSocket::Stats st = socket ? socket->GetStats() : AuditDSocket::Stats{};
  a["connected"] = st.connected;
  a["since"] = st.since == std::chrono::system_clock::time_point{}
                   ? nlohmann::json(nullptr)
                   : nlohmann::json(FormatDateTime(std::chrono::system_clock::to_time_t(st.since)));
  a["reconnects"] = st.reconnects;
  a["events_analysed"] = socket ? socket->GetMessageHandler().EventsAnalysed() : 0;
  a["reads_dropped"] = st.reads_dropped;
  a["bytes_dropped"] = st.bytes_dropped;
  a["open_events_dropped"] = socket ? socket->GetMessageHandler().OpenEventsDropped() : 0;
  const auto rules = monitor->GetRulesStatus();
  a["rules_in_place"] = rules.in_place;
  a["watched_files"] = rules.files;
  a["watched_files_cap_reached"] = rules.cap_reached;
  return a;
}

Status WorkerProcessAnalysis::StatusCommand(const ValueList&) {
  nlohmann::json raw = nlohmann::json::object();
  Flatten(state_->GetConfig().Snapshot(), "", raw);
  nlohmann::json j = nlohmann::json::object();
  j["raw_config"] = raw;
  nlohmann::json rules = nullptr;
  size_t count = 0;
  if (auto v = validating()) {
    auto list = v->ValidationRules();
    if (list && !list->empty()) {
      rules = nlohmann::json::array();
      for (const auto& r : *list) {
        rules.push_back({{"action", r.Action},
                         {"description", r.Description},
                         {"name", r.Name},
                         {"path_capture_group", r.PathCaptureGroup},
                         {"regex", r.Regex},
                         {"type", r.Type},
                         {"validate_path_exists", r.ValidatePathExists}});
      }
      count = list->size();
    }
  }
  j["validation_rules"] = rules;
  j["validation_rules_count"] = count;
  j["audit_stream"] = AuditStreamStatus();
  j["mode"] = options_.evaluation.reportOnly ? "report-only" : "enforcing";
  j["status"] = StatusDocument();
  return LogJsonReport("\n=== Process Analysis Status ===", j);
}

}  // namespace vx::processanalysis
