/*
 * Watches one local service: a heartbeat tick runs a health check that looks for processes missing
 * from the pid file, probes the service and restarts it when needed. Starts and resets go to the
 * service's own lifecycle if one was handed in, otherwise to the generic steps. Cancelling ctx_
 * ends supervision for good, while uncancelled_ serves calls made from outside the loop. hb_mu_
 * guards the tickers and thread IDs through which a stop reaches running loops, and failures_
 * carries the count of failed checks from one tick to the next.
 */
#include "pkg/supervision/service_manager.h"

#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "pkg/common/files.h"
#include "pkg/util/json_file.h"
#include "pkg/util/strings.h"
#include "pkg/util/threads.h"

namespace vx {
namespace {

// One process ID per line; lines that do not read as a decimal integer are skipped.
std::vector<int> ParsePids(std::string_view text) {
  // A last line without a newline counts too: nl then becomes text.size() and pos moves one past
  // it, which ends the loop. Text that ends in a newline yields one more, empty line, which is
  // skipped.
  std::vector<int> pids;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line = TrimSpace(text.substr(pos, nl - pos));
    int pid = 0;
    if (!line.empty()) {
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
      // The whole line must be consumed, so "12ab" is dropped although from_chars reads 12 from
      // it. A number too large for int comes back with an error code and is dropped as well.
      if (ec == std::errc() && end == line.data() + line.size()) pids.push_back(pid);
    }
    pos = nl + 1;
  }
  return pids;
}

}  // namespace

ServiceManager::ServiceManager(ServiceSpec spec, ServiceDriver& driver, ServiceHost& host, ServiceLifecycle* own)
    : spec_(std::move(spec)), driver_(driver), host_(host), own_(own) {}

ServiceManager::~ServiceManager() {
  StopHeartBeat();
  // The handle is moved out so that hb_mu_ is free while the thread ends: the loop takes that lock
  // once more to remove its ticker and thread ID.
  std::thread t;
  {
    MutexLock lock(hb_mu_);
    t = std::move(hbThread_);
  }
  JoinOrDetach(t);
}

// ---- processes ----

Result<std::vector<int>> ServiceManager::loadPidsFromPidFile() const {
  auto content = GetContent(spec_.PidFilePath);
  if (!content) return Fail("⚠️  PID File not found: {}", spec_.PidFilePath);
  return ParsePids(*content);
}

