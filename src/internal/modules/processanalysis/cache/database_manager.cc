#include "internal/modules/processanalysis/cache/database_manager.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <glog/logging.h>

#include "pkg/common/files.h"

namespace vx::processanalysis::cache {
namespace {

// The record description of process_info: the suite's other components open
// the same file, so names, types and order are fixed.
struct ColumnDesc {
  std::string_view name;
  std::string_view type;
  bool primaryKey = false;
};
constexpr ColumnDesc kColumns[] = {
    {"id", "integer PRIMARY KEY AUTOINCREMENT", true},
    {"created_at", "datetime"},
    {"updated_at", "datetime"},
    {"deleted_at", "datetime"},
    {"user", "text"},
    {"path", "text"},
    {"size", "integer"},
    {"count", "integer"},
    {"hash", "blob"},
    {"is_sended_signature", "numeric"},
    {"scan_result", "integer"},
    {"hash_checked_at", "datetime DEFAULT null"},
};

struct IndexDesc {
  std::string_view name;
  std::string_view columns;
  bool unique = false;
};
constexpr IndexDesc kIndexes[] = {
    {"idx_user_path_md5", "user, hash", true},
    {"idx_user", "user"},
    {"idx_path", "path"},
    {"idx_size", "size"},
    {"idx_name", "hash"},
    {"idx_is_sended_signature", "is_sended_signature"},
    {"idx_process_info_scan_result", "scan_result"},
    {"idx_process_info_hash_checked_at", "hash_checked_at"},
    {"idx_process_info_deleted_at", "deleted_at"},
};

constexpr char kTable[] = "process_info";

constexpr char kFindFirstPathAndUserSql[] =
    "SELECT user, path, size, count, hash, is_sended_signature, scan_result, hash_checked_at "
    "FROM process_info WHERE user = ? AND hash = ? AND size = ? "
    "ORDER BY CASE scan_result WHEN 7 THEN 1 WHEN 1 THEN 2 WHEN 2 THEN 3 WHEN 3 THEN 4 "
    "WHEN 4 THEN 5 WHEN 5 THEN 6 WHEN 6 THEN 7 WHEN 0 THEN 8 END LIMIT 1";

// The given text is matched as it is: its own % and _ are escaped (with \).
constexpr char kFindPathFromCacheSql[] =
    "SELECT path FROM process_info WHERE path LIKE '%' || ? ESCAPE '\\' AND user = ? LIMIT 1";

// One row a step: a long list is cut into transactions between any two rows.
// A conflict on (user, hash) only adds to the existing row's count.
constexpr char kInsertOneSql[] =
    "INSERT INTO process_info (user, path, count, size, hash, is_sended_signature, scan_result, "
    "hash_checked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET count = count + EXCLUDED.count;";
constexpr int kMaxReadonlyRecoveries = 3;

Error SqlError(sqlite3* db) { return Error(db != nullptr ? sqlite3_errmsg(db) : "database is not open"); }

// Closes a statement when the scope ends.
struct StmtGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StmtGuard() { sqlite3_finalize(stmt); }
};

// Resets a long-lived prepared statement when the scope ends.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

Status Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    Error e(err != nullptr ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    return Fail(std::move(e));
  }
  return Ok();
}

int BindText(sqlite3_stmt* s, int i, const std::string& v) {
  return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// An empty digest is a zero-length blob, not NULL, so that hashless groups of
// one user meet on the unique index.
int BindBlob(sqlite3_stmt* s, int i, const std::string& v) {
  static const char kEmpty = 0;
  return sqlite3_bind_blob(s, i, v.empty() ? &kEmpty : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* s, int i) {
  const auto* p = sqlite3_column_text(s, i);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
                      : std::string();
}

std::string ColumnBlob(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
                      : std::string();
}

// Creates the table and indexes when missing and adds missing columns to an
// existing table. Columns that exist with another type are left as they are:
// the other components own their data.
Status EnsureSchema(sqlite3* db) {
  std::string create = fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" (", kTable);
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    if (i > 0) create += ", ";
    create += fmt::format("\"{}\" {}", kColumns[i].name, kColumns[i].type);
  }
  create += ")";
  if (auto s = Exec(db, create); !s) return s;

  std::set<std::string, std::less<>> present;
  {
    StmtGuard g;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('process_info')", -1, &g.stmt, nullptr) !=
        SQLITE_OK) {
      return Fail(SqlError(db));
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(g.stmt)) == SQLITE_ROW) present.insert(ColumnText(g.stmt, 0));
    if (rc != SQLITE_DONE) return Fail(SqlError(db));
  }
  for (const auto& c : kColumns) {
    if (c.primaryKey || present.contains(c.name)) continue;
    if (auto s = Exec(db, fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {}", kTable, c.name, c.type)); !s) {
      return s;
    }
  }
  for (const auto& idx : kIndexes) {
    const std::string sql = fmt::format("CREATE {}INDEX IF NOT EXISTS \"{}\" ON \"{}\" ({})",
                                        idx.unique ? "UNIQUE " : "", idx.name, kTable, idx.columns);
    if (auto s = Exec(db, sql); !s) return s;
  }
  return Ok();
}

}  // namespace

