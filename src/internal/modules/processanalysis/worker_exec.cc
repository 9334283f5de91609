// The module's exec sources: which one runs, what it is told about the
// interpreters, and the analysis of the starts it reports.

#include <algorithm>

#include <glog/logging.h>

#include "internal/modules/processanalysis/exec/audit_source.h"
#include "internal/modules/processanalysis/exec/exec_row.h"
#include "internal/modules/processanalysis/worker.h"

namespace vx::processanalysis {

std::shared_ptr<const InterpreterSet> WorkerProcessAnalysis::Interpreters(const ModuleSettings& settings) {
  std::vector<ExecutableId> running;
  {
    MutexLock lock(runningMu_);
    running = runningInterpreters_;
  }
  // The scan's interpreter files (the dynamic loaders among them, which run
  // interpreters too); a family's only while it is watched, as for the audit
  // rules: system tools start python all the time.
  std::vector<std::string> paths = InterpreterPaths(settings.processNames);
  std::erase_if(paths, [&settings](const std::string& p) {
    const InterpreterFamily* family = FamilyOf(InterpreterOfName(p));
    return family != nullptr && !IsWatched(*family, settings.pythonEnabled);
  });
  return BuildInterpreterSet(paths, settings.pythonEnabled, running);
}

void WorkerProcessAnalysis::ApplyExecSources(const ModuleSettings& settings) {
  if (!state_->IsEnabled) {
    // A monitor left stopped when the module went off goes now if audit was
    // switched off meanwhile, as it always did.
    MonitorAuditD(settings);
    return;
  }
  auto setting = ParseExecSourceSetting(settings.execSource);
  if (!setting) {
    LOG(WARNING) << "Error: unknown exec_source \"" << settings.execSource
                 << "\" (auto, ebpf, connector, audit or scan); auto is used";
    setting = ExecSourceSetting::Auto;
  }
  auto interpreters = Interpreters(settings);
  const auto chosen = exec_->Chosen();
  if (!chosen || chosen->first != *setting || chosen->second != settings.auditEnabled) {
    exec_->Start(*setting, settings.auditEnabled, std::move(interpreters));
    return;
  }
  exec_->SetInterpreters(std::move(interpreters));
  // A reload renews the audit monitor, as it always did.
  if (auditChosen_) MonitorAuditD(settings);
}

void WorkerProcessAnalysis::ExecSourceTick() {
  if (!state_->IsEnabled || !exec_->Started()) return;
  exec_->Tick();
  if (++interpreterRefresh_ >= kInterpreterRefreshTicks) {
    interpreterRefresh_ = 0;
    exec_->SetInterpreters(Interpreters(Settings()));
  }
  // Starts were lost, or no source runs since one failed: the process table
  // tells what runs now.
  if (scanWanted_.exchange(false) || exec_->Degraded()) RunScan(false);
}

Status WorkerProcessAnalysis::AuditIsOurs() {
  // A locked audit configuration (auditctl -e 2) takes no rules until reboot.
  auto r = runner_.Run({options_.audit.control.auditctl, "-s"}, CombinedOutput());
  if (r.ok() && r.out.find("enabled 2") != std::string::npos) {
    return Fail("the audit configuration is locked (enabled 2)");
  }
  return Ok();
}

std::unique_ptr<ExecSource> WorkerProcessAnalysis::NewAuditSource() {
  AuditExecSource::Hooks h;
  h.available = [this] { return AuditIsOurs(); };
  h.start = [this] {
    auditChosen_ = true;
    MonitorAuditD(Settings());
  };
  h.stop = [this] {
    auditChosen_ = false;
    // Going away without OnStop: the rules stay, as they always did.
    if (destroying_) return;
    if (auto monitor = auditMonitor()) (void)monitor->Stop();
  };
  h.counters = [this] {
    ExecSourceCounters c;
    if (auto monitor = auditMonitor()) {
      if (auto socket = monitor->GetSocket()) {
        c.seen = socket->GetMessageHandler().EventsAnalysed();
        c.lost = socket->GetStats().reads_dropped + socket->GetMessageHandler().OpenEventsDropped();
      }
    }
    return c;
  };
  return std::make_unique<AuditExecSource>(std::move(h));
}

void WorkerProcessAnalysis::AnalyzeExecEvents(std::vector<ExecEvent>& events) {
  // Starts still queued when the module went off.
  if (!state_->IsEnabled) return;
  auto p = pipeline();
  if (!p || !p->validating || !p->auditd) return;
  Host& host = p->validating->GetHost();
  const ProcessTable& table = host.Table();
  std::vector<ProcessSnapshot> listing;
  ProcessDataMap rows;
  uint64_t gone = 0;
  for (const ExecEvent& e : events) {
    auto snap = table.SnapshotPid(e.id.pid, PsForm::Audit);
    // Ended already, or the PID went to another process since.
    if (!snap || snap->id.startTicks != e.id.startTicks) {
      ++gone;
      continue;
    }
    // Once per start, whichever source reported it.
    if (!auditAnalysed_.AddStart(snap->id, ExecStartKey(e))) continue;
    // The interpreter the process is, and where its own arguments begin (after
    // the dynamic loader's, when the loader started it).
    const InterpreterMatch match = host.Identify(*snap);
    const std::vector<std::string>& args = StartArguments(e, snap->argv);
    std::optional<ProcessDataRow> row;
    if (match.interpreter != Interpreter::None && match.argvStart < args.size()) {
      row = ExecRow(e, match.interpreter,
                    std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(match.argvStart), args.end()));
    }
    if (row) {
      rows[e.id.pid] = std::move(*row);
    } else {
      rows.erase(e.id.pid);
    }
    // A later start of the same process replaces the earlier one.
    std::erase_if(listing, [&](const ProcessSnapshot& s) { return s.id.pid == snap->id.pid; });
    listing.push_back(std::move(*snap));
  }
  if (gone > 0) exec_->CountGone(gone);
  if (listing.empty()) return;
  std::sort(listing.begin(), listing.end(),
            [](const ProcessSnapshot& a, const ProcessSnapshot& b) { return a.id.pid < b.id.pid; });
  std::vector<ProcessIdentity> starting;
  p->Run(p->auditd->Analyzing(listing, rows), &starting);
  // Undecided (php had not opened its script by the deadline, as on a loaded
  // host): the next scan takes them rather than leaving them out.
  for (const ProcessIdentity& id : starting) auditAnalysed_.HandBack(id);
  // Something was done: the status shows it at once.
  if (ActionsCounted(*options_.evaluation.counters) != actionsWritten_) WriteStatus();
}

}  // namespace vx::processanalysis
