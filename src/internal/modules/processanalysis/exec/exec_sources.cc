/*
 * Keeps one exec source in use and moves to another when it fails. Start fixes the candidate list,
 * best first; StartFrom walks a range of it, and Tick calls StartFrom again after a failure or
 * when a probe is due. Starts from the source in use go through Sink into queue_, while losses in
 * the source or the queue ask for a scan through scanSoon_. mu_ guards the choice and the source;
 * the sink callbacks do not take it, so a reader thread can report while mu_ is held.
 */
#include "internal/modules/processanalysis/exec/exec_sources.h"

#include <utility>

#include <glog/logging.h>

namespace vx::processanalysis {

std::optional<ExecSourceSetting> ParseExecSourceSetting(std::string_view text) {
  if (text.empty() || text == "auto") return ExecSourceSetting::Auto;
  if (text == "ebpf") return ExecSourceSetting::Ebpf;
  if (text == "connector") return ExecSourceSetting::Connector;
  if (text == "audit") return ExecSourceSetting::Audit;
  if (text == "scan") return ExecSourceSetting::Scan;
  return std::nullopt;
}

std::string_view ExecSourceSettingName(ExecSourceSetting s) {
  switch (s) {
    case ExecSourceSetting::Ebpf: return "ebpf";
    case ExecSourceSetting::Connector: return "connector";
    case ExecSourceSetting::Audit: return "audit";
    case ExecSourceSetting::Scan: return "scan";
    case ExecSourceSetting::Auto: break;
  }
  return "auto";
}

std::vector<ExecSourceKind> ExecSourceCandidates(ExecSourceSetting setting, bool auditSwitchedOn) {
  switch (setting) {
    case ExecSourceSetting::Auto:
      if (auditSwitchedOn) return {ExecSourceKind::Ebpf, ExecSourceKind::Connector, ExecSourceKind::Audit};
      return {ExecSourceKind::Ebpf, ExecSourceKind::Connector};
    // A source named outright has no fallback: if it cannot start, only the scan is left.
    case ExecSourceSetting::Ebpf: return {ExecSourceKind::Ebpf};
    case ExecSourceSetting::Connector: return {ExecSourceKind::Connector};
    case ExecSourceSetting::Audit:
      if (auditSwitchedOn) return {ExecSourceKind::Audit};
      return {};
    case ExecSourceSetting::Scan: return {};
  }
  return {};
}

// scanSoon_ is declared before queue_, so it is already set when the queue can first call back.
ExecSources::ExecSources(Options options, AnalyzeFn analyze, std::function<void()> scanSoon)
    : options_(std::move(options)),
      scanSoon_(std::move(scanSoon)),
      queue_(options_.queue, std::move(analyze), [this](uint64_t) {
        if (scanSoon_) scanSoon_();
      }) {}

ExecSources::~ExecSources() { Close(); }

void ExecSources::Close() {
  // The source goes first because its sink pushes into queue_. Once the queue is closed it
  // discards what is pushed.
  Stop();
  queue_.Close();
}

ExecSink ExecSources::Sink() {
  ExecSink sink;
  sink.event = [this](ExecEvent&& e) { queue_.Push(std::move(e)); };
  // The number is not added up here; Status takes it from the source's own counters.
  sink.lost = [this](uint64_t) {
    if (scanSoon_) scanSoon_();
  };
  return sink;
}

std::unique_ptr<ExecSource> ExecSources::Make(ExecSourceKind kind) const {
  if (kind == ExecSourceKind::Audit) return options_.makeAudit ? options_.makeAudit() : nullptr;
  return options_.make ? options_.make(kind) : nullptr;
}

void ExecSources::Problem(ExecSourceKind kind, const std::string& why, const char* then) {
  lastProblem_ = fmt::format("{}: {}", ExecSourceName(kind), why);
  // Once per reason: the same refusal at every new try is not news.
  auto& told = told_[kind];
  if (told == why) return;
  told = why;
  LOG(WARNING) << "Exec source " << ExecSourceName(kind) << " is not available: " << why << "; " << then;
}

// A candidate that fails leaves current_, currentIndex_ and degraded_ as they were, so probing a
// better source does not disturb the one running.
bool ExecSources::StartFrom(size_t from, size_t to) {
  for (size_t i = from; i < to && i < candidates_.size(); ++i) {
    const ExecSourceKind kind = candidates_[i];
    const char* then = i + 1 < candidates_.size() ? "trying the next source" : "the process table scan goes on alone";
    auto source = Make(kind);
    if (!source) {
      Problem(kind, "not part of this build", then);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    // Once this succeeds, the new source and the old one both report until the old one is stopped
    // below, so one start can be queued twice.
    if (auto s = source->Start(Sink(), interpreters_); !s) {
      Problem(kind, s.error().message(), then);
      continue;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The one running before goes only now: no start falls between the two.
    StopCurrent();
    current_ = std::move(source);
    currentIndex_ = i;
    since_ = options_.wallNow();
    degraded_ = false;
    // Forgets the last refusal, so the same reason is logged again if it comes back after this
    // run.
    told_.erase(kind);
    // Counts each start of a source that is not the first choice: with eBPF, connector and audit
    // as candidates, moving from audit (2) up to connector (1) counts too.
    if (i > 0) ++fallbacks_;
    LOG(INFO) << "Exec source: " << ExecSourceName(kind) << " (started in " << took.count() << " ms"
              << (i > 0 ? ", in place of " + std::string(ExecSourceName(candidates_[0])) : std::string()) << ")";
    return true;
  }
  return false;
}

void ExecSources::StopCurrent() {
  if (!current_) return;
  current_->Stop();
  // Read after Stop, to include what was counted while stopping, and before the source is
  // destroyed. Adding to past_ keeps the totals from falling back when sources change.
  const ExecSourceCounters c = current_->Counters();
  past_.seen += c.seen;
  past_.lost += c.lost;
  past_.gone += c.gone;
  current_.reset();
  since_ = {};
}

void ExecSources::Start(ExecSourceSetting setting, bool auditSwitchedOn,
                        std::shared_ptr<const InterpreterSet> interpreters) {
  MutexLock lock(mu_);
  // Stopped before the list is replaced, because currentIndex_ is a position in the old list.
  StopCurrent();
  chosen_ = {setting, auditSwitchedOn};
  candidates_ = ExecSourceCandidates(setting, auditSwitchedOn);
  interpreters_ = std::move(interpreters);
  degraded_ = false;
  probeWait_ = options_.reprobeFirst;
  nextProbe_ = options_.now() + probeWait_;
  if (candidates_.empty()) {
    LOG(INFO) << "Exec source: none (exec_source " << ExecSourceSettingName(setting)
              << (setting == ExecSourceSetting::Audit ? ", but is_enabled_auditd is not 1" : "")
              << "); the process table scan goes on alone";
    return;
  }
  if (!StartFrom(0, candidates_.size())) {
    LOG(WARNING) << "Exec source: none could start; the process table scan goes on alone, and the sources are tried "
                    "again every "
                 << probeWait_.count() << " s";
  }
}

void ExecSources::Stop() {
  MutexLock lock(mu_);
  StopCurrent();
  // Without a choice Tick returns at once, so nothing is probed until the next Start. The totals
  // in past_ stay.
  chosen_.reset();
  candidates_.clear();
  degraded_ = false;
}

void ExecSources::Tick() {
  MutexLock lock(mu_);
  if (!chosen_) return;
  if (current_) {
    if (auto failure = current_->Failure()) {
      const ExecSourceKind kind = current_->Kind();
      ++failures_;
      lastProblem_ = fmt::format("{}: {}", ExecSourceName(kind), *failure);
      LOG(WARNING) << "Error: exec source " << ExecSourceName(kind) << " failed: " << *failure
                   << "; the process table is scanned every second until a source runs again";
      // Only the candidates after the failed one are tried now; it and the better ones wait for
      // the next probe.
      const size_t next = currentIndex_ + 1;
      StopCurrent();
      // Set before StartFrom, which clears it on success, so it stays true only when no later
      // candidate started.
      degraded_ = true;
      // Runs with mu_ held, so the callback must not wait for anything that needs mu_.
      if (scanSoon_) scanSoon_();
      (void)StartFrom(next, candidates_.size());
      probeWait_ = options_.reprobeFirst;
      nextProbe_ = options_.now() + probeWait_;
      return;
    }
  }
  // The end of the range to probe: with the source at index 1 running, only index 0 is tried; with
  // none running, the whole list is. 0 means the best one runs already or the list is empty.
  const size_t better = current_ ? currentIndex_ : candidates_.size();
  if (better == 0 || options_.now() < nextProbe_) return;
  if (StartFrom(0, better)) {
    probeWait_ = options_.reprobeFirst;
  } else {
    // With the default limits, the waits after repeated failures are 60, 120, 240, 480 and then
    // 900 seconds, as 960 is capped.
    probeWait_ = std::min(probeWait_ * 2, options_.reprobeMax);
  }
  nextProbe_ = options_.now() + probeWait_;
}

void ExecSources::SetInterpreters(std::shared_ptr<const InterpreterSet> interpreters) {
  MutexLock lock(mu_);
  // Compares contents, not pointers, so a rebuilt but equal set does not bother the source.
  if (interpreters_ && interpreters && *interpreters_ == *interpreters) return;
  // Kept even when no source runs, since StartFrom hands it to the next one.
  interpreters_ = std::move(interpreters);
  if (current_) current_->SetInterpreters(interpreters_);
}

ExecSourceKind ExecSources::Running() const {
  MutexLock lock(mu_);
  return current_ ? current_->Kind() : ExecSourceKind::None;
}

bool ExecSources::Degraded() const {
  MutexLock lock(mu_);
  return degraded_;
}

bool ExecSources::Started() const {
  MutexLock lock(mu_);
  return chosen_.has_value();
}

std::optional<std::pair<ExecSourceSetting, bool>> ExecSources::Chosen() const {
  MutexLock lock(mu_);
  return chosen_;
}

// The pointer is valid only until Start, Stop, Close or Tick replaces or stops the source; the
// lock does not protect it after the return.
ExecSource* ExecSources::Current() const {
  MutexLock lock(mu_);
  return current_.get();
}

ExecSources::Report ExecSources::Status() const {
  MutexLock lock(mu_);
  Report r;
  r.setting = chosen_ ? chosen_->first : ExecSourceSetting::Auto;
  r.running = current_ ? current_->Kind() : ExecSourceKind::None;
  r.since = since_;
  // Totals span source changes: 40 starts seen by stopped sources and 5 by the running one give
  // 45.
  ExecSourceCounters c = past_;
  if (current_) {
    const ExecSourceCounters now = current_->Counters();
    c.seen += now.seen;
    c.lost += now.lost;
    c.gone += now.gone;
  }
  r.seen = c.seen;
  r.lost = c.lost;
  // Adds the processes the sources found gone to those the analysis reported through CountGone.
  r.gone = c.gone + analysisGone_.load();
  r.dropped = queue_.Dropped();
  r.fallbacks = fallbacks_;
  r.failures = failures_;
  r.degraded = degraded_;
  r.lastProblem = lastProblem_;
  return r;
}

}  // namespace vx::processanalysis