std::string DecodeHexPrefix(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::shared_ptr<DatabaseManager> DatabaseManager::Create(std::string filesystemDb, Container& container, int tryCount,
                                                         std::chrono::milliseconds busyTimeout, WriteLimits limits) {
  return std::make_shared<DatabaseManager>(Tag{}, std::move(filesystemDb), container, tryCount, busyTimeout, limits);
}

DatabaseManager::DatabaseManager(Tag, std::string filesystemDb, Container& container, int tryCount,
                                 std::chrono::milliseconds busyTimeout, WriteLimits limits)
    : filesystemDb_(std::move(filesystemDb)),
      container_(container),
      busyTimeout_(busyTimeout),
      limits_(limits),
      tryCount_(tryCount) {}

DatabaseManager::~DatabaseManager() {
  MutexLock lock(mu_);
  closeLocked();
}

void DatabaseManager::closeLocked() {
  sqlite3_finalize(FindFirstPathAndUserPreparedStmt_);
  sqlite3_finalize(FindPathFromCachePreparedStmt_);
  sqlite3_finalize(dataVersionStmt_);
  FindFirstPathAndUserPreparedStmt_ = nullptr;
  FindPathFromCachePreparedStmt_ = nullptr;
  dataVersionStmt_ = nullptr;
  verdicts_.clear();
  verdictsVersion_ = -1;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Write failures of the file itself, not of a moment (a lock, a busy peer).
bool CannotWrite(std::string_view error) {
  return error.find("unable to open database file") != std::string_view::npos ||
         error.find("disk I/O error") != std::string_view::npos;
}

}  // namespace

const char* StateName(DatabaseManager::State state) {
  switch (state) {
    case DatabaseManager::State::kOpen: return "open";
    case DatabaseManager::State::kReadOnly: return "read-only";
    case DatabaseManager::State::kUnavailable: break;
  }
  return "unavailable";
}

void DatabaseManager::failedLocked(State state, std::string error) {
  const int64_t now = NowUnix();
  if (health_.state != state) health_.sinceUnix = now;
  health_.state = state;
  ++health_.failures;
  health_.lastError = std::move(error);
  health_.lastErrorAtUnix = now;
  pause_ = pause_.count() == 0 ? firstRetry_ : std::min(pause_ * 2, maxRetry_);
  nextAttempt_ = std::chrono::steady_clock::now() + pause_;
  health_.nextAttemptUnix = now + std::chrono::ceil<std::chrono::seconds>(pause_).count();
}

bool DatabaseManager::reopenLocked() {
  closeLocked();
  if (std::exchange(opened_, true)) ++health_.reopens;
  sqlite3* db = nullptr;
  // Created closed (SQLite would make it 0644, and its journals take the
  // file's mode); one that an older release left readable is closed.
  if (auto s = CloseFileToOthers(filesystemDb_, 0600); !s) {
    LOG(INFO) << fmt::format("Error: while opening database: {}", s.error());
    failedLocked(State::kUnavailable, s.error().message());
    return false;
  }
  // A link planted at the cache's name is refused, not followed.
  if (sqlite3_open_v2(filesystemDb_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    const Error e = SqlError(db);
    LOG(INFO) << fmt::format("Error: while opening database: {}", e);
    sqlite3_close_v2(db);
    failedLocked(State::kUnavailable, e.message());
    return false;
  }
  db_ = db;
  // SQLite opens a file it may not write read-only without saying so: the
  // lookups work, the counts are not recorded until it is opened again.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    failedLocked(State::kReadOnly, "attempt to write a readonly database");
  } else {
    if (health_.state != State::kOpen) health_.sinceUnix = NowUnix();
    health_.state = State::kOpen;
    health_.nextAttemptUnix = 0;
  }
  sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout_.count()));
  if (auto s = EnsureSchema(db_); !s) LOG(INFO) << fmt::format("Error: while creating tables: {}", s.error());
  if (sqlite3_prepare_v3(db_, kFindFirstPathAndUserSql, -1, SQLITE_PREPARE_PERSISTENT,
                         &FindFirstPathAndUserPreparedStmt_, nullptr) != SQLITE_OK) {
    LOG(INFO) << fmt::format("Error: creating prepared statement: {}", SqlError(db_));
  }
  if (sqlite3_prepare_v3(db_, kFindPathFromCacheSql, -1, SQLITE_PREPARE_PERSISTENT, &FindPathFromCachePreparedStmt_,
                         nullptr) != SQLITE_OK) {
    LOG(INFO) << fmt::format("Error: creating prepared statement: {}", SqlError(db_));
  }
  // Without it verdicts are looked up every time.
  if (sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &dataVersionStmt_, nullptr) !=
      SQLITE_OK) {
    dataVersionStmt_ = nullptr;
  }
  return true;
}

