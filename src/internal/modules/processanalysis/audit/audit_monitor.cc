/*
 * Runs the audit rules and the event stream as one unit. Start installs the rules and then
 * connects the feed, even if the install failed; Stop closes the feed before removing the plugin.
 * KeepRulesAfterReconnect is meant to be called repeatedly and acts only for a while after a new
 * connection.
 */
#include "internal/modules/processanalysis/audit/audit_monitor.h"

#include <utility>

#include <glog/logging.h>

namespace vx::processanalysis {

// IsPythonProcessEnabled is a reference into control_, so it must stay declared after it.
AuditDAfUnix::AuditDAfUnix(CommandRunner& runner, PackageManager& packages, std::vector<std::string> processPaths,
                           const std::string& confFile, bool isPythonProcessEnabled, Options options)
    : rulesRecheck_(options.rules_recheck),
      now_(std::move(options.now)),
      control_(runner, packages, std::move(options.processes), std::move(processPaths), confFile,
               isPythonProcessEnabled, std::move(options.control)),
      feed_(std::move(options.socket), std::move(options.handler)),
      IsPythonProcessEnabled(control_.IsPythonProcessEnabled) {}

AuditDAfUnix::~AuditDAfUnix() {
  MutexLock lock(startMu_);
  // The thread uses control_ and feed_ through `this`, so it must end before they are destroyed.
  if (starter_.joinable()) starter_.join();
}

void AuditDAfUnix::Start() {
  if (auto st = control_.Install(); !st) {
    LOG(INFO) << "Auditd install failed (auditd may not be installed or not available): " << st.error()
              << "; will try to connect to socket anyway";
    // A host whose plugin was set up by other means still delivers events
    // for rules that are in place.
    control_.LoadProcessPaths();
  }
  feed_.Connect();
}

void AuditDAfUnix::StartAsync() {
  MutexLock lock(startMu_);
  // A finished thread stays joinable until joined, so later calls do nothing.
  if (starter_.joinable()) return;
  starter_ = std::thread([this] { Start(); });
}

Status AuditDAfUnix::Stop() {
  std::shared_ptr<AuditDSocket> s = feed_.Close();
  if (!s) return Ok();
  if (auto st = control_.RemovePlugin(); !st) return st;
  feed_.Release(s);
  s.reset();  // the socket's threads end here unless someone still holds it
  LOG(INFO) << "Auditd Unix Socket has been closed";
  return Ok();
}

void AuditDAfUnix::KeepRulesAfterReconnect() {
  auto s = feed_.GetSocket();
  if (!s) return;
  const uint64_t connections = s->GetStats().connections;
  const auto now = now_();
  {
    MutexLock lock(recheckMu_);
    // The window starts at the call that notices the new count: with 30 seconds, noticed at 100,
    // calls up to 130 restore rules.
    if (connections != seenConnections_) {
      seenConnections_ = connections;
      recheckUntil_ = now + rulesRecheck_;
    }
    if (connections == 0 || now > recheckUntil_) return;
  }
  // Runs after recheckMu_ is released, so other callers don't wait for the rule work.
  control_.RestoreRules();
}

}  // namespace vx::processanalysis