// With processes 10 and 11 running and 10 listed in the pid file, the result is 11. A failed
// process lookup is passed on as an error; listed processes that no longer run do not matter.
Result<std::vector<int>> ServiceManager::GetRoguePids() {
  auto running = host_.FindProcesses(spec_);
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

// A failed process lookup gives false, the same as an empty list.
bool ServiceManager::IsRunning() {
  auto pids = host_.FindProcesses(spec_);
  return pids && !pids->empty();
}

void ServiceManager::logLastNLogLines(int n) {
  const auto lines = driver_.LastLogLines(spec_, n);
  if (lines.empty()) {
    LOG(INFO) << "No log lines found for " << spec_.ProcessName;
    return;
  }
  LOG(INFO) << fmt::format("Last {} log lines for {}:", n, spec_.ProcessName);
  for (const auto& line : lines) LOG(INFO) << line;
}

// ---- start, stop, reset ----

bool ServiceManager::RunService() {
  if (auto s = driver_.RunStart(spec_); !s) {
    LOG(ERROR) << fmt::format("❌ Failed to run {}: {}", spec_.ProcessName, s.error());
    return false;
  }
  return true;
}

bool ServiceManager::StartService() { return StartService(uncancelled_); }

bool ServiceManager::StartService(CancelContext& cancel) {
  return own_ != nullptr ? own_->Start(cancel) : GenericStart();
}

bool ServiceManager::GenericStart() {
  // Held across install and start, so a second caller waits and then finds the service running
  // instead of launching it twice.
  MutexLock lock(start_mu_);
  LOG(INFO) << "🚀 Starting " << spec_.ProcessName;
  if (!IsPackageInstalled()) {
    if (!InstallPackage()) return false;
  }
  if (IsRunning()) return true;
  if (!RunService()) return false;
  LOG(INFO) << "✅ " << spec_.ProcessName << " started successfully.";
  return true;
}

void ServiceManager::StopService() {
  // Supervision ends first; a loop still at work could otherwise restart the service while its
  // processes are being stopped.
  StopHeartBeat();
  // A loop cannot wait for its own end.
  if (!onHeartBeatThread()) wg_.Wait();
  StopProcesses(uncancelled_);
}

bool ServiceManager::StopProcesses(CancelContext& cancel) {
  auto pids = host_.FindProcesses(spec_);
  LOG(INFO) << "🛑 Stopping " << spec_.ProcessName << "...";
  if (!pids) {
    LOG(INFO) << "⚠️ Error retrieving rogue PIDs: " << pids.error();
    return !IsRunning();
  }
  // Keeps the pins through the grace period, so the later check and the SIGKILL go through the
  // same pin as the SIGTERM.
  std::vector<PinnedServiceProcess> signalled;
  for (int pid : *pids) {
    auto p = host_.Pin(spec_, pid);
    if (!p) {
      LOG(INFO) << fmt::format("⚠️  Process PID: {} is not running.", pid);
      continue;
    }
    if (auto s = ServiceHost::Terminate(*p); !s) {
      LOG(INFO) << fmt::format("❌ Could not terminate rogue process PID: {}: {}", pid, s.error());
    }
    // A process that could not be signalled is kept too, and gets SIGKILL if it still runs after
    // the grace period.
    signalled.push_back(std::move(*p));
  }
  if (signalled.empty()) return !IsRunning();
  (void)ServiceHost::Pause(spec_.stopGrace, cancel);
  // Points into signalled, which must not grow from here on.
  std::vector<const PinnedServiceProcess*> killed;
  for (const auto& p : signalled) {
    if (!ServiceHost::Running(p)) continue;
    LOG(INFO) << fmt::format("⚠️  Rogue process PID: {} is still running. Trying to kill it with SIGKILL...", p.pid);
    (void)ServiceHost::Kill(p);
    killed.push_back(&p);
  }
  ServiceHost::WaitGone(killed);
  if (FileExists(spec_.PidFilePath)) {
    if (auto s = RemoveFile(spec_.PidFilePath); !s) LOG(INFO) << "⚠️  Error while removing PID file: " << s.error();
  }
  LOG(INFO) << "✅ " << spec_.ProcessName << " stopped successfully.";
  return !IsRunning();
}

void ServiceManager::Reset() { Reset(uncancelled_); }

void ServiceManager::Reset(CancelContext& cancel) {
  if (own_ != nullptr) {
    own_->Reset(cancel);
  } else {
    GenericReset(cancel);
  }
}

void ServiceManager::GenericReset(CancelContext& cancel) {
  LOG(INFO) << "🔄 Resetting " << spec_.ProcessName << "...";
  if (IsRunning()) (void)StartService(cancel);
}

// ---- health check ----

void ServiceManager::CheckHealth() { checkHealth(uncancelled_); }

void ServiceManager::checkHealth(CancelContext& cancel) {
  const std::string& name = spec_.ProcessName;
  auto rogue = GetRoguePids();
  if (!rogue) {
    LOG(ERROR) << "⚠️ Error retrieving rogue PIDs: " << rogue.error();
  } else if (!rogue->empty()) {
    LOG(WARNING) << fmt::format("🚨 There are [{}] rogue {} processes, restarting service...", rogue->size(), name);
    failures_.store(0);
    // Not StopService(), which would cancel supervision and end the loop this check runs in.
    StopProcesses(cancel);
    if (StartService(cancel)) events_.Publish("recovered");
    return;
  }

  // With MaxFailures 3 and RestartOnExit set, three failed checks in a row each try a restart; the
  // fourth finds the count at 3, sets it to zero and resets the service before probing it again.
  if (failures_.load() >= spec_.MaxFailures && spec_.RestartOnExit) {
    LOG(WARNING) << fmt::format("Too many ({}) {} failures. Resetting service.", failures_.load(), name);
    failures_.store(0);
    Reset(cancel);
  }

  if (IsRunning() && ProbeHealth()) {
    failures_.store(0);
    return;
  }
  // Goes quiet once the count has passed MaxFailures. With RestartOnExit off nothing but a healthy
  // check or a rogue restart sets the count back, and the same log lines would be repeated at each
  // tick.
  if (failures_.fetch_add(1) + 1 <= spec_.MaxFailures) {
    LOG(WARNING) << name << " is not running.";
    logLastNLogLines(5);
  }
  if (spec_.RestartOnExit) {
    LOG(WARNING) << "Trying to restart " << name << "...";
    if (StartService(cancel)) events_.Publish("recovered");
  }
}

// ---- heartbeat ----

bool ServiceManager::onHeartBeatThread() const {
  MutexLock lock(hb_mu_);
  return hbThreads_.contains(std::this_thread::get_id());
}

void ServiceManager::HeartBeat() {
  // The loop counts itself because HeartBeat() may be called directly. One started by
  // StartHeartBeat() is counted twice and released twice.
  wg_.Add();
  std::unique_ptr<Ticker> ticker = host_.NewTicker(spec_.heartbeatInterval);
  {
    MutexLock lock(hb_mu_);
    hbThreads_.insert(std::this_thread::get_id());
    // StopHeartBeat stops the tickers it finds; one added after the
    // cancellation would never be stopped, so the loop does not start then.
    if (!ctx_.Cancelled()) tickers_.insert(ticker.get());
  }
  while (!ctx_.Cancelled() && ticker->Wait()) {
    // A stop may arrive together with a tick, and no check should begin after it.
    if (ctx_.Cancelled()) break;
    checkHealth(ctx_);
  }
  {
    MutexLock lock(hb_mu_);
    // Leaves the set before the ticker is destroyed, so StopHeartBeat() cannot reach a dead one.
    tickers_.erase(ticker.get());
    // Erasing through the iterator removes one entry; erasing by value would remove all entries of
    // this thread.
    hbThreads_.erase(hbThreads_.find(std::this_thread::get_id()));
  }
  ticker->Stop();
  LOG(INFO) << "HeartBeat stopping...";
  wg_.Done();
}

void ServiceManager::StartHeartBeat() {
  MutexLock lock(hb_mu_);
  // A cancelled context cannot be renewed, so supervision that has ended is not started again.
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
  // Cancelled before the lock is taken: a loop that registers its ticker later sees the
  // cancellation, and one that registered earlier is found in the set below. This does not wait
  // for the loops to end.
  ctx_.Cancel();
  MutexLock lock(hb_mu_);
  for (Ticker* t : tickers_) t->Stop();
}

}  // namespace vx