void DatabaseManager::registerInContainer() {
  // Replaces an earlier registration (of this manager or a predecessor).
  (void)container_.RemoveDependency(kDatabaseManagerName);
  if (auto s = container_.RegisterDependency(kDatabaseManagerName, shared_from_this()); !s) {
    LOG(INFO) << fmt::format("Error: while registering databaseManager: {}", s.error());
  }
}

void DatabaseManager::setup() {
  bool opened = false;
  {
    MutexLock lock(mu_);
    opened = reopenLocked();
  }
  // The container has its own lock; it is never taken while holding mu_.
  if (opened) registerInContainer();
}

WriteStats DatabaseManager::TakeWriteStats() {
  MutexLock lock(mu_);
  return std::exchange(writeStats_, WriteStats{});
}

int DatabaseManager::tryCount() const {
  MutexLock lock(mu_);
  return tryCount_;
}

bool DatabaseManager::IsOpen() const {
  MutexLock lock(mu_);
  return db_ != nullptr;
}

DatabaseManager::Health DatabaseManager::GetHealth() const {
  MutexLock lock(mu_);
  return health_;
}

void DatabaseManager::SetRetryPauses(std::chrono::milliseconds first, std::chrono::milliseconds max) {
  MutexLock lock(mu_);
  firstRetry_ = first;
  maxRetry_ = max;
  nextAttempt_ = std::min(nextAttempt_, std::chrono::steady_clock::now() + first);
}

void DatabaseManager::MaybeReopen() {
  bool opened = false;
  {
    MutexLock lock(mu_);
    if (health_.state == State::kOpen || std::chrono::steady_clock::now() < nextAttempt_) return;
    LOG(INFO) << fmt::format("Opening the scan result cache {} again ({})", filesystemDb_, StateName(health_.state));
    opened = reopenLocked();
  }
  if (opened) registerInContainer();
}

Result<ProcessInfo> DatabaseManager::GetProcessInfo(const std::string& userName, const std::string& md5Hex,
                                                    int64_t size) {
  auto row = FindProcessInfo(userName, md5Hex, size);
  if (!row) return Fail(row.error());
  if (!*row) return Fail("no rows in result set");
  return std::move(**row);
}

Result<std::optional<ProcessInfo>> DatabaseManager::FindProcessInfo(const std::string& userName,
                                                                    const std::string& md5Hex, int64_t size) {
  MutexLock lock(mu_);
  sqlite3_stmt* s = FindFirstPathAndUserPreparedStmt_;
  if (s == nullptr) return Fail("prepared statement is not available");
  ResetGuard reset{s};
  auto found = stepVerdictLocked(s, userName, DecodeHexPrefix(md5Hex), size);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<ProcessInfo>();
  ProcessInfo row;
  row.UserName = ColumnText(s, 0);
  row.Path = ColumnText(s, 1);
  row.Size = sqlite3_column_int64(s, 2);
  row.Count = sqlite3_column_int64(s, 3);
  row.Hash = ColumnBlob(s, 4);
  row.IsSendedSignature = sqlite3_column_int64(s, 5) != 0;
  row.ScanResult = sqlite3_column_int64(s, 6);
  if (sqlite3_column_type(s, 7) != SQLITE_NULL) row.HashCheckedAt = ColumnText(s, 7);
  return std::optional<ProcessInfo>(std::move(row));
}

