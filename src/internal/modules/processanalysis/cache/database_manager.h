#pragma once
// The scan result cache: one SQLite table of per-user, per-content verdicts
// that this daemon shares with the suite's other components.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/modules/processanalysis/scan/process_info.h"
#include "pkg/di/container.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis::cache {

inline constexpr char kDatabaseManagerName[] = "databaseManager";
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// The longest the daemon means to keep the suite's other programs out of the
// cache with one write transaction.
inline constexpr std::chrono::milliseconds kWriteHoldBound{100};

// How a long list of rows is cut into short write transactions. Rows go into
// one transaction while the time since it began plus what COMMIT lately took
// stays below `holdTarget` (but for at least `minRowTime`, and at most
// `maxRows` rows). COMMIT waits at most `commitWait` for readers to leave
// (while it waits, no new reader gets in), else the batch is rolled back and
// tried again. Between two transactions the writer steps aside for half the
// last one's hold, at least `stepAside`: SQLite's busy handler sleeps at most
// 25 ms between two tries in a waiter's first 128 ms (50 ms up to 228 ms), so
// a connection that began waiting during the last transaction gets in.
struct WriteLimits {
  std::chrono::milliseconds holdTarget{50};
  std::chrono::milliseconds minRowTime{5};
  size_t maxRows = 1000;
  std::chrono::milliseconds commitWait{30};
  std::chrono::milliseconds stepAside{30};
};

// The write transactions since the last TakeWriteStats.
struct WriteStats {
  uint64_t transactions = 0;  // committed
  uint64_t retries = 0;       // rolled back because COMMIT could not get the file to itself
  std::chrono::microseconds longestHold{0};
};

// Verdict codes of scan_result.
enum ScanResult : int64_t {
  kScanUnknown = 0,  // seen, no verdict yet: the only code this daemon writes
  kScanClean = 1,
  kScanMalware = 2,
  kScanWhitelisted = 7,
};

// One row as the verdict lookup answers it (not the pipeline's ProcessInfo).
struct ProcessInfo {
  std::string UserName;
  std::string Path;
  int64_t Size = 0;
  int64_t Count = 0;
  std::string Hash;  // raw digest bytes
  bool IsSendedSignature = false;
  int64_t ScanResult = 0;
  std::optional<std::string> HashCheckedAt;
};

// Decodes hexadecimal pairs up to the first that does not decode.
[[nodiscard]] std::string DecodeHexPrefix(std::string_view hex);

class DatabaseManager : public std::enable_shared_from_this<DatabaseManager> {
 public:
  // `setup` registers the manager in `container`, so it must be owned by a
  // shared_ptr: build it with Create.
  [[nodiscard]] static std::shared_ptr<DatabaseManager> Create(
      std::string filesystemDb, Container& container, int tryCount = 0,
      std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout, WriteLimits limits = {});
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // Opens the file, brings the table to shape, prepares the lookups and
  // registers as "databaseManager". Failures are logged.
  void setup();

  // Every error, "no rows in result set" included, means there is no row.
  [[nodiscard]] Result<ProcessInfo> GetProcessInfo(const std::string& userName, const std::string& md5Hex,
                                                   int64_t size);
  // The same lookup telling the two apart: nullopt when there is no row, an
  // error when the cache could not answer (locked, not open, ...).
  [[nodiscard]] Result<std::optional<ProcessInfo>> FindProcessInfo(const std::string& userName,
                                                                   const std::string& md5Hex, int64_t size);
  // The verdict code of the best-ranked row for each key, in order (nullopt:
  // no row). Answers are remembered while no other connection has written to
  // the file (SQLite's PRAGMA data_version tells it in one call), so a scan
  // of unchanged scripts does not ask SQLite again; the keys not remembered
  // are looked up in one read transaction. After the first lookup that
  // fails, the rest carry its error.
  struct VerdictKey {
    std::string userName;
    std::string md5Hex;
    int64_t size = 0;
  };
  [[nodiscard]] std::vector<Result<std::optional<int64_t>>> FindScanResults(const std::vector<VerdictKey>& keys);
  // Verdict lookups that reached SQLite since the start.
  [[nodiscard]] uint64_t VerdictQueries() const;
  static constexpr size_t kMaxRememberedVerdicts = 8192;
  // A verdict not asked for this long is forgotten.
  static constexpr std::chrono::seconds kForgetVerdict{60};

