#pragma once
// Last stage of the analysis pipeline. For each group it gathers what is known
// (the file as enrichment found it, the scan result cache's verdict, whether
// running code starts a program), records the group in the cache, decides with
// the pure rules of decide/decision.h, and then responds (respond/responder.h):
// leaves it alone, kills it, has a signature made from its file, or writes its
// running code to a file and watches that file for three hours.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/modules/processanalysis/decide/decision.h"
#include "internal/modules/processanalysis/incidents/communication_handler.h"
#include "internal/modules/processanalysis/respond/responder.h"
#include "internal/modules/processanalysis/respond/running_code_watch.h"
#include "internal/modules/processanalysis/respond/scan_result_store.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "internal/modules/processanalysis/status/counters.h"
#include "internal/wiring/paths.h"
#include "pkg/task/task.h"
#include "pkg/task/ticker.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

struct EvaluationOptions {
  std::string runningCodesDir = kDefaultRunningCodesDir;
  std::string procRoot = kDefaultProcRoot;
  TickerFactory tickers = RealTickers();
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // Report-only: decide as usual, but only log and count what would be done
  // (ResponseMode::reportOnly); running code is not written out to be watched.
  bool reportOnly = false;
  std::shared_ptr<ModuleCounters> counters = std::make_shared<ModuleCounters>();
  WatchLimits watch;
  // Contents never signed (the host's package files and system programs).
  SystemFilesOptions systemFiles;
  // Where the signature tool runs, off the detecting thread; null: on it.
  // The evaluation stops it when it goes.
  std::shared_ptr<SignatureQueue> signing;
  // The files the response asks about and acts on; null: the real ones.
  const HostFiles* files = nullptr;
};

class ResultEvaluation {
 public:
  static constexpr int kCheckRunningCodesInterval = 10;
  static constexpr int kCleanRunningCodesInterval = 600;
  static constexpr int kStartedProgramTouchDelay = 5;

  // Prefer NewResultEvaluation, which also starts the background loops.
  ResultEvaluation(ScanResultStore& store, CommunicationHandler& handler, std::string runningCodesDir,
                   EvaluationOptions options);
  // Stops the background loops and waits for them.
  ~ResultEvaluation();
  ResultEvaluation(const ResultEvaluation&) = delete;
  ResultEvaluation& operator=(const ResultEvaluation&) = delete;

  // Gathers, records, decides and responds for every group of the map; never
  // fails (each failure is logged).
  void EvaluateResult(const GroupedMap& groups);

  // The paths running code names as a program it starts, in the order they
  // are tried (the whole match, then the captured path); empty when the code
  // starts none.
  [[nodiscard]] static std::vector<std::string> CheckRegexContent(const std::string& content);

  // One round of each background loop.
  void CheckRunningCodes() { watch_.Check(); }
  void CleanRunningCodesDir() { watch_.Clean(); }

  [[nodiscard]] const std::string& RunningCodesDir() const { return runningCodesDir_; }
  // The groups under observation, in order, as their incidents would show them.
  [[nodiscard]] std::vector<GroupProcessInfo> ObservedGroups() const { return watch_.ObservedGroups(); }
  // How many codes are under observation, and their files' bytes.
  [[nodiscard]] std::pair<size_t, uint64_t> WatchedSize() const { return watch_.WatchedSize(); }

  // Groups left alone until the next scan because the cache gave no answer.
  [[nodiscard]] uint64_t waited() const { return waited_.load(); }

  // Starts the two loops; called once by NewResultEvaluation.
  void StartBackgroundLoops();

 private:
  struct Item;
  void Respond(Item& item, const Decision& decision);
  void RespondStartedProgram(const std::shared_ptr<GroupProcessInfo>& group, const StartedProgram& program,
                             bool programUsers);
  void SignThenKill(GroupProcessInfo& group, const StartedProgram& program, bool programUsers);
  void KillForProgram(GroupProcessInfo& group, const StartedProgram& program, bool programUsers);
  [[nodiscard]] bool ValidatingSeen(const ProcessInfo& first);
  void TouchLater(std::shared_ptr<UniqueFd> fd, std::string name);

  ScanResultStore& store_;
  const std::string runningCodesDir_;
  const EvaluationOptions options_;
  const HostFiles& files_;
  Responder responder_;
  std::atomic<uint64_t> waited_{0};

  RunningCodeWatch watch_;

  mutable Mutex mu_;
  // Validating processes evaluated once, by PID and start time; only grows.
  std::set<std::pair<int64_t, uint64_t>> sentValidatingPids_ GUARDED_BY(mu_);

  Mutex tasksMu_;
  std::shared_ptr<Task> checkTask_ GUARDED_BY(tasksMu_);
  std::shared_ptr<Task> cleanTask_ GUARDED_BY(tasksMu_);
  std::vector<std::shared_ptr<Task>> delayedTouches_ GUARDED_BY(tasksMu_);
  bool stopping_ GUARDED_BY(tasksMu_) = false;
};

// Empties and prepares the running-codes directory (GetRunningCodesDir), then
// creates the evaluator and starts its background loops.
[[nodiscard]] std::shared_ptr<ResultEvaluation> NewResultEvaluation(ScanResultStore& store,
                                                                    CommunicationHandler& handler,
                                                                    EvaluationOptions options = {});

}  // namespace vx::processanalysis
