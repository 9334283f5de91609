/*
 * Queues incidents until the central service accepts or refuses them. Put writes to a SQLite file,
 * or to memory when the file cannot be used, and wakes the sender thread that Start launched. That
 * thread loops in Run and calls DeliverDue, which picks the oldest incident, lets go of the lock
 * while it is delivered, and has Finish either remove it or set the time of the next attempt. mu_
 * guards both stores, the in-flight mark and the retry state. Stop is final: a later Start does
 * nothing.
 */
#include "internal/modules/processanalysis/incidents/outbox.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <glog/logging.h>

#include "pkg/common/files.h"
#include "pkg/util/threads.h"

namespace vx::processanalysis {

// One kind of storage: the file or memory. Used under the outbox's lock.
class Outbox::Store {
 public:
  virtual ~Store() = default;
  // Adds `incident` (setting its id), first dropping the oldest incidents but
  // `keep` while the new one would not fit within the bounds; how many were
  // dropped. All of it happens or none.
  [[nodiscard]] virtual Result<size_t> Add(StoredIncident& incident, size_t maxIncidents, uint64_t maxBytes,
                                           int64_t keep) = 0;
  // The oldest incident stored after `after`.
  [[nodiscard]] virtual Result<std::optional<StoredIncident>> Oldest(int64_t after) = 0;
  // An id that is not stored is no error: both stores return Ok for it.
  [[nodiscard]] virtual Status Remove(int64_t id) = 0;

