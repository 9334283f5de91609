#pragma once
// The choice of exec source and its upkeep. At start the sources the setting
// allows are tried in order (eBPF, then the process connector, then the
// audit subsystem when it is switched on) and the first that runs is used.
// A source that fails while running is replaced by the next one; until one
// runs again the process table is scanned every second. Better sources than
// the one running are tried again from time to time. Every start a source
// reports goes through one bounded queue to the analysis thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/exec/exec_queue.h"
#include "internal/modules/processanalysis/exec/exec_source.h"
#include "pkg/util/clock.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

// The module setting "core.exec_source".
enum class ExecSourceSetting { Auto, Ebpf, Connector, Audit, Scan };
// "auto" (also a missing or empty value), "ebpf", "connector", "audit",
// "scan"; nullopt for anything else.
[[nodiscard]] std::optional<ExecSourceSetting> ParseExecSourceSetting(std::string_view text);
[[nodiscard]] std::string_view ExecSourceSettingName(ExecSourceSetting setting);

// The sources a setting tries, in order; audit only when it is switched on.
[[nodiscard]] std::vector<ExecSourceKind> ExecSourceCandidates(ExecSourceSetting setting, bool auditSwitchedOn);

class ExecSources {
 public:
  struct Options {
    // Makes the eBPF and connector sources; may be empty (none).
    ExecSourceFactory make;
    // Makes the audit source (the worker's monitor); may be empty.
    std::function<std::unique_ptr<ExecSource>()> makeAudit;
    // Better sources are tried again after this long, doubling up to the maximum.
    std::chrono::seconds reprobeFirst{60};
    std::chrono::seconds reprobeMax{900};
    ExecQueue::Options queue;
    SteadyClock now = RealSteadyClock();
    SystemClock wallNow = RealSystemClock();
  };
  using AnalyzeFn = ExecQueue::AnalyzeFn;

  // `analyze` runs on the queue's thread; `scanSoon` (any thread) asks for a
  // scan of the process table because starts were lost.
  ExecSources(Options options, AnalyzeFn analyze, std::function<void()> scanSoon);
  ExecSources(const ExecSources&) = delete;
  ExecSources& operator=(const ExecSources&) = delete;
  ~ExecSources();

  // Stops what runs and starts the best source `setting` allows.
  void Start(ExecSourceSetting setting, bool auditSwitchedOn, std::shared_ptr<const InterpreterSet> interpreters);
  // Stops the source that runs (the module is switched off).
  void Stop();
  // Stops the source and the analysis thread for good.
  void Close();
  // Once a second: replaces a failed source, tries better ones when due.
  void Tick();
  void SetInterpreters(std::shared_ptr<const InterpreterSet> interpreters);
  // The analysis found `n` reported processes ended (or their PID reused)
  // before it could read them.
  void CountGone(uint64_t n) { analysisGone_ += n; }

  // The source that runs (None: the scan alone).
  [[nodiscard]] ExecSourceKind Running() const;
  // A source failed while running and none runs since: scan every second.
  [[nodiscard]] bool Degraded() const;
  // True after Start until Stop.
  [[nodiscard]] bool Started() const;
  // The setting and the audit switch Start was last given.
  [[nodiscard]] std::optional<std::pair<ExecSourceSetting, bool>> Chosen() const;

  struct Report {
    ExecSourceSetting setting = ExecSourceSetting::Auto;
    ExecSourceKind running = ExecSourceKind::None;
    std::chrono::system_clock::time_point since{};  // when it started; epoch when none runs
    uint64_t seen = 0;                              // starts reported by every source so far
    uint64_t lost = 0;                              // starts the sources lost
    uint64_t gone = 0;                              // starts whose process had ended before it could be read
    uint64_t dropped = 0;                           // starts the queue dropped
    uint64_t fallbacks = 0;  // times a source other than the first choice was started for lack of it
    uint64_t failures = 0;   // sources that failed while running
    bool degraded = false;
    std::string lastProblem;  // why the last source was refused or failed
  };
  [[nodiscard]] Report Status() const;

  // The source that runs, for tests and benchmarks; null when none.
  [[nodiscard]] ExecSource* Current() const;

 private:
  [[nodiscard]] std::unique_ptr<ExecSource> Make(ExecSourceKind kind) const;
  // Tries candidates_[from, to) in order; true when one started.
  bool StartFrom(size_t from, size_t to) REQUIRES(mu_);
  void StopCurrent() REQUIRES(mu_);
  void Problem(ExecSourceKind kind, const std::string& why, const char* then) REQUIRES(mu_);
  [[nodiscard]] ExecSink Sink();

  const Options options_;
  const std::function<void()> scanSoon_;
  std::atomic<uint64_t> analysisGone_{0};
  ExecQueue queue_;

  mutable Mutex mu_;
  std::optional<std::pair<ExecSourceSetting, bool>> chosen_ GUARDED_BY(mu_);
  std::vector<ExecSourceKind> candidates_ GUARDED_BY(mu_);
  std::shared_ptr<const InterpreterSet> interpreters_ GUARDED_BY(mu_);
  std::unique_ptr<ExecSource> current_ GUARDED_BY(mu_);
  size_t currentIndex_ GUARDED_BY(mu_) = 0;
  std::chrono::system_clock::time_point since_ GUARDED_BY(mu_){};
  bool degraded_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point nextProbe_ GUARDED_BY(mu_){};
  std::chrono::seconds probeWait_ GUARDED_BY(mu_){0};
  ExecSourceCounters past_ GUARDED_BY(mu_);  // of the sources stopped
  uint64_t fallbacks_ GUARDED_BY(mu_) = 0;
  uint64_t failures_ GUARDED_BY(mu_) = 0;
  std::string lastProblem_ GUARDED_BY(mu_);
  std::map<ExecSourceKind, std::string> told_ GUARDED_BY(mu_);  // the reason last logged per kind
};

}  // namespace vx::processanalysis
