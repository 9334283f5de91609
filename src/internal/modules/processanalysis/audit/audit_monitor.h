#pragma once
// The audit monitor: what the audit subsystem must hold (AuditControl) beside
// the stream it delivers (AuditFeed), started, kept and stopped together.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/modules/processanalysis/audit/audit_control.h"
#include "internal/modules/processanalysis/audit/audit_feed.h"
#include "internal/modules/processanalysis/scan/process_table.h"
#include "pkg/common/package_manager.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

class AuditDAfUnix {
 public:
  struct Options {
    AuditControl::Options control;
    AuditDSocket::Options socket;
    // Carries the pipeline (AuditAnalyzeFn) into every socket this monitor creates.
    AuditDMessageHandler::Options handler;
    // Running processes, whose executables (their /proc/PID/exe) may be
    // interpreters to watch; empty: only the configured and found ones are.
    std::shared_ptr<const ProcessTable> processes;
    // After the stream connects again (the audit daemon restarted and may have
    // reloaded its own rule set), the rules are checked at every scan for this long.
    std::chrono::seconds rules_recheck{30};
    SteadyClock now = RealSteadyClock();
  };
  using RulesStatus = AuditControl::RulesStatus;

  // `runner` and `packages` outlive the monitor.
  AuditDAfUnix(CommandRunner& runner, PackageManager& packages, std::vector<std::string> processPaths,
               const std::string& confFile, bool isPythonProcessEnabled, Options options);
  AuditDAfUnix(const AuditDAfUnix&) = delete;
  AuditDAfUnix& operator=(const AuditDAfUnix&) = delete;
  // Joins the thread of StartAsync and closes the socket; rules stay.
  ~AuditDAfUnix();

  // Install, then connect the socket on its reader thread (not activated).
  void Start();
  // Start on a thread owned by the monitor (joined on destruction).
  void StartAsync();
  // Deactivates and closes the socket, removes rules and plugin, drops the socket.
  [[nodiscard]] Status Stop();
  // Activates the socket; without one, a new one is made whose reader
  // connects on its own thread (and connects again whenever the stream ends).
  void Enable() { feed_.Enable(); }
  void Disable() { feed_.Disable(); }
  [[nodiscard]] bool GetStatus() const { return feed_.GetStatus(); }
  // May be empty.
  [[nodiscard]] std::shared_ptr<AuditDSocket> GetSocket() const { return feed_.GetSocket(); }

  // Searches the interpreters and adds the rules that are missing.
  void LoadProcessPaths() { control_.LoadProcessPaths(); }
  // Within the recheck time after each new connection of the socket, adds
  // the rules of the watched files that are missing; otherwise nothing.
  void KeepRulesAfterReconnect();
  [[nodiscard]] RulesStatus GetRulesStatus() const { return control_.GetRulesStatus(); }

  [[nodiscard]] AuditControl& control() { return control_; }
  [[nodiscard]] AuditFeed& feed() { return feed_; }

 private:
  const std::chrono::seconds rulesRecheck_;
  const SteadyClock now_;
  AuditControl control_;
  AuditFeed feed_;

 public:
  // The control's switch: also watch Python interpreters.
  std::atomic<bool>& IsPythonProcessEnabled;

 private:
  Mutex recheckMu_;
  uint64_t seenConnections_ GUARDED_BY(recheckMu_) = 0;
  std::chrono::steady_clock::time_point recheckUntil_ GUARDED_BY(recheckMu_){};

  Mutex startMu_;
  std::thread starter_ GUARDED_BY(startMu_);
};

}  // namespace vx::processanalysis