  // Running totals, so that the bounds checks and GetStats need no scan of the stored incidents.
  // Add and Remove have to keep them in step with the data.
  uint64_t count = 0;
  uint64_t bytes = 0;
  int64_t headQueuedAtMs = 0;  // of the oldest stored; 0 when empty
  // The last incident the sender is done with: a removal that failed must
  // not have it sent again while the daemon runs.
  int64_t lastDone = 0;
};

namespace {

namespace fs = std::filesystem;

// AUTOINCREMENT keeps ids rising even after the newest row is deleted. The sender asks for ids
// above lastDone, so a reused id would make a new incident look like one already dealt with and it
// would be skipped.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS incidents ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "idempotency_key TEXT NOT NULL, "
    "type TEXT NOT NULL, "
    "queued_at_ms INTEGER NOT NULL, "
    "body BLOB NOT NULL)";

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Resets a statement whatever way its use ends.
class Use {
 public:
  explicit Use(const Stmt& s) : s_(s.get()) {}
  ~Use() {
    // The reset ends the statement's hold on the database and readies it for the next use.
    // Clearing the bindings drops pointers to the caller's strings, which Add binds without
    // copying.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator*() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// Keeps incidents in a deque in id order: Add appends at the back with the next id, so the front
// is the oldest one.
class MemoryStore final : public Outbox::Store {
 public:
  // With a limit of 3 and 3 stored, 3 + 1 > 3 drops one incident and the new one takes its place.
  // When only `keep` is left the loop gives up and the new incident is added all the same, so the
  // bounds can be exceeded for as long as that one is being sent.
  Result<size_t> Add(StoredIncident& incident, size_t maxIncidents, uint64_t maxBytes, int64_t keep) override {
    size_t dropped = 0;
    while (count + 1 > maxIncidents || bytes + incident.body.size() > maxBytes) {
      auto it = std::ranges::find_if(items_, [keep](const StoredIncident& i) { return i.id != keep; });
      if (it == items_.end()) break;
      // Forget reads the body's size from the element, so it has to run before the erase.
      Forget(*it);
      items_.erase(it);
      ++dropped;
    }
    // Ids start at 1, which leaves 0 free to mean "keep none" in Add and "from the beginning" in
    // Oldest.
    incident.id = ++lastId_;
    items_.push_back(incident);
    ++count;
    bytes += incident.body.size();
    headQueuedAtMs = items_.front().queuedAtMs;
    return dropped;
  }
  Result<std::optional<StoredIncident>> Oldest(int64_t after) override {
    for (const auto& i : items_) {
      if (i.id > after) return std::optional<StoredIncident>(i);
    }
    return std::optional<StoredIncident>();
  }
  Status Remove(int64_t id) override {
    auto it = std::ranges::find_if(items_, [id](const StoredIncident& i) { return i.id == id; });
    if (it != items_.end()) {
      Forget(*it);
      items_.erase(it);
    }
    headQueuedAtMs = items_.empty() ? 0 : items_.front().queuedAtMs;
    return Ok();
  }

 private:
  void Forget(const StoredIncident& i) {
    --count;
    bytes -= i.body.size();
  }
  std::deque<StoredIncident> items_;
  int64_t lastId_ = 0;
};

class FileStore final : public Outbox::Store {
 public:
  // `damaged` tells a file that is not a database, or a corrupt one.
  static Result<std::unique_ptr<FileStore>> Open(const std::string& path, bool* damaged) {
    *damaged = false;
    // Runs before SQLite touches the path. The open below has no create flag, so it depends on the
    // file being there already; an empty file is a valid new database.
    if (auto ready = PrepareFile(path); !ready) return std::unexpected(ready.error());
    auto store = std::unique_ptr<FileStore>(new FileStore());
    if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
      return store->Failure("open", damaged);
    }
    // Failure masks these codes back to the primary one, while the error text keeps the detail.
    sqlite3_extended_result_codes(store->db_, 1);
    sqlite3_busy_timeout(store->db_, 5000);
    std::string mode;
    if (auto s = store->Query("PRAGMA journal_mode=WAL", &mode); !s) return store->Failure("journal mode", damaged);
    if (mode != "wal") return Fail("journal mode: the file stays in {} mode", mode);
    // With FULL, a WAL commit is synced before it returns, so an incident that Put reported as
    // stored in the file outlasts a power cut. The size limit lets SQLite shrink a grown WAL file
    // back to 4 MiB.
    for (const char* sql : {"PRAGMA synchronous=FULL", "PRAGMA journal_size_limit=4194304", kSchema}) {
      if (sqlite3_exec(store->db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return store->Failure("prepare the table", damaged);
      }
    }
    // Both deletes return the length of the removed body, so `bytes` can be lowered without a
    // separate read. coalesce turns the NULL sum of an empty table into 0.
    const std::pair<Stmt*, const char*> statements[] = {
        {&store->insert_, "INSERT INTO incidents (idempotency_key, type, queued_at_ms, body) VALUES (?1, ?2, ?3, ?4)"},
        {&store->oldest_,
         "SELECT id, idempotency_key, type, queued_at_ms, body FROM incidents WHERE id > ?1 ORDER BY id LIMIT 1"},
        {&store->dropOldest_,
         "DELETE FROM incidents WHERE id = (SELECT id FROM incidents WHERE id <> ?1 ORDER BY id LIMIT 1) "
         "RETURNING length(body)"},
        {&store->remove_, "DELETE FROM incidents WHERE id = ?1 RETURNING length(body)"},
        {&store->head_, "SELECT queued_at_ms FROM incidents ORDER BY id LIMIT 1"},
        {&store->totals_, "SELECT count(*), coalesce(sum(length(body)), 0) FROM incidents"},
    };
    for (const auto& [stmt, sql] : statements) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(store->db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        return store->Failure("prepare", damaged);
      }
      stmt->reset(s);
    }
    {
      // Picks up what an earlier run left behind. From here on the totals are adjusted in step
      // with each change and not counted again.
      Use totals(store->totals_);
      if (sqlite3_step(*totals) != SQLITE_ROW) return store->Failure("count", damaged);
      store->count = static_cast<uint64_t>(sqlite3_column_int64(*totals, 0));
      store->bytes = static_cast<uint64_t>(sqlite3_column_int64(*totals, 1));
    }
    if (auto s = store->ReadHead(); !s) return store->Failure("read", damaged);
    return store;
  }

  ~FileStore() override {
    // The statements are finalized by hand because members are destroyed only after this body:
    // sqlite3_close refuses to close a connection that still has prepared statements.
    insert_.reset();
    oldest_.reset();
    dropOldest_.reset();
    remove_.reset();
    head_.reset();
    totals_.reset();
    sqlite3_close(db_);
  }

  // Drops and insert share one transaction. If any step fails, undo rolls the database back and
  // restores both totals, so no old incident is lost for a new one that was not stored.
  Result<size_t> Add(StoredIncident& incident, size_t maxIncidents, uint64_t maxBytes, int64_t keep) override {
    const uint64_t countBefore = count, bytesBefore = bytes;
    auto undo = [&](const char* what) -> Result<size_t> {
      // The message is taken before the ROLLBACK, which would replace it with its own result.
      const Error e = SqlError(what);
      (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      count = countBefore;
      bytes = bytesBefore;
      return std::unexpected(e);
    };
    // IMMEDIATE takes the write lock now, so a busy database shows up before anything has been
    // dropped.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return undo("begin");
    size_t dropped = 0;
    while (count + 1 > maxIncidents || bytes + incident.body.size() > maxBytes) {
      Use drop(dropOldest_);
      sqlite3_bind_int64(*drop, 1, keep);
      const int rc = sqlite3_step(*drop);
      if (rc == SQLITE_DONE) break;  // nothing left to drop
      if (rc != SQLITE_ROW) return undo("drop");
      bytes -= static_cast<uint64_t>(sqlite3_column_int64(*drop, 0));
      --count;
      ++dropped;
    }
    {
      Use ins(insert_);
      // SQLITE_STATIC makes no copy. The strings belong to `incident`, which outlives `ins`, and
      // `ins` clears the bindings at the end of this block.
      sqlite3_bind_text(*ins, 1, incident.key.data(), static_cast<int>(incident.key.size()), SQLITE_STATIC);
      sqlite3_bind_text(*ins, 2, incident.type.data(), static_cast<int>(incident.type.size()), SQLITE_STATIC);
      sqlite3_bind_int64(*ins, 3, incident.queuedAtMs);
      // Bound as a blob so that SQL length(body) counts bytes, as body.size() does. Stored as text
      // it would count characters, and the totals would drift with non-ASCII content.
      sqlite3_bind_blob64(*ins, 4, incident.body.data(), incident.body.size(), SQLITE_STATIC);
      if (sqlite3_step(*ins) != SQLITE_DONE) return undo("insert");
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return undo("commit");
    // The id and the larger totals are set only after the commit, so a failed insert leaves
    // `incident` without an id from this store.
    incident.id = sqlite3_last_insert_rowid(db_);
    ++count;
    bytes += incident.body.size();
    (void)ReadHead();
    return dropped;
  }

  Result<std::optional<StoredIncident>> Oldest(int64_t after) override {
    Use q(oldest_);
    sqlite3_bind_int64(*q, 1, after);
    const int rc = sqlite3_step(*q);
    if (rc == SQLITE_DONE) return std::optional<StoredIncident>();
    if (rc != SQLITE_ROW) return std::unexpected(SqlError("read"));
    StoredIncident i;
    i.id = sqlite3_column_int64(*q, 0);
    i.key = Text(*q, 1);
    i.type = Text(*q, 2);
    i.queuedAtMs = sqlite3_column_int64(*q, 3);
    const void* body = sqlite3_column_blob(*q, 4);
    i.body.assign(static_cast<const char*>(body), static_cast<size_t>(sqlite3_column_bytes(*q, 4)));
    return std::optional<StoredIncident>(std::move(i));
  }

  // A row means the incident was found, and its length comes off the totals. A missing id finishes
  // at once with SQLITE_DONE and leaves them alone.
  Status Remove(int64_t id) override {
    Use del(remove_);
    sqlite3_bind_int64(*del, 1, id);
    const int rc = sqlite3_step(*del);
    if (rc == SQLITE_ROW) {
      bytes -= static_cast<uint64_t>(sqlite3_column_int64(*del, 0));
      --count;
      // The statement completes (and commits) on its next step.
      if (sqlite3_step(*del) != SQLITE_DONE) return Fail(SqlError("remove"));
    } else if (rc != SQLITE_DONE) {
      return Fail(SqlError("remove"));
    }
    (void)ReadHead();
    return Ok();
  }

 private:
  FileStore() = default;

  // The file exists as a regular file of root's, closed to others, before
  // SQLite opens it (SQLite would create it readable by all; its journal
  // files take the database file's mode).
  static Status PrepareFile(const std::string& path) {
    const std::string dir = fs::path(path).parent_path().string();
    if (auto d = OpenOwnDirectory(dir, 0700, 0700); !d) return Fail(d.error());
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO. The checks below use the open descriptor, so they concern the very
    // file that was opened.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return Fail(OsError("open", path, errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail("{} is not a regular file", path);
    if (st.st_uid != ::geteuid()) return Fail("{} belongs to uid {}", path, st.st_uid);
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return Fail(OsError("chmod", path, errno));
    return Ok();
  }

  static std::string Text(sqlite3_stmt* s, int col) {
    // The text is fetched before its byte count, since fetching may convert the value and change
    // the count. A NULL column becomes an empty string.
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return t == nullptr ? std::string() : std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, col)));
  }

