#pragma once
// The audit subsystem as an exec source: the audit monitor (packages, the
// dispatcher's plugin, the execve rules and the plugin's socket), made and
// stopped as the source starts and stops. Its events keep their own road
// into the analysis (rows of the audit records, analysed as they complete on
// the stream's processing thread, through the registry of recently analysed
// starts), as they always went; this wraps the monitor's life and figures.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/modules/processanalysis/exec/exec_source.h"

namespace vx::processanalysis {

class AuditExecSource final : public ExecSource {
 public:
  struct Hooks {
    // Whether the audit subsystem may be ours: an error says why not.
    std::function<Status()> available;
    // Makes the monitor and starts it (installation and connection run on
    // the monitor's own thread).
    std::function<void()> start;
    // Stops the monitor: rules removed, plugin off.
    std::function<void()> stop;
    // Completed audit events analysed, and audit data dropped, so far.
    std::function<ExecSourceCounters()> counters;
  };
  explicit AuditExecSource(Hooks hooks) : hooks_(std::move(hooks)) {}
  ~AuditExecSource() override { Stop(); }

  [[nodiscard]] ExecSourceKind Kind() const override { return ExecSourceKind::Audit; }
  [[nodiscard]] Status Start(ExecSink sink, std::shared_ptr<const InterpreterSet> interpreters) override;
  void Stop() override;
  [[nodiscard]] std::optional<std::string> Failure() const override { return std::nullopt; }
  [[nodiscard]] ExecSourceCounters Counters() const override;
  void SetInterpreters(std::shared_ptr<const InterpreterSet>) override {}

 private:
  const Hooks hooks_;
  bool running_ = false;
};

}  // namespace vx::processanalysis
