#pragma once
// Supervision of one local service of the suite: package check and install,
// start and stop, its processes found and told from stray ones by the pid
// file, and a health check every few seconds that restarts a failing service
// and resets it after repeated failures.
//
// A process is the service's only when its command line names the service,
// its executable is the service's own program (the binary, or for a script
// the interpreter of its "#!" line running that script) and it runs as root
// or as the service's user. Anything else, whatever it calls itself, is
// never counted and never signalled; a signal goes through a descriptor of
// the process that was checked, so a reused process ID is never hit.
//
// Supervision ends only when asked to (StopHeartBeat, or an explicit
// StopService). The restarts that supervision makes itself stop the service's
// processes but leave supervision running, so a service stays watched after
// any number of restarts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/common/files.h"
#include "pkg/common/package_manager.h"
#include "pkg/di/container.h"
#include "pkg/manager/event_bus.h"
#include "pkg/task/ticker.h"
#include "pkg/util/cancel.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx {

// Counts running loops so that a caller can wait until all have ended.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // False when `timeout` passed first.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

struct ServiceSettings {
  std::string BinaryPath;
  std::string PackageName;
  std::string ProcessName;
  std::string LatestReleasePackage;
  bool RestartOnExit = false;
  std::string PidFilePath;
  int MaxFailures = 0;
  std::string LogPath;
};

struct SupervisionOptions {
  TickerFactory tickers = RealTickers();
  std::chrono::seconds heartbeatInterval{5};
  // Between SIGTERM and SIGKILL when stopping the service.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(5)};
  // Limit of one start command of the service.
  std::chrono::milliseconds startTimeout{std::chrono::seconds(60)};
  PackageManager::Options packages;
  // Where the process table is read.
  std::string procRoot = "/proc";
  // The user the service runs as when it is not root (root's processes always count).
  std::optional<uid_t> serviceUid;
};

class ServiceManager {
 public:
  using HealthProbe = std::function<bool()>;

  ServiceManager(ServiceSettings settings, HealthProbe checkHealth, CommandRunner& runner = DefaultRunner(),
                 Container& container = GlobalContainer(), SupervisionOptions options = {});
  // Ends supervision and joins a heartbeat thread started by StartHeartBeat.
  virtual ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Settings, fixed at construction.
  const std::string BinaryPath;
  const std::string PackageName;  // kept; the operations use ProcessName as the package name
  const std::string ProcessName;  // in the service's command lines, package name and the name in messages
  const std::string LatestReleasePackage;
  const std::string PidFilePath;
  const bool RestartOnExit;
  // Consecutive failed health checks; written by the health check only.
  std::atomic<int> FailureCount{0};
  const int MaxFailures;
  const std::string LogPath;
  // Publishes "recovered" after a restart made by the health check.
  ::vx::EventBus EventBus;
  const HealthProbe CheckHealthFunc;

  // One health check: rogue processes, reset after too many failures, restart
  // of a missing or unhealthy service.
  void CheckHealth();
  // True when the service runs (started now or already running).
  [[nodiscard]] virtual bool StartService();
  // The service's own start command; the base does nothing.
  [[nodiscard]] virtual bool RunService();
  // Ends supervision (waiting for the heartbeat loop unless called from it),
  // then stops the service's processes.
  void StopService();
  virtual void Reset();

  [[nodiscard]] bool IsRunning();
  // The binary is an executable file and the package has the wanted version.
  [[nodiscard]] bool IsPackageInstalled();
  // Installs the package when the package tool does not know it at all.
  [[nodiscard]] Status InstallPackage();
  // Matching processes not listed in the pid file (all of them without a pid file).
  [[nodiscard]] Result<std::vector<int>> GetRoguePids();

  // Package version operations; they read none of the settings.
  [[nodiscard]] std::string GetAvailableVersion(const std::string& packageName, const std::string& minVersion);
  [[nodiscard]] bool checkIfVersionMatch(const std::string& packageName, const std::string& expectedVersion);
  [[nodiscard]] static std::string CleanVersion(std::string_view version);
  [[nodiscard]] static bool validateVersion(std::string_view version);
  [[nodiscard]] static std::string clearingVersion(std::string_view version);
  [[nodiscard]] static std::string compareVersions(std::string_view first, std::string_view second);

  // The supervision loop on the calling thread: a health check per interval
  // until supervision is cancelled.
  void HeartBeat();
  // Runs HeartBeat on a thread owned by this manager; counted in the wait
  // handle before this returns.
  void StartHeartBeat();
  void StopHeartBeat();
  // Counts the running heartbeat loops. Never wait on it from a loop's own thread.
  [[nodiscard]] WaitGroup& GetWg() { return wg_; }

 protected:
  // The service's processes (see above), in ascending order.
  [[nodiscard]] Result<std::vector<int>> getPidsByProcessName(const std::string& processName, bool strict);
  [[nodiscard]] Result<std::vector<int>> loadPidsFromPidFile();
  void logLastNLogLines(int n);
  [[nodiscard]] std::vector<std::string> getLastNLogLines(int n);
  [[nodiscard]] static bool isExecutableFileAtPath(const std::string& path);

  // One process of the service held by a descriptor: signals reach exactly
  // the process that was checked, or none when it has ended.
  struct PinnedProcess {
    int pid = 0;
    UniqueFd fd;
  };
  // The descriptor of `pid` once it is checked again to be the service's;
  // nothing when it has ended or is not the service's.
  [[nodiscard]] std::optional<PinnedProcess> pinServiceProcess(int pid);
  [[nodiscard]] static bool processRunning(const PinnedProcess& p);
  [[nodiscard]] static Status terminateProcess(const PinnedProcess& p);
  [[nodiscard]] static Status killProcess(const PinnedProcess& p);

  // Stops the service's processes and leaves supervision as it is: used by
  // the restarts that supervision makes itself. True when none is left.
  bool stopServiceProcesses();
  // A pause that ends early when supervision is cancelled while the current
  // thread is this manager's heartbeat, so the daemon's shutdown is not held up.
  void Pause(std::chrono::milliseconds d);
  [[nodiscard]] bool OnHeartBeatThread() const;
  [[nodiscard]] bool SupervisionCancelled() const { return ctx_.Cancelled(); }
  // Cancels supervision and joins the owned heartbeat thread. Concrete
  // services call it first in their destructors, so the loop never calls into
  // a half-destroyed object.
  void EndSupervision();

  [[nodiscard]] CommandRunner& runner() { return runner_; }
  [[nodiscard]] const SupervisionOptions& supervisionOptions() const { return options_; }

  // Held for the whole of the generic StartService.
  std::mutex mu;

 private:
  // Whether `pid` is one of the service's processes; `processName` must be in its command line.
  [[nodiscard]] bool isServiceProcess(int pid, const std::string& processName) const;

  CommandRunner& runner_;
  PackageManager packages_;
  const SupervisionOptions options_;

  CancelContext ctx_;
  WaitGroup wg_;
  std::mutex hb_mu_;
  std::set<Ticker*> tickers_;  // guarded by hb_mu_; tickers of the running loops
  std::thread hbThread_;       // guarded by hb_mu_
};

[[nodiscard]] std::shared_ptr<ServiceManager> NewServiceManager(
    const std::string& binaryPath, const std::string& packageName, const std::string& processName,
    const std::string& latestReleasePackage, bool restartOnExit, const std::string& pidFilePath, int maxFailures,
    const std::string& logPath, ServiceManager::HealthProbe checkHealth, CommandRunner& runner = DefaultRunner(),
    Container& container = GlobalContainer());

}  // namespace vx