  // Only the first column of the first row is kept. Without a row `first` stays as it was, so for
  // the journal mode it remains empty and does not pass as "wal".
  Status Query(const char* sql, std::string* first) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) return Fail(SqlError(sql));
    Stmt s(raw);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) *first = Text(s.get(), 0);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(SqlError(sql));
    return Ok();
  }

  // Refreshes the time shown by GetStats. Add and Remove ignore a failure here, because their
  // change is already committed and the old value just stays in place.
  Status ReadHead() {
    Use h(head_);
    const int rc = sqlite3_step(*h);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(SqlError("read"));
    headQueuedAtMs = rc == SQLITE_ROW ? sqlite3_column_int64(*h, 0) : 0;
    return Ok();
  }

  [[nodiscard]] Error SqlError(const char* what) const {
    return Errorf("{}: {}", what, db_ != nullptr ? sqlite3_errmsg(db_) : "not open");
  }

  std::unexpected<Error> Failure(const char* what, bool* damaged) const {
    // The low byte of an extended code is the primary one: SQLITE_CORRUPT_VTAB is 267, and 267 &
    // 0xff is 11, SQLITE_CORRUPT. Variants of corruption are thus recognised too.
    const int code = db_ != nullptr ? (sqlite3_extended_errcode(db_) & 0xff) : SQLITE_CANTOPEN;
    *damaged = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
    return std::unexpected(SqlError(what));
  }

  sqlite3* db_ = nullptr;
  Stmt insert_, oldest_, dropOldest_, remove_, head_, totals_;
};

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whole mebibytes are shortened, so 3145728 prints as "3 MiB"; 1500000 is not a multiple and
// prints as "1500000 bytes".
std::string Bytes(uint64_t n) {
  if (n >= (uint64_t{1} << 20) && n % (uint64_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

}  // namespace

// Doubles the delay for each failure after the first, caps it, then picks a point in its upper
// half. With firstRetry 10 s, maxRetry 60 s and 4 failures, 10 grows to 20, 40 and 80 and is
// capped at 60; a jitter of 0.5 gives 60 - 30 + 15 = 45 s.
std::chrono::milliseconds RetryDelay(int failures, const OutboxOptions& o, double jitter) {
  std::chrono::milliseconds d = o.firstRetry;
  // Stopping at maxRetry keeps a long run of failures from overflowing the duration.
  for (int i = 1; i < failures && d < o.maxRetry; ++i) d *= 2;
  d = std::min(d, o.maxRetry);
  const auto half = d / 2;
  return d - half + std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(half.count()) * jitter));
}

