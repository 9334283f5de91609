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

#include "internal/modules/processanalysis/cache/database_manager.h"
#include "internal/modules/processanalysis/decide/decision.h"
#include "internal/modules/processanalysis/incidents/communication_handler.h"
#include "internal/modules/processanalysis/respond/responder.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "internal/modules/processanalysis/status/counters.h"
#include "internal/wiring/paths.h"
#include "pkg/task/task.h"
#include "pkg/task/ticker.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

// Verdict codes of the scan result cache.
inline constexpr int64_t kScanResultUnknown = kVerdictUnknown;
inline constexpr int64_t kScanResultClean = kVerdictClean;
inline constexpr int64_t kScanResultMalware = kVerdictMalware;
inline constexpr int64_t kScanResultWhitelisted = kVerdictWhitelisted;

inline constexpr char kFullPathNotFound[] = "Not Found";

// What the evaluation needs from the scan result cache; the worker adapts the
// cache manager to it.
class ScanResultStore {
 public:
  virtual ~ScanResultStore() = default;
  // All groups in one write; a group already known only adds to its count.
  [[nodiscard]] virtual Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) = 0;
  // The verdict of the best-ranked row for user, content hash and size;
  // nullopt when there is no such row. An error means no answer (the cache
  // is locked, read-only, not open, ...), never "no row".
  [[nodiscard]] virtual Result<std::optional<int64_t>> FindScanResult(const std::string& userName,
                                                                      const std::string& md5, int64_t size) = 0;
  // The same for many keys, in order; after the first error the rest carry it.
  using Key = cache::DatabaseManager::VerdictKey;
  [[nodiscard]] virtual std::vector<Result<std::optional<int64_t>>> FindScanResults(const std::vector<Key>& keys) {
    std::vector<Result<std::optional<int64_t>>> out;
    out.reserve(keys.size());
    for (const Key& k : keys) {
      if (!out.empty() && !out.back()) {
        out.push_back(Fail(out.back().error()));
        continue;
      }
      out.push_back(FindScanResult(k.userName, k.md5Hex, k.size));
    }
    return out;
  }
};

// The scan result cache manager seen as a ScanResultStore.
class DatabaseScanResultStore final : public ScanResultStore {
 public:
  // `db` outlives the adapter.
  explicit DatabaseScanResultStore(cache::DatabaseManager& db) : db_(db) {}
  [[nodiscard]] Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) override;
  [[nodiscard]] Result<std::optional<int64_t>> FindScanResult(const std::string& userName, const std::string& md5,
                                                              int64_t size) override;
  // Remembered by the cache manager while the file is unchanged.
  [[nodiscard]] std::vector<Result<std::optional<int64_t>>> FindScanResults(const std::vector<Key>& keys) override;

 private:
  cache::DatabaseManager& db_;
};

// Bounds of the running-code watch. One hosting user can start any number of
// processes with distinct codes of up to 128 KiB each; the watch keeps, per
// user and in total, a bounded number and size of codes, and remembers
// dropped codes so they are not written again. The oldest code goes, except
// a user's first: a user cannot push a code out by starting others after it.
// Users who push their own codes out are logged once and counted.
struct WatchLimits {
  // The longest code one argument can carry (the kernel's limit on one
  // argument string); a longer one is never written.
  size_t maxCodeBytes = size_t{128} * 1024;
  size_t perUserCodes = 64;
  uint64_t perUserBytes = 4 << 20;
  size_t totalCodes = 1024;
  uint64_t totalBytes = 16 << 20;
  // Process stamps kept per code: enough to kill the processes that run it.
  size_t processesPerCode = 64;
  // Codes up to this size are kept in memory for the incident sent when their
  // file disappears; longer ones are read back from the file when needed.
  size_t keptCodeBytes = 4096;
  // Hashes of dropped and refused codes remembered.
  size_t forgottenCodes = 4096;
};

