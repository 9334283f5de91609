/*
 * Starts and stops the audit monitor through hooks, skipping unset ones; an error from the
 * availability hook ends Start before anything runs.
 */
#include "internal/modules/processanalysis/exec/audit_source.h"

namespace vx::processanalysis {

Status AuditExecSource::Start(ExecSink, std::shared_ptr<const InterpreterSet>) {
  if (hooks_.available) {
    if (auto s = hooks_.available(); !s) return s;
  }
  if (hooks_.start) hooks_.start();
  running_ = true;
  return Ok();
}

void AuditExecSource::Stop() {
  // The destructor calls Stop too, so a repeat must do nothing.
  if (!running_) return;
  running_ = false;
  if (hooks_.stop) hooks_.stop();
}

ExecSourceCounters AuditExecSource::Counters() const {
  return hooks_.counters ? hooks_.counters() : ExecSourceCounters{};
}

}  // namespace vx::processanalysis