std::string OutboxPath(const std::string& varDir) {
  return (fs::path(varDir) / "ProcessAnalysis" / "outbox" / "incidents.db").string();
}

// The memory store exists from the start, so Put has somewhere to go whatever happens to the file.
// An empty path leaves it as the only store.
Outbox::Outbox(OutboxOptions options) : options_(std::move(options)), memory_(std::make_unique<MemoryStore>()) {
  if (options_.path.empty()) return;
  bool damaged = false;
  auto opened = FileStore::Open(options_.path, &damaged);
  if (!opened && damaged) {
    // Kept for whoever wants to look at it; the outbox starts afresh.
    const std::string aside = fmt::format("{}.damaged-{}", options_.path, UnixMs(options_.wallClock()) / 1000);
    LOG(INFO) << fmt::format("Error: incident outbox [{}] is damaged ({}); it is moved to [{}] and a new one is made",
                             options_.path, opened.error(), aside);
    // The WAL belongs to the database it was written for and must move with it, or SQLite could
    // apply it to the new file. The suffix goes after the new name, so the set still fits
    // together. The failed Open has closed its connection by now.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      (void)::rename((options_.path + suffix).c_str(), (aside + suffix).c_str());
    }
    opened = FileStore::Open(options_.path, &damaged);
  }
  if (!opened) {
    LOG(INFO) << fmt::format(
        "Error: incident outbox [{}] could not be opened: {}; incidents are kept in memory until the daemon stops "
        "(at most {} incidents and {})",
        options_.path, opened.error(), options_.memoryMaxIncidents, Bytes(options_.memoryMaxBytes));
    return;
  }
  file_ = std::move(*opened);
  LOG(INFO) << fmt::format("Incident outbox [{}]: {} incident(s) wait to be sent", options_.path, file_->count);
}

