#include "pkg/manager/service_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "pkg/common/files.h"
#include "pkg/util/strings.h"

namespace vx {
namespace {

// The manager whose heartbeat loop runs on this thread, if any.
thread_local const ServiceManager* tls_heartbeat_owner = nullptr;

// One process ID per line; lines that do not read as a decimal integer are skipped.
std::vector<int> ParsePids(std::string_view text) {
  std::vector<int> pids;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line = TrimSpace(text.substr(pos, nl - pos));
    int pid = 0;
    if (!line.empty()) {
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
      if (ec == std::errc() && end == line.data() + line.size()) pids.push_back(pid);
    }
    pos = nl + 1;
  }
  return pids;
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

// ---- SupervisionContext, WaitGroup ----

void SupervisionContext::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_.store(true);
  }
  cv_.notify_all();
}

bool SupervisionContext::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return cancelled_.load(); });
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  bool zero = false;
  {
    std::lock_guard lock(mu_);
    zero = --count_ <= 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

// ---- ServiceManager ----

ServiceManager::ServiceManager(ServiceSettings settings, HealthProbe checkHealth, CommandRunner& runner,
                               Container& container, SupervisionOptions options)
    : BinaryPath(std::move(settings.BinaryPath)),
      PackageName(std::move(settings.PackageName)),
      ProcessName(std::move(settings.ProcessName)),
      LatestReleasePackage(std::move(settings.LatestReleasePackage)),
      PidFilePath(std::move(settings.PidFilePath)),
      RestartOnExit(settings.RestartOnExit),
      MaxFailures(settings.MaxFailures),
      LogPath(std::move(settings.LogPath)),
      CheckHealthFunc(std::move(checkHealth)),
      runner_(runner),
      packages_(runner, container, options.packages),
      options_(std::move(options)) {}

ServiceManager::~ServiceManager() { EndSupervision(); }

void ServiceManager::EndSupervision() {
  StopHeartBeat();
  std::thread t;
  {
    std::lock_guard lock(hb_mu_);
    t = std::move(hbThread_);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

std::shared_ptr<ServiceManager> NewServiceManager(const std::string& binaryPath, const std::string& packageName,
                                                  const std::string& processName,
                                                  const std::string& latestReleasePackage, bool restartOnExit,
                                                  const std::string& pidFilePath, int maxFailures,
                                                  const std::string& logPath, ServiceManager::HealthProbe checkHealth,
                                                  CommandRunner& runner, Container& container) {
  ServiceSettings s;
  s.BinaryPath = binaryPath;
  s.PackageName = packageName;
  s.ProcessName = processName;
  s.LatestReleasePackage = latestReleasePackage;
  s.RestartOnExit = restartOnExit;
  s.PidFilePath = pidFilePath;
  s.MaxFailures = maxFailures;
  s.LogPath = logPath;
  return std::make_shared<ServiceManager>(std::move(s), std::move(checkHealth), runner, container);
}

// ---- processes ----

Result<std::vector<int>> ServiceManager::getPidsByProcessName(const std::string& processName, bool /*strict*/) {
  ExecOptions o;
  o.timeout = std::chrono::seconds(30);
  auto r = runner_.Run({"pgrep", "-f", processName}, o);
  if (!r.ok()) return Fail("❌ Error executing command: {}", *r.error);
  auto pids = ParsePids(TrimSpace(r.out));
  if (pids.empty()) return Fail("❌ No process found for: {}", processName);
  return pids;
}

Result<std::vector<int>> ServiceManager::loadPidsFromPidFile() {
  auto content = GetContent(PidFilePath);
  if (!content) return Fail("⚠️  PID File not found: {}", PidFilePath);
  return ParsePids(*content);
}

Result<std::vector<int>> ServiceManager::GetRoguePids() {
  auto running = getPidsByProcessName(ProcessName, false);
  if (!running) return Fail(running.error());
  auto listed = loadPidsFromPidFile();
  if (!listed) return running;
  const std::set<int> known(listed->begin(), listed->end());
  std::vector<int> rogue;
  for (int pid : *running) {
    if (!known.contains(pid)) rogue.push_back(pid);
  }
  return rogue;
}

bool ServiceManager::IsRunning() {
  auto pids = getPidsByProcessName(ProcessName, false);
  return pids && !pids->empty();
}

bool ServiceManager::processRunningByPid(int pid) {
  ExecOptions o;
  o.timeout = std::chrono::seconds(30);
  auto r = runner_.Run({"ps", "--no-headers", "-p", std::to_string(pid)}, o);
  return r.ok() && !TrimSpace(r.out).empty();
}

Status ServiceManager::terminateProcess(int pid) {
  if (::kill(pid, SIGTERM) != 0) return Fail("{}", ErrnoText(errno));
  return Ok();
}

Status ServiceManager::killProcess(int pid) {
  if (::kill(pid, SIGKILL) != 0) return Fail("{}", ErrnoText(errno));
  return Ok();
}

bool ServiceManager::isExecutableFileAtPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// ---- log excerpt ----

std::vector<std::string> ServiceManager::getLastNLogLines(int n) {
  if (!PathExists(LogPath)) return {};
  ExecOptions o;
  o.timeout = std::chrono::seconds(30);
  auto r = runner_.Run({"tail", "-n", std::to_string(n), LogPath}, o);
  if (!r.ok()) return {};
  const std::string text = TrimSpace(r.out);
  if (text.empty()) return {};
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

void ServiceManager::logLastNLogLines(int n) {
  const auto lines = getLastNLogLines(n);
  if (lines.empty()) {
    LOG(INFO) << "No log lines found for " << ProcessName;
    return;
  }
  LOG(INFO) << fmt::format("Last {} log lines for {}:", n, ProcessName);
  for (const auto& line : lines) LOG(INFO) << line;
}

// ---- package ----

bool ServiceManager::IsPackageInstalled() {
  // Both are evaluated: the version check logs its own findings.
  const bool executable = isExecutableFileAtPath(BinaryPath);
  const bool version = packages_.checkIfVersionMatch(ProcessName, LatestReleasePackage);
  return executable && version;
}

Status ServiceManager::InstallPackage() {
  if (packages_.IsPackageInstalled(ProcessName, ProcessName)) return Ok();
  LOG(INFO) << ProcessName << " package not installed, installing...";
  if (auto s = packages_.InstallPackage(ProcessName, ProcessName); !s) {
    LOG(INFO) << fmt::format("Error: Error installing {} package: {}", ProcessName, s.error());
    return s;
  }
  LOG(INFO) << ProcessName << " package installed";
  return Ok();
}

std::string ServiceManager::GetAvailableVersion(const std::string& packageName, const std::string& minVersion) {
  return packages_.GetAvailableVersion(packageName, minVersion);
}

bool ServiceManager::checkIfVersionMatch(const std::string& packageName, const std::string& expectedVersion) {
  return packages_.checkIfVersionMatch(packageName, expectedVersion);
}

std::string ServiceManager::CleanVersion(std::string_view version) { return vx::CleanVersion(version); }
bool ServiceManager::validateVersion(std::string_view version) { return vx::validateVersion(version); }
std::string ServiceManager::clearingVersion(std::string_view version) { return vx::clearingVersion(version); }
std::string ServiceManager::compareVersions(std::string_view first, std::string_view second) {
  return vx::compareVersions(first, second);
}

// ---- start, stop, reset ----

bool ServiceManager::RunService() { return true; }

bool ServiceManager::StartService() {
  std::lock_guard lock(mu);
  LOG(INFO) << "🚀 Starting " << ProcessName;
  if (!IsPackageInstalled()) {
    if (!InstallPackage()) return false;
  }
  if (IsRunning()) return true;
  if (!RunService()) return false;
  LOG(INFO) << "✅ " << ProcessName << " started successfully.";
  return true;
}

void ServiceManager::StopService() {
  StopHeartBeat();
  // A loop cannot wait for its own end.
  if (!OnHeartBeatThread()) wg_.Wait();
  stopServiceProcesses();
}

void ServiceManager::stopServiceProcesses() {
  auto pids = getPidsByProcessName(ProcessName, false);
  LOG(INFO) << "🛑 Stopping " << ProcessName << "...";
  if (!pids) {
    LOG(INFO) << "⚠️ Error retrieving rogue PIDs: " << pids.error();
    return;
  }
  bool attempted = false;
  for (int pid : *pids) {
    if (!processRunningByPid(pid)) {
      LOG(INFO) << fmt::format("⚠️  Process PID: {} is not running.", pid);
      continue;
    }
    if (auto s = terminateProcess(pid); !s) {
      LOG(INFO) << fmt::format("❌ Could not terminate rogue process PID: {}: {}", pid, s.error());
    }
    attempted = true;
  }
  if (!attempted) return;
  Pause(options_.stopGrace);
  for (int pid : *pids) {
    if (!processRunningByPid(pid)) continue;
    LOG(INFO) << fmt::format("⚠️  Rogue process PID: {} is still running. Trying to kill it with SIGKILL...", pid);
    (void)killProcess(pid);
  }
  if (PathExists(PidFilePath)) {
    if (auto s = RemoveFile(PidFilePath); !s) LOG(INFO) << "⚠️  Error while removing PID file: " << s.error();
  }
  LOG(INFO) << "✅ " << ProcessName << " stopped successfully.";
}

void ServiceManager::Reset() {
  LOG(INFO) << "🔄 Resetting " << ProcessName << "...";
  if (IsRunning()) (void)StartService();
}

// ---- health check ----

void ServiceManager::CheckHealth() {
  auto rogue = GetRoguePids();
  if (!rogue) {
    LOG(ERROR) << "⚠️ Error retrieving rogue PIDs: " << rogue.error();
  } else if (!rogue->empty()) {
    LOG(WARNING) << fmt::format("🚨 There are [{}] rogue {} processes, restarting service...", rogue->size(),
                                ProcessName);
    FailureCount.store(0);
    stopServiceProcesses();
    if (StartService()) EventBus.Publish("recovered");
    return;
  }

  if (FailureCount.load() >= MaxFailures && RestartOnExit) {
    LOG(WARNING) << fmt::format("Too many ({}) {} failures. Resetting service.", FailureCount.load(), ProcessName);
    FailureCount.store(0);
    Reset();
  }

  bool healthy = false;
  if (auto pids = getPidsByProcessName(ProcessName, false); pids && !pids->empty()) {
    healthy = !CheckHealthFunc || CheckHealthFunc();
  }
  if (healthy) {
    FailureCount.store(0);
    return;
  }
  if (FailureCount.fetch_add(1) + 1 <= MaxFailures) {
    LOG(WARNING) << ProcessName << " is not running.";
    logLastNLogLines(5);
  }
  if (RestartOnExit) {
    LOG(WARNING) << "Trying to restart " << ProcessName << "...";
    if (StartService()) EventBus.Publish("recovered");
  }
}

// ---- heartbeat ----

bool ServiceManager::OnHeartBeatThread() const { return tls_heartbeat_owner == this; }

void ServiceManager::Pause(std::chrono::milliseconds d) {
  if (OnHeartBeatThread()) {
    (void)ctx_.SleepFor(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void ServiceManager::HeartBeat() {
  wg_.Add();
  struct Leave {
    ServiceManager* self;
    const ServiceManager* previous;
    ~Leave() {
      tls_heartbeat_owner = previous;
      self->wg_.Done();
    }
  } leave{this, tls_heartbeat_owner};
  tls_heartbeat_owner = this;

  std::unique_ptr<Ticker> ticker = options_.tickers(options_.heartbeatInterval);
  {
    std::lock_guard lock(hb_mu_);
    // StopHeartBeat stops the tickers it finds; one added after the
    // cancellation would never be stopped, so the loop does not start then.
    if (!ctx_.Cancelled()) tickers_.insert(ticker.get());
  }
  while (!ctx_.Cancelled() && ticker->Wait()) {
    if (ctx_.Cancelled()) break;
    CheckHealth();
  }
  {
    std::lock_guard lock(hb_mu_);
    tickers_.erase(ticker.get());
  }
  ticker->Stop();
  LOG(INFO) << "HeartBeat stopping...";
}

void ServiceManager::StartHeartBeat() {
  std::lock_guard lock(hb_mu_);
  if (hbThread_.joinable() || ctx_.Cancelled()) return;
  // Counted before the thread exists, so a waiter right after this call
  // cannot miss the loop.
  wg_.Add();
  hbThread_ = std::thread([this] {
    HeartBeat();
    wg_.Done();
  });
}

void ServiceManager::StopHeartBeat() {
  ctx_.Cancel();
  std::lock_guard lock(hb_mu_);
  for (Ticker* t : tickers_) t->Stop();
}

}  // namespace vx