  // A stored path that ends with `path` (LIKE semantics) for the user.
  [[nodiscard]] Result<std::string> GetPathFromCache(const std::string& path, const std::string& userName);
  // Inserts one row per group, or adds the group's Count to the row of the
  // same user and hash. Answers the number of rows affected. A long list is
  // written in several short transactions (WriteLimits); the waits for the
  // file's lock add up to at most the busy timeout, after which the rest of
  // the list is not written and the answer is the lock error.
  [[nodiscard]] Result<int64_t> BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups);
  [[nodiscard]] Result<int64_t> BulkInsertProcessInfos(const std::vector<GroupProcessInfo>& groups);

  [[nodiscard]] const std::string& FilesystemDB() const { return filesystemDb_; }
  // Read-only recoveries done so far (at most 3 in the manager's life).
  [[nodiscard]] int tryCount() const;
  // True once a connection is open.
  [[nodiscard]] bool IsOpen() const;
  // Answers the statistics of the write transactions and starts them anew.
  [[nodiscard]] WriteStats TakeWriteStats();

  // Whether the cache can be used, for the status. A cache that did not open,
  // or whose connection can only read, is opened again with a growing pause
  // (kFirstRetry doubling up to kMaxRetry) by MaybeReopen.
  enum class State { kOpen, kUnavailable, kReadOnly };
  struct Health {
    State state = State::kUnavailable;
    int64_t sinceUnix = 0;        // when it took this state
    uint64_t failures = 0;        // failed opens and connections found read-only
    uint64_t reopens = 0;         // opens tried after the first
    std::string lastError;        // empty before the first failure
    int64_t lastErrorAtUnix = 0;  //
    int64_t nextAttemptUnix = 0;  // 0 while open
  };
  [[nodiscard]] Health GetHealth() const;
  // Opens the cache again when it is not usable for writing and the pause
  // since the last attempt has passed; the scan calls it on every tick.
  void MaybeReopen();
  static constexpr std::chrono::milliseconds kFirstRetry{1000};
  static constexpr std::chrono::milliseconds kMaxRetry{60000};
  // Tests shorten the pauses.
  void SetRetryPauses(std::chrono::milliseconds first, std::chrono::milliseconds max);

 private:
  struct Tag {};

 public:
  DatabaseManager(Tag, std::string filesystemDb, Container& container, int tryCount,
                  std::chrono::milliseconds busyTimeout, WriteLimits limits);

 private:
  // Replaces connection and statements; false when the open failed.
  bool reopenLocked() REQUIRES(mu_);
  // Records a failure in state `state` and schedules the next open.
  void failedLocked(State state, std::string error) REQUIRES(mu_);
  void closeLocked() REQUIRES(mu_);
  using Clock = std::chrono::steady_clock;
  // The best-ranked row's verdict for user, raw hash and size.
  using VerdictMemoKey = std::tuple<std::string, std::string, int64_t>;
  [[nodiscard]] Result<std::optional<int64_t>> lookupVerdictLocked(const VerdictMemoKey& key) REQUIRES(mu_);
  // Binds user, raw hash and size to the lookup `s` and steps it: true when
  // it stands on the best-ranked row, false when there is none.
  [[nodiscard]] Result<bool> stepVerdictLocked(sqlite3_stmt* s, const std::string& user, const std::string& hash,
                                               int64_t size) REQUIRES(mu_);
  // A row this connection wrote: a key it had no row for may have one now.
  void wroteLocked(const GroupProcessInfo& group, const std::string& hash) REQUIRES(mu_);
  struct Batch;
  // One write transaction from groups[batch.next]; see WriteLimits.
  void writeBatchLocked(const std::vector<const GroupProcessInfo*>& groups, const std::vector<std::string>& hashes,
                        Batch& batch) REQUIRES(mu_);
  [[nodiscard]] Result<int64_t> bulkInsert(const std::vector<const GroupProcessInfo*>& groups);
  void registerInContainer();

  const std::string filesystemDb_;
  Container& container_;
  const std::chrono::milliseconds busyTimeout_;
  const WriteLimits limits_;

  // mu_ guards the connection, both statements and tryCount_: every use of the
  // connection happens under it, so the read-only recovery never shows a
  // half-replaced manager. Other processes are arbitrated by SQLite's file
  // locks and the busy timeout.
  mutable Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* FindFirstPathAndUserPreparedStmt_ GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* FindPathFromCachePreparedStmt_ GUARDED_BY(mu_) = nullptr;
  int tryCount_ GUARDED_BY(mu_) = 0;
  WriteStats writeStats_ GUARDED_BY(mu_);
  Clock::duration lastCommit_ GUARDED_BY(mu_){};  // the recent longest COMMIT
  Health health_ GUARDED_BY(mu_);
  bool opened_ GUARDED_BY(mu_) = false;  // a connection was made once
  std::chrono::milliseconds firstRetry_ GUARDED_BY(mu_) = kFirstRetry;
  std::chrono::milliseconds maxRetry_ GUARDED_BY(mu_) = kMaxRetry;
  std::chrono::milliseconds pause_ GUARDED_BY(mu_){0};  // the pause after the last failure
  std::chrono::steady_clock::time_point nextAttempt_ GUARDED_BY(mu_){};
  // Verdicts as the file stood at data_version `verdictsVersion_` of this
  // connection (-1: none); cleared with the connection.
  struct Remembered {
    std::optional<int64_t> code;
    Clock::time_point asked;
  };
  sqlite3_stmt* dataVersionStmt_ GUARDED_BY(mu_) = nullptr;
  std::map<VerdictMemoKey, Remembered> verdicts_ GUARDED_BY(mu_);
  int64_t verdictsVersion_ GUARDED_BY(mu_) = -1;
  Clock::time_point verdictsSwept_ GUARDED_BY(mu_){};
  uint64_t verdictQueries_ GUARDED_BY(mu_) = 0;
};

[[nodiscard]] const char* StateName(DatabaseManager::State state);

}  // namespace vx::processanalysis::cache