Outbox::~Outbox() {
  Stop();
  JoinOrDetach(sender_);
}

void Outbox::Count(std::atomic<uint64_t> ModuleCounters::* counter, uint64_t n) {
  if (options_.counters && n > 0) (options_.counters.get()->*counter) += n;
}

std::string Outbox::NewKey() {
  // A random (version 4) UUID.
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // If the kernel gave too few bytes, the whole buffer is filled again from random_device.
  if (got < sizeof b) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Sets the version and variant bits: 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in byte
  // 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (size_t i = 0; i < sizeof b; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

Status Outbox::PutLocked(Store& store, StoredIncident& incident, size_t maxIncidents, uint64_t maxBytes) {
  // Ids are counted separately in each store, so the in-flight id protects an incident only in the
  // store it came from. 0 matches no incident.
  const int64_t keep = inFlight_ == &store ? inFlightId_ : 0;
  auto dropped = store.Add(incident, maxIncidents, maxBytes, keep);
  if (!dropped) return Fail(dropped.error());
  if (*dropped > 0) {
    Count(&ModuleCounters::incidentsDropped, *dropped);
    // One line per filling-up: Finish clears the flag after the outbox has drained, while the
    // counter goes on counting every drop.
    if (!fullLogged_) {
      fullLogged_ = true;
      LOG(INFO) << fmt::format(
          "Error: incident outbox is full (at most {} incidents and {}): the oldest waiting incidents are dropped "
          "until it drains (counted as incidents dropped)",
          maxIncidents, Bytes(maxBytes));
    }
  }
  return Ok();
}

bool Outbox::Put(std::string_view type, std::string body) {
  StoredIncident incident;
  incident.key = NewKey();
  incident.type = std::string(type);
  incident.body = std::move(body);
  incident.queuedAtMs = UnixMs(options_.wallClock());
  MutexLock lock(mu_);
  const uint64_t limit = file_ ? options_.maxBytes : options_.memoryMaxBytes;
  // Checked before anything is stored: a body larger than the whole outbox would push out the
  // waiting incidents and still not fit.
  if (incident.body.size() > limit) {
    Count(&ModuleCounters::incidentsDropped);
    LOG(INFO) << fmt::format("Error: a {} incident of {} bytes is larger than the incident outbox ({}); it is dropped",
                             incident.type, incident.body.size(), Bytes(limit));
    return false;
  }
  // Run compares this number to notice new work. It changes under the same lock as the store, so
  // the sender cannot see one without the other.
  ++puts_;
  if (file_) {
    auto stored = PutLocked(*file_, incident, options_.maxIncidents, options_.maxBytes);
    if (stored) {
      cv_.NotifyAll();
      return true;
    }
    if (!writeFailureLogged_) {
      writeFailureLogged_ = true;
      LOG(INFO) << fmt::format(
          "Error: incident outbox [{}] could not be written: {}; incidents are kept in memory until it can be "
          "written again",
          options_.path, stored.error());
    }
  }
  // Reached without a file or after a failed write. The next Put tries the file again, so both
  // stores can hold incidents at the same time.
  if (auto stored = PutLocked(*memory_, incident, options_.memoryMaxIncidents, options_.memoryMaxBytes); !stored) {
    // Memory does not fail; kept for the form.
    LOG(INFO) << "Error: an incident could not be kept: " << stored.error();
    return false;
  }
  cv_.NotifyAll();
  return true;
}

std::optional<Outbox::Head> Outbox::OldestLocked() {
  std::optional<Head> best;
  for (Store* s : {file_.get(), memory_.get()}) {
    if (s == nullptr || s->count == 0) continue;
    // Starting after lastDone passes over an incident that is finished but could not be deleted.
    auto oldest = s->Oldest(s->lastDone);
    if (!oldest) {
      LOG(INFO) << fmt::format("Error: incident outbox [{}] could not be read: {}", options_.path, oldest.error());
      continue;
    }
    if (!*oldest) continue;
    // Each store keeps its order; between the two the time of storing decides.
    if (!best || (*oldest)->queuedAtMs < best->incident.queuedAtMs) best = Head{s, std::move(**oldest)};
  }
  return best;
}

// Makes at most one delivery. The lock covers only the choice, so Put does not wait for the
// network; `head` is a copy and stays valid while the store changes.
Outbox::Step Outbox::DeliverDue(const Deliver& deliver) {
  std::optional<Head> head;
  {
    MutexLock lock(mu_);
    if (stopping_) return Step::Stopped;
    head = OldestLocked();
    if (!head) return Step::Empty;
    if (options_.clock() < nextAttempt_) return Step::NotDue;
    // Marks the incident before the lock is released, so that a Put into a full store drops
    // another one and WaitEmpty does not report an empty outbox yet.
    inFlight_ = head->store;
    inFlightId_ = head->incident.id;
  }
  Delivery outcome = Delivery::Failed;
  try {
    // An exception leaves the outcome at Failed, so the incident stays stored and is tried again.
    outcome = deliver(head->incident);
  } catch (const std::exception& e) {
    LOG(INFO) << "Error: sending an incident failed: " << e.what();
  }
  Finish(head->store, head->incident, outcome);
  switch (outcome) {
    case Delivery::Accepted: return Step::Accepted;
    case Delivery::Refused: return Step::Refused;
    case Delivery::Failed: break;
  }
  return Step::Failed;
}

void Outbox::Finish(Store* store, const StoredIncident& incident, Delivery outcome) {
  MutexLock lock(mu_);
  inFlight_ = nullptr;
  inFlightId_ = 0;
  if (outcome == Delivery::Failed) {
    Count(&ModuleCounters::incidentsFailed);
    ++failures_;
    if (!options_.jitter && !rng_) rng_ = std::make_unique<std::mt19937_64>(std::random_device{}());
    const double jitter = options_.jitter ? options_.jitter() : std::uniform_real_distribution<double>(0.0, 1.0)(*rng_);
    // The back-off is shared by the whole queue: until this time DeliverDue answers NotDue for
    // whichever incident is the oldest.
    nextAttempt_ = options_.clock() + RetryDelay(failures_, options_, jitter);
    cv_.NotifyAll();
    return;
  }
  failures_ = 0;
  nextAttempt_ = {};
  // Set before the removal, so that even a failed delete does not have the incident sent again in
  // this run.
  store->lastDone = std::max(store->lastDone, incident.id);
  if (auto s = store->Remove(incident.id); !s) {
    LOG(INFO) << fmt::format(
        "Error: incident outbox [{}]: a delivered incident could not be removed ({}); it may be sent again after a "
        "restart",
        options_.path, s.error());
  }
  if (outcome == Delivery::Accepted) {
    Count(&ModuleCounters::incidentsSent);
  } else {
    Count(&ModuleCounters::incidentsRefused);
    LOG(INFO) << fmt::format(
        "Error: the central service refuses the {} incident {} as such; it is given up and not sent again",
        incident.type, incident.key);
  }
  // Logged again once it fills up again after having drained to half.
  const bool drained =
      (!file_ || (file_->count * 2 <= options_.maxIncidents && file_->bytes * 2 <= options_.maxBytes)) &&
      memory_->count * 2 <= options_.memoryMaxIncidents && memory_->bytes * 2 <= options_.memoryMaxBytes;
  // With a limit of 1000 incidents this needs 500 or fewer, and half the bytes as well, in each
  // store in use. The gap keeps a queue hovering at its limit from logging over and over.
  if (drained) fullLogged_ = false;
  cv_.NotifyAll();
}

void Outbox::Start(Deliver deliver) {
  MutexLock lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  // Stored before the thread exists and not changed by a later Start, which returns early; Run can
  // therefore read it without the lock.
  deliver_ = std::move(deliver);
  sender_ = std::thread([this] { Run(); });
}

void Outbox::Run() {
  for (;;) {
    uint64_t seen = 0;
    {
      MutexLock lock(mu_);
      // Read before DeliverDue: an incident stored between its answer of Empty and the wait below
      // has already changed puts_, so the wait ends at once and the wake-up is not lost.
      seen = puts_;
    }
    const Step step = DeliverDue(deliver_);
    MutexLock lock(mu_);
    if (stopping_) return;
    switch (step) {
      case Step::Empty:
        while (!stopping_ && puts_ == seen) cv_.Wait(mu_);
        break;
      case Step::NotDue:
      case Step::Failed: {
        // Carries the remaining delay over to the steady clock that the wait uses: at 100 s with
        // the next attempt at 130 s, it waits 30 s. A notification from Put only restarts the wait
        // for the same deadline; stopping ends it early.
        const auto deadline = std::chrono::steady_clock::now() + (nextAttempt_ - options_.clock());
        while (!stopping_ && cv_.WaitUntil(mu_, deadline)) {}
        break;
      }
      case Step::Accepted:
      case Step::Refused:
      case Step::Stopped: break;
    }
  }
}

void Outbox::Stop() {
  MutexLock lock(mu_);
  if (stopping_) return;
  // Only asks the sender to end. A delivery under way is not interrupted; its result still goes
  // through Finish before Run sees the flag.
  stopping_ = true;
  cv_.NotifyAll();
  if (!started_) return;
  const uint64_t stored = file_ ? file_->count : 0;
  LOG(INFO) << fmt::format("Incident outbox: the sender stopped; {} incident(s) wait for the next start{}", stored,
                           memory_->count > 0 ? fmt::format(", {} kept in memory are lost", memory_->count) : "");
}

bool Outbox::WaitEmpty(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  for (;;) {
    // The in-flight check matters because Finish works on the stores after the delivery returns;
    // its notification wakes this loop to look again.
    if ((!file_ || file_->count == 0) && memory_->count == 0 && inFlight_ == nullptr) return true;
    if (!cv_.WaitUntil(mu_, deadline)) return false;
  }
}

Outbox::Stats Outbox::GetStats() const {
  MutexLock lock(mu_);
  Stats s;
  s.durable = file_ != nullptr;
  for (const Store* st : {file_.get(), memory_.get()}) {
    if (st == nullptr) continue;
    s.queued += st->count;
    s.bytes += st->bytes;
    // Takes the earlier head of the two stores, 0 meaning that none is known: heads of 5000 and
    // 3000 give 3000.
    if (st->count > 0 && st->headQueuedAtMs > 0 &&
        (s.oldestQueuedAtMs == 0 || st->headQueuedAtMs < s.oldestQueuedAtMs)) {
      s.oldestQueuedAtMs = st->headQueuedAtMs;
    }
  }
  s.inMemory = memory_->count;
  return s;
}

}  // namespace vx::processanalysis