Result<std::optional<int64_t>> DatabaseManager::lookupVerdictLocked(const VerdictMemoKey& key) {
  sqlite3_stmt* s = FindFirstPathAndUserPreparedStmt_;
  if (s == nullptr) return Fail("prepared statement is not available");
  ResetGuard reset{s};
  ++verdictQueries_;
  const auto& [user, hash, size] = key;
  auto found = stepVerdictLocked(s, user, hash, size);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<int64_t>();
  return std::optional<int64_t>(sqlite3_column_int64(s, 6));
}

Result<bool> DatabaseManager::stepVerdictLocked(sqlite3_stmt* s, const std::string& user, const std::string& hash,
                                                int64_t size) {
  if (BindText(s, 1, user) != SQLITE_OK || BindBlob(s, 2, hash) != SQLITE_OK ||
      sqlite3_bind_int64(s, 3, size) != SQLITE_OK) {
    return Fail(SqlError(db_));
  }
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return Fail(SqlError(db_));
  return true;
}

std::vector<Result<std::optional<int64_t>>> DatabaseManager::FindScanResults(const std::vector<VerdictKey>& keys) {
  std::vector<Result<std::optional<int64_t>>> out;
  out.reserve(keys.size());
  if (keys.empty()) return out;
  MutexLock lock(mu_);
  // What other connections committed since the verdicts were read; unknown
  // (no statement, an error) forgets them all.
  std::optional<int64_t> version;
  if (dataVersionStmt_ != nullptr) {
    ResetGuard reset{dataVersionStmt_};
    if (sqlite3_step(dataVersionStmt_) == SQLITE_ROW) version = sqlite3_column_int64(dataVersionStmt_, 0);
  }
  const auto now = Clock::now();
  if (!version || *version != verdictsVersion_) verdicts_.clear();
  verdictsVersion_ = version.value_or(-1);
  if (now - verdictsSwept_ > kForgetVerdict / 6) {
    std::erase_if(verdicts_, [&](const auto& e) { return now - e.second.asked > kForgetVerdict; });
    verdictsSwept_ = now;
  }
  bool inTransaction = false;
  std::optional<Error> failed;
  for (const VerdictKey& k : keys) {
    if (failed) {
      out.push_back(Fail(*failed));
      continue;
    }
    VerdictMemoKey key{k.userName, DecodeHexPrefix(k.md5Hex), k.size};
    if (auto it = verdicts_.find(key); it != verdicts_.end()) {
      it->second.asked = now;
      out.push_back(it->second.code);
      continue;
    }
    // The lookups of one call see one state of the file. Without a
    // transaction (BEGIN refused) each sees the latest.
    if (!inTransaction && db_ != nullptr)
      inTransaction = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    auto code = lookupVerdictLocked(key);
    if (!code) {
      failed = code.error();
      out.push_back(Fail(*failed));
      continue;
    }
    if (version && verdicts_.size() < kMaxRememberedVerdicts)
      verdicts_.insert_or_assign(std::move(key), Remembered{*code, now});
    out.push_back(*code);
  }
  if (inTransaction && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return out;
}

void DatabaseManager::wroteLocked(const GroupProcessInfo& group, const std::string& hash) {
  // A row conflicting on user and hash only adds to its count: a verdict
  // remembered for the key stays; "no row" may not.
  auto it = verdicts_.find(VerdictMemoKey{group.UserName, hash, group.Size});
  if (it != verdicts_.end() && !it->second.code) verdicts_.erase(it);
}

uint64_t DatabaseManager::VerdictQueries() const {
  MutexLock lock(mu_);
  return verdictQueries_;
}

Result<std::string> DatabaseManager::GetPathFromCache(const std::string& path, const std::string& userName) {
  MutexLock lock(mu_);
  sqlite3_stmt* s = FindPathFromCachePreparedStmt_;
  if (s == nullptr) return Fail("prepared statement is not available");
  ResetGuard reset{s};
  std::string pattern;
  pattern.reserve(path.size());
  for (char c : path) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  if (BindText(s, 1, pattern) != SQLITE_OK || BindText(s, 2, userName) != SQLITE_OK) return Fail(SqlError(db_));
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return Fail("no rows in result set");
  if (rc != SQLITE_ROW) return Fail(SqlError(db_));
  return ColumnText(s, 0);
}

Result<int64_t> DatabaseManager::BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) {
  std::vector<const GroupProcessInfo*> list;
  list.reserve(groups.size());
  for (const auto& g : groups) {
    if (g) list.push_back(g.get());
  }
  return bulkInsert(list);
}

