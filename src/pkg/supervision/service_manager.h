#pragma once
// Supervision of one local service of the suite: package check and install,
// start and stop, its processes told from stray ones by the pid file, and a
// health check every few seconds that restarts a failing service and resets
// it after repeated failures.
//
// The supervisor is built from the service's spec, a driver that runs the
// outside programs and the host's process table (service_host.h). A service
// that starts or resets its own way hands in a ServiceLifecycle; every other
// step is the same for all services.
//
// Supervision ends only when asked to (StopHeartBeat, or an explicit
// StopService). The restarts that supervision makes itself stop the service's
// processes but leave supervision running, so a service stays watched after
// any number of restarts.

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/supervision/event_bus.h"
#include "pkg/supervision/service_driver.h"
#include "pkg/supervision/service_host.h"
#include "pkg/supervision/service_spec.h"
#include "pkg/supervision/wait_group.h"
#include "pkg/task/ticker.h"
#include "pkg/util/cancel.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx {

// A service's own start and reset, in place of the generic ones. `cancel`
// ends their pauses early: it is supervision's context when the heartbeat
// calls, and one that is never cancelled otherwise.
class ServiceLifecycle {
 public:
  virtual ~ServiceLifecycle() = default;
  // True when the service runs afterwards.
  [[nodiscard]] virtual bool Start(CancelContext& cancel) = 0;
  virtual void Reset(CancelContext& cancel) = 0;
};

class ServiceManager {
 public:
  // `driver`, `host` and `own` (nullptr: the generic start and reset) must
  // outlive the manager.
  ServiceManager(ServiceSpec spec, ServiceDriver& driver, ServiceHost& host, ServiceLifecycle* own = nullptr);
  // Ends supervision and joins a heartbeat thread started by StartHeartBeat.
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  [[nodiscard]] const ServiceSpec& Spec() const { return spec_; }
  // Consecutive failed health checks.
  [[nodiscard]] int FailureCount() const { return failures_.load(); }
  // "recovered" is published after a restart made by the health check.
  EventBus::SubscriptionId Subscribe(const std::string& topic, EventBus::Handler handler) {
    return events_.Subscribe(topic, std::move(handler));
  }

  // One health check: rogue processes, reset after too many failures, restart
  // of a missing or unhealthy service. Its pauses run to their end.
  void CheckHealth();
  // True when the service runs (started now or already running).
  [[nodiscard]] bool StartService();
  [[nodiscard]] bool StartService(CancelContext& cancel);
  // Ends supervision (waiting for the heartbeat loop unless called from it),
  // then stops the service's processes.
  void StopService();
  void Reset();
  void Reset(CancelContext& cancel);

  // The steps a service's own lifecycle is made of.
  // Package check and install, then the start program unless the service
  // runs; one at a time.
  [[nodiscard]] bool GenericStart();
  // Starts the service again when it runs.
  void GenericReset(CancelContext& cancel);
  // The service's start program.
  [[nodiscard]] bool RunService();
  // Stops the service's processes and leaves supervision as it is: the
  // restarts that supervision makes itself. True when none is left.
  bool StopProcesses(CancelContext& cancel);
  // The ServiceSpec's health probe, asked of a running service.
  [[nodiscard]] bool ProbeHealth() const { return !spec_.CheckHealth || spec_.CheckHealth(); }

  [[nodiscard]] bool IsRunning();
  [[nodiscard]] bool IsPackageInstalled() { return driver_.IsPackageInstalled(spec_); }
  [[nodiscard]] Status InstallPackage() { return driver_.InstallPackage(spec_); }
  // Matching processes not listed in the pid file (all of them without a pid file).
  [[nodiscard]] Result<std::vector<int>> GetRoguePids();

  // The supervision loop on the calling thread: a health check per interval
  // until supervision is cancelled.
  void HeartBeat();
  // Runs HeartBeat on a thread owned by this manager; counted in the wait
  // handle before this returns.
  void StartHeartBeat();
  void StopHeartBeat();
  // Counts the running heartbeat loops. Never wait on it from a loop's own thread.
  [[nodiscard]] WaitGroup& GetWg() { return wg_; }

 private:
  void checkHealth(CancelContext& cancel);
  [[nodiscard]] Result<std::vector<int>> loadPidsFromPidFile() const;
  void logLastNLogLines(int n);
  [[nodiscard]] bool onHeartBeatThread() const;

  const ServiceSpec spec_;
  ServiceDriver& driver_;
  ServiceHost& host_;
  ServiceLifecycle* const own_;

  // Held for the whole of the generic start.
  Mutex start_mu_;
  // Written by the health check only.
  std::atomic<int> failures_{0};
  EventBus events_;

  // Cancelled once, when supervision ends.
  CancelContext ctx_;
  // Never cancelled: the pauses of calls made outside the heartbeat.
  CancelContext uncancelled_;
  WaitGroup wg_;
  mutable Mutex hb_mu_;
  std::set<Ticker*> tickers_ GUARDED_BY(hb_mu_);                 // tickers of the running loops
  std::multiset<std::thread::id> hbThreads_ GUARDED_BY(hb_mu_);  // threads inside HeartBeat
  std::thread hbThread_ GUARDED_BY(hb_mu_);
};

}  // namespace vx
