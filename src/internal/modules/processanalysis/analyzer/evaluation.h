#pragma once
// Last stage of the analysis pipeline: records every group in the scan result
// cache, then leaves it alone, kills it, has a signature made from its file,
// or writes its running code to a file and watches that file for three hours.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/paths.h"
#include "internal/modules/processanalysis/api/communication_handler.h"
#include "internal/modules/processanalysis/cache/database_manager.h"
#include "internal/modules/processanalysis/dto/process_info.h"
#include "internal/modules/processanalysis/lib/rules.h"
#include "pkg/task/task.h"
#include "pkg/task/ticker.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx::processanalysis {

// Verdict codes of the scan result cache.
inline constexpr int64_t kScanResultUnknown = 0;
inline constexpr int64_t kScanResultClean = 1;
inline constexpr int64_t kScanResultMalware = 2;
inline constexpr int64_t kScanResultWhitelisted = 7;

inline constexpr char kFullPathNotFound[] = "Not Found";

// What the evaluation needs from the scan result cache; the worker adapts the
// cache manager to it.
class ScanResultStore {
 public:
  virtual ~ScanResultStore() = default;
  // All groups in one write; a group already known only adds to its count.
  [[nodiscard]] virtual Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) = 0;
  // The verdict of the best-ranked row for user, content hash and size. Any
  // error, a missing row included, means "no row".
  [[nodiscard]] virtual Result<int64_t> GetScanResult(const std::string& userName, const std::string& md5,
                                                      int64_t size) = 0;
};

// The scan result cache manager seen as a ScanResultStore.
class DatabaseScanResultStore final : public ScanResultStore {
 public:
  // `db` outlives the adapter.
  explicit DatabaseScanResultStore(cache::DatabaseManager& db) : db_(db) {}
  [[nodiscard]] Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) override;
  [[nodiscard]] Result<int64_t> GetScanResult(const std::string& userName, const std::string& md5,
                                              int64_t size) override;

 private:
  cache::DatabaseManager& db_;
};

// Start time (clock ticks after boot, field 22 of /proc/PID/stat) of each
// listed process that was verified to still be the listed one when the
// evaluation took it. A process without an entry is never killed.
using ProcessStamps = std::map<int64_t, uint64_t>;

struct EvaluationOptions {
  std::string runningCodesDir = kDefaultRunningCodesDir;
  std::string procRoot = kDefaultProcRoot;
  // The process id is appended as the last word.
  std::vector<std::string> killCommand = {"sudo", "kill", "-9"};
  std::string fuserProgram = "fuser";
  // nullptr: DefaultRunner().
  CommandRunner* runner = nullptr;
  TickerFactory tickers = RealTickers();
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

class ResultEvaluation {
 public:
  static constexpr int kCheckRunningCodesInterval = 10;
  static constexpr int kCleanRunningCodesInterval = 600;
  static constexpr int kStartedProgramTouchDelay = 5;
  static constexpr std::chrono::seconds kObservationLimit{3 * 60 * 60};
  static constexpr std::chrono::seconds kIdleFileLimit{600};

  // Prefer NewResultEvaluation, which also starts the background loops.
  ResultEvaluation(ScanResultStore& store, CommunicationHandler& handler, std::string runningCodesDir,
                   EvaluationOptions options);
  // Stops the background loops and waits for them.
  ~ResultEvaluation();
  ResultEvaluation(const ResultEvaluation&) = delete;
  ResultEvaluation& operator=(const ResultEvaluation&) = delete;

  // Decides for every group of the map; never fails (each failure is logged).
  void EvaluateResult(const GroupedMap& groups);

  // Writes every group to the cache in one call.
  void SaveInCache(const GroupedMap& groups);
  // Kills the group's processes (each only if `stamps` proves it is still the
  // listed process) and sends the "Killed" incident.
  void KillProc(const GroupProcessInfo& group, const ProcessStamps& stamps);
  // `fuser -k` on the path; true when fuser succeeded.
  bool killProcessUsingFile(const std::string& path);
  // Signature from the first process's script path, then the "Inspecting" incident.
  void InspectingProc(const GroupProcessInfo& group);
  // A program started by running code: (true, its path) when it exists.
  [[nodiscard]] static std::pair<bool, std::string> CheckRegexContent(const std::string& content);
  // Rewrites a file in place with its own content, renewing its times.
  static void hardTouch(const std::string& path);

  // One round of each background loop.
  void CheckRunningCodes();
  void CleanRunningCodesDir();

  // Verified start times of the group's processes, taken now.
  [[nodiscard]] ProcessStamps TakeStamps(const GroupProcessInfo& group) const;

  [[nodiscard]] const std::string& RunningCodesDir() const { return runningCodesDir_; }
  // Copies of the groups under observation, in order.
  [[nodiscard]] std::vector<GroupProcessInfo> ObservedGroups() const;

  // Starts the two loops; called once by NewResultEvaluation.
  void StartBackgroundLoops();

 private:
  struct Observed {
    std::shared_ptr<GroupProcessInfo> group;
    ProcessStamps stamps;
  };
  struct TouchRules {
    bool noFollow = false;
    std::optional<uid_t> owner;
  };

  void EvaluateGroup(GroupProcessInfo& group, const ProcessStamps& stamps);
  void EvaluateRunningCode(GroupProcessInfo& group, const ProcessStamps& stamps);
  [[nodiscard]] bool StillListedProcess(int64_t pid, const ProcessStamps& stamps) const;
  [[nodiscard]] std::optional<uint64_t> ReadStartTicks(int64_t pid) const;
  [[nodiscard]] std::optional<std::string> ReadCmdline(int64_t pid) const;
  void TouchStartedProgramLater(const std::string& path, uid_t owner);
  static void Touch(const std::string& path, const TouchRules& rules);

  ScanResultStore& store_;
  CommunicationHandler& handler_;
  const std::string runningCodesDir_;
  const EvaluationOptions options_;
  CommandRunner& runner_;

  mutable std::mutex mu_;
  std::vector<Observed> runningCodesCache_;  // guarded by mu_
  std::set<int64_t> sentValidatingPids_;     // guarded by mu_; only grows

  std::mutex tasksMu_;
  std::shared_ptr<Task> checkTask_;                     // guarded by tasksMu_
  std::shared_ptr<Task> cleanTask_;                     // guarded by tasksMu_
  std::vector<std::shared_ptr<Task>> delayedTouches_;  // guarded by tasksMu_
  bool stopping_ = false;                               // guarded by tasksMu_
};

// Empties and prepares the running-codes directory (GetRunningCodesDir), then
// creates the evaluator and starts its background loops.
[[nodiscard]] std::shared_ptr<ResultEvaluation> NewResultEvaluation(ScanResultStore& store,
                                                                   CommunicationHandler& handler,
                                                                   EvaluationOptions options = {});

}  // namespace vx::processanalysis