Result<int64_t> DatabaseManager::BulkInsertProcessInfos(const std::vector<GroupProcessInfo>& groups) {
  std::vector<const GroupProcessInfo*> list;
  list.reserve(groups.size());
  for (const auto& g : groups) list.push_back(&g);
  return bulkInsert(list);
}

// Where one bulk insert stands in its list.
struct DatabaseManager::Batch {
  enum class Outcome { Committed, Retry, Restart, Failed };
  size_t next = 0;  // the first group not yet committed
  int64_t affected = 0;
  Clock::duration waited{};  // for the file's lock, over the whole list
  Clock::duration held{};    // by the last transaction
  Outcome outcome = Outcome::Committed;
  std::optional<Error> error;
};

Result<int64_t> DatabaseManager::bulkInsert(const std::vector<const GroupProcessInfo*>& groups) {
  if (groups.empty()) return 0;
  // Decoded before any transaction: inside one, only SQLite works.
  std::vector<std::string> hashes;
  hashes.reserve(groups.size());
  for (const auto* g : groups) hashes.push_back(DecodeHexPrefix(g->Md5));
  Batch batch;
  bool warned = false;
  while (batch.next < groups.size()) {
    bool reopened = false;
    {
      MutexLock lock(mu_);
      writeBatchLocked(groups, hashes, batch);
      // A file replaced or removed under the open connection turns it
      // read-only; a fresh connection reaches the file now at the path, and
      // the whole list goes there (what was committed went to the old file).
      const bool readOnly = batch.outcome == Batch::Outcome::Failed &&
                            batch.error->message().find("attempt to write a readonly database") != std::string::npos;
      if (readOnly && tryCount_ < kMaxReadonlyRecoveries) {
        ++tryCount_;
        LOG(INFO) << fmt::format("Reopening database {} after a read-only failure ({} of {})", filesystemDb_, tryCount_,
                                 kMaxReadonlyRecoveries);
        reopened = reopenLocked();
        batch.next = 0;
        batch.affected = 0;
        batch.outcome = Batch::Outcome::Restart;
      } else if (batch.outcome == Batch::Outcome::Failed) {
        // Past the immediate recoveries, or when the file or its journal
        // cannot be written at all (a directory turned read-only: the
        // connection keeps failing even once it is writable again), the cache
        // is opened again after a pause.
        const std::string& why = batch.error->message();
        if ((readOnly || CannotWrite(why)) && health_.state != State::kReadOnly) failedLocked(State::kReadOnly, why);
      }
    }
    // The container has its own lock; it is never taken while holding mu_.
    if (reopened) registerInContainer();
    if (batch.outcome == Batch::Outcome::Failed) {
      if (batch.next == 0) return Fail(std::move(*batch.error));
      return Fail("{} ({} of {} rows written)", batch.error->message(), batch.next, groups.size());
    }
    if (batch.held > kWriteHoldBound && !warned) {
      warned = true;
      LOG(INFO) << fmt::format("Scan result cache: one write transaction kept the file locked for {} ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(batch.held).count());
    }
    if (batch.next < groups.size() && batch.outcome != Batch::Outcome::Restart) {
      // Outside mu_, so the daemon's own lookups get in as well.
      std::this_thread::sleep_for(std::clamp<Clock::duration>(batch.held / 2, limits_.stepAside, kWriteHoldBound));
    }
  }
  // A write went through: the pause after failures starts small again.
  MutexLock lock(mu_);
  pause_ = std::chrono::milliseconds(0);
  return batch.affected;
}

void DatabaseManager::writeBatchLocked(const std::vector<const GroupProcessInfo*>& groups,
                                       const std::vector<std::string>& hashes, Batch& batch) {
  batch.held = {};
  auto fail = [&](Error e) {
    batch.outcome = Batch::Outcome::Failed;
    batch.error = std::move(e);
  };
  if (db_ == nullptr) return fail(Error("database is not open"));
  // Lookups keep the full busy timeout between the batches.
  struct TimeoutReset {
    sqlite3* db;
    int ms;
    ~TimeoutReset() { sqlite3_busy_timeout(db, ms); }
  } reset{db_, static_cast<int>(busyTimeout_.count())};
  // The waits of all batches share one busy timeout; once it is spent, the
  // lock is asked for once more without waiting.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(busyTimeout_ - batch.waited);
  sqlite3_busy_timeout(db_, static_cast<int>(std::max<int64_t>(left.count(), 0)));

  // Prepared before the transaction: making it may wait for the schema.
  const auto asked = Clock::now();
  StmtGuard g;
  const bool prepared = sqlite3_prepare_v2(db_, kInsertOneSql, -1, &g.stmt, nullptr) == SQLITE_OK;
  const int begin = prepared ? sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) : SQLITE_ERROR;
  const auto begun = Clock::now();
  batch.waited += begun - asked;
  // A locked cache answers as it always did: SQLite's "database is locked".
  if (begin != SQLITE_OK) return fail(SqlError(db_));

  // Inside the transaction COMMIT (and a row that spills the page cache)
  // waits only briefly for readers: meanwhile no new reader gets in.
  sqlite3_busy_timeout(db_, static_cast<int>(limits_.commitWait.count()));
  const Clock::duration rowTime =
      std::clamp<Clock::duration>(limits_.holdTarget - lastCommit_, limits_.minRowTime, limits_.holdTarget);
  size_t rows = 0;
  int64_t affected = 0;
  int rc = SQLITE_DONE;
  for (size_t i = batch.next; i < groups.size(); ++i) {
    if (rows > 0 && (rows >= limits_.maxRows || Clock::now() - begun >= rowTime)) break;
    const GroupProcessInfo& grp = *groups[i];
    sqlite3_reset(g.stmt);
    if (BindText(g.stmt, 1, grp.UserName) != SQLITE_OK || BindText(g.stmt, 2, grp.FullPath) != SQLITE_OK ||
        sqlite3_bind_int64(g.stmt, 3, grp.Count) != SQLITE_OK || sqlite3_bind_int64(g.stmt, 4, grp.Size) != SQLITE_OK ||
        BindBlob(g.stmt, 5, hashes[i]) != SQLITE_OK || sqlite3_bind_int(g.stmt, 6, 0) != SQLITE_OK ||
        sqlite3_bind_int64(g.stmt, 7, kScanUnknown) != SQLITE_OK || sqlite3_bind_null(g.stmt, 8) != SQLITE_OK) {
      rc = SQLITE_ERROR;
      break;
    }
    rc = sqlite3_step(g.stmt);
    if (rc != SQLITE_DONE) break;
    affected += sqlite3_changes64(db_);
    ++rows;
  }
  const auto committing = Clock::now();
  if (rc == SQLITE_DONE) {
    sqlite3_reset(g.stmt);
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  std::optional<Error> error;
  if (rc != SQLITE_OK) {
    error = SqlError(db_);
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  const auto ended = Clock::now();
  batch.held = ended - begun;
  writeStats_.longestHold =
      std::max(writeStats_.longestHold, std::chrono::duration_cast<std::chrono::microseconds>(batch.held));
  if (rc == SQLITE_OK) {
    // Commits on a busy disk vary: the estimate falls back slowly.
    lastCommit_ = std::max<Clock::duration>(ended - committing, lastCommit_ * 3 / 4);
    ++writeStats_.transactions;
    for (size_t i = batch.next; i < batch.next + rows; ++i) wroteLocked(*groups[i], hashes[i]);
    batch.next += rows;
    batch.affected += affected;
    batch.outcome = Batch::Outcome::Committed;
    return;
  }
  // Readers that did not leave in time: the batch is tried again after a
  // pause, as long as the busy timeout is not spent.
  if ((rc & 0xff) == SQLITE_BUSY) {
    ++writeStats_.retries;
    batch.waited += batch.held;
    if (batch.waited < busyTimeout_) {
      batch.outcome = Batch::Outcome::Retry;
      return;
    }
  }
  fail(std::move(*error));
}

}  // namespace vx::processanalysis::cache