struct EvaluationOptions {
  std::string runningCodesDir = kDefaultRunningCodesDir;
  std::string procRoot = kDefaultProcRoot;
  TickerFactory tickers = RealTickers();
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // Report-only: decide as usual, but only log and count what would be done
  // (ResponderOptions::reportOnly); running code is not written out to be watched.
  bool reportOnly = false;
  std::shared_ptr<ModuleCounters> counters = std::make_shared<ModuleCounters>();
  WatchLimits watch;
  // Contents never signed (the host's package files and system programs).
  SystemFilesOptions systemFiles;
  // Where the signature tool runs, off the detecting thread; null: on it.
  // The evaluation stops it when it goes.
  std::shared_ptr<SignatureQueue> signing;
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

  // Gathers, records, decides and responds for every group of the map; never
  // fails (each failure is logged).
  void EvaluateResult(const GroupedMap& groups);

  // The paths running code names as a program it starts, in the order they
  // are tried (the whole match, then the captured path); empty when the code
  // starts none.
  [[nodiscard]] static std::vector<std::string> CheckRegexContent(const std::string& content);

  // One round of each background loop.
  void CheckRunningCodes();
  void CleanRunningCodesDir();

  [[nodiscard]] const std::string& RunningCodesDir() const { return runningCodesDir_; }
  // The groups under observation, in order, as their incidents would show them.
  [[nodiscard]] std::vector<GroupProcessInfo> ObservedGroups() const;
  // How many codes are under observation, and their files' bytes.
  [[nodiscard]] std::pair<size_t, uint64_t> WatchedSize() const;

  // Groups left alone until the next scan because the cache gave no answer.
  [[nodiscard]] uint64_t waited() const { return waited_.load(); }

  // Starts the two loops; called once by NewResultEvaluation.
  void StartBackgroundLoops();

 private:
  struct Item;
  // A running code under observation: its hash, file and the stamps of the
  // processes that ran it, never the titles or the whole group.
  struct WatchedProcess {
    PinnedIdentity id;
    std::string userName;
    std::string ruleName;
    std::string ruleType;
    std::string monitoringTool;
  };
  struct WatchedCode {
    uint64_t seq = 0;  // order of entry
    std::string file;  // named by the code's MD5
    std::string userName;
    int64_t uid = -1;
    std::string createdAt;
    uint64_t bytes = 0;  // of the file
    std::string code;    // only when short (WatchLimits::keptCodeBytes)
    // The directory the file was written in: while it stands, a file gone
    // from it was removed by someone (the suite's scanner) and is not
    // written again; a directory taken back since lost its files with it.
    dev_t dirDev = 0;
    ino_t dirIno = 0;
    std::vector<WatchedProcess> processes;
  };
  [[nodiscard]] WatchedCode Stamp(const GroupProcessInfo& group, uint64_t bytes) const;
  // The group an incident about `code` shows; with handles on its processes
  // (pinned again by their stamps) when `pin`.
  [[nodiscard]] GroupProcessInfo GroupOf(const WatchedCode& code, bool pin) const;
  // Remembers the code of `file` as not to be written again; true the first
  // time. With mu_ held.
  bool ForgetLocked(const std::string& file) REQUIRES(mu_);
  // Removes the entry `seq` from the watch; false when it was dropped meanwhile.
  bool Claim(uint64_t seq);
  void Respond(Item& item, const Decision& decision);
  void Watch(GroupProcessInfo& group);
  void RespondStartedProgram(const std::shared_ptr<GroupProcessInfo>& group, const StartedProgram& program);
  void SignThenKill(GroupProcessInfo& group, const StartedProgram& program);
  [[nodiscard]] bool ValidatingSeen(const ProcessInfo& first);
  void TouchLater(std::shared_ptr<UniqueFd> fd, std::string name);

  ScanResultStore& store_;
  const std::string runningCodesDir_;
  const EvaluationOptions options_;
  Responder responder_;
  std::atomic<uint64_t> waited_{0};

  mutable Mutex mu_;
  std::deque<WatchedCode> runningCodesCache_ GUARDED_BY(mu_);  // oldest first
  uint64_t watchSeq_ GUARDED_BY(mu_) = 0;
  std::unordered_set<std::string> forgotten_ GUARDED_BY(mu_);  // files of codes not to be written again
  std::deque<std::string> forgottenOrder_ GUARDED_BY(mu_);     // oldest first
  // Codes each user pushed out of the watch with codes of their own.
  std::map<std::string, uint64_t> pushedOut_ GUARDED_BY(mu_);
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
