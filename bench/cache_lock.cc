// How long a scan that meets hundreds of new scripts keeps the suite's other
// programs out of the shared scan result cache.
//
//   cache_lock DIR [ROUNDS] [SCRIPTS] [EXISTING_ROWS] [IO_LOAD]
//
// A real cache file in DIR (put it on a disk, not tmpfs: commits are fsyncs)
// holds EXISTING_ROWS rows (50000) of earlier scans. A separate process plays
// the suite's program that keeps the verdicts: its own connection, SQLite's
// busy timeout of 5 s, one short read/write transaction every 5 ms, each
// one's wait recorded. Meanwhile each round writes SCRIPTS (500) new scripts
// as a scan does (a lookup per script, then the list written) twice, side by
// side in alternating order: once through the daemon's cache writer
// (DatabaseManager::BulkInsertProcessInfos, short bounded transactions) and
// once as the writer did before (the whole list in one transaction, COMMIT
// waiting up to the busy timeout). IO_LOAD (1) keeps a thread writing and
// syncing 8 MB blocks beside the cache file, as a loaded host's disk is.
//
// Prints key=value lines; times in milliseconds.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/modules/processanalysis/cache/database_manager.h"
#include "pkg/di/container.h"

namespace {

namespace fs = std::filesystem;
using vx::processanalysis::GroupProcessInfo;
using vx::processanalysis::cache::DatabaseManager;
using vx::processanalysis::cache::DecodeHexPrefix;

int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // the same clock in both processes
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void Check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// One transaction of the suite's program.
struct Sample {
  int64_t start = 0;
  int64_t end = 0;
  int ok = 1;
};

// The suite's program: runs until `stop` has a byte or is closed, then writes
// its samples to `out`.
[[noreturn]] void Reader(const std::string& db, int stop, const std::string& out, int64_t rows) {
  sqlite3* c = nullptr;
  Check(sqlite3_open(db.c_str(), &c), c, "reader open");
  sqlite3_busy_timeout(c, 5000);
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* upd = nullptr;
  Check(sqlite3_prepare_v2(c, "SELECT scan_result FROM process_info WHERE id = ?", -1, &sel, nullptr), c, "prepare");
  Check(sqlite3_prepare_v2(c, "UPDATE process_info SET hash_checked_at = datetime('now') WHERE id = ?", -1, &upd,
                           nullptr),
        c, "prepare");
  ::fcntl(stop, F_SETFL, O_NONBLOCK);
  std::vector<Sample> samples;
  std::mt19937_64 rng(7);
  while (true) {
    char b = 0;
    if (::read(stop, &b, 1) >= 0) break;  // a byte, or EOF
    const auto id = static_cast<int64_t>(rng() % static_cast<uint64_t>(rows)) + 1;
    Sample s;
    s.start = NowNs();
    int rc = sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(sel, 1, id);
      while (sqlite3_step(sel) == SQLITE_ROW) {}
      sqlite3_reset(sel);
      sqlite3_bind_int64(upd, 1, id);
      rc = sqlite3_step(upd) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
      sqlite3_reset(upd);
      if (rc == SQLITE_OK) rc = sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    s.end = NowNs();
    s.ok = rc == SQLITE_OK ? 1 : 0;
    samples.push_back(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(Sample)));
  f.close();
  ::_exit(0);
}

// The writer as it was: the whole list in one transaction, one statement per
// SQLite parameter limit, COMMIT under the full busy timeout.
int64_t WriteAsBefore(sqlite3* db, const std::vector<GroupProcessInfo>& groups) {
  const int maxParams = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const size_t perStatement = static_cast<size_t>(std::max(1, maxParams / 8));
  Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "baseline begin");
  const int64_t begun = NowNs();
  for (size_t start = 0; start < groups.size(); start += perStatement) {
    const size_t n = std::min(perStatement, groups.size() - start);
    std::string sql =
        "INSERT INTO process_info (user, path, count, size, hash, is_sended_signature, scan_result, "
        "hash_checked_at) VALUES ";
    for (size_t i = 0; i < n; ++i) sql += "(?, ?, ?, ?, ?, ?, ?, ?),";
    sql.pop_back();
    sql += " ON CONFLICT DO UPDATE SET count = count + EXCLUDED.count;";
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), db, "baseline prepare");
    for (size_t i = 0; i < n; ++i) {
      const GroupProcessInfo& g = groups[start + i];
      const int b = static_cast<int>(i) * 8;
      const std::string hash = DecodeHexPrefix(g.Md5);
      sqlite3_bind_text(s, b + 1, g.UserName.data(), static_cast<int>(g.UserName.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, b + 2, g.FullPath.data(), static_cast<int>(g.FullPath.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, b + 3, g.Count);
      sqlite3_bind_int64(s, b + 4, g.Size);
      sqlite3_bind_blob(s, b + 5, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(s, b + 6, 0);
      sqlite3_bind_int64(s, b + 7, 0);
      sqlite3_bind_null(s, b + 8);
    }
    Check(sqlite3_step(s), db, "baseline insert");
    sqlite3_finalize(s);
  }
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "baseline commit");
  return NowNs() - begun;
}

// Writes 8 MB blocks and syncs them, over a 64 MB file, until stopped.
void IoLoad(const fs::path& file, const std::atomic<bool>& stop) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string block(8 << 20, 'x');
  off_t at = 0;
  while (!stop.load()) {
    if (::pwrite(fd, block.data(), block.size(), at) < 0) break;
    ::fdatasync(fd);
    at = (at + static_cast<off_t>(block.size())) % (64 << 20);
  }
  ::close(fd);
}

struct Arm {
  std::vector<int64_t> holds;   // longest transaction per round
  std::vector<int64_t> writes;  // the whole list, lookups excluded
  std::vector<std::pair<int64_t, int64_t>> windows;
  uint64_t transactions = 0;
  uint64_t retries = 0;
};

int64_t Max(const std::vector<int64_t>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
int64_t Median(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The reader's transactions that overlap one of the windows.
struct Waits {
  int64_t longest = 0;
  size_t count = 0;
  size_t failed = 0;
};
Waits WaitsIn(const std::vector<Sample>& samples, const std::vector<std::pair<int64_t, int64_t>>& windows) {
  Waits w;
  for (const auto& s : samples) {
    for (const auto& [from, to] : windows) {
      if (s.end < from || s.start > to) continue;
      w.longest = std::max(w.longest, s.end - s.start);
      ++w.count;
      if (s.ok == 0) ++w.failed;
      break;
    }
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cache_lock DIR [ROUNDS] [SCRIPTS] [EXISTING_ROWS] [IO_LOAD]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int scripts = argc > 3 ? std::atoi(argv[3]) : 500;
  const int64_t existing = argc > 4 ? std::atoll(argv[4]) : 50000;
  const bool ioLoad = argc > 5 ? std::atoi(argv[5]) != 0 : true;
  fs::create_directories(dir);
  const fs::path dbPath = dir / "filesystem.db";
  fs::remove(dbPath);

  // The file as a busy host's cache is: many users, many scripts seen before.
  std::mt19937_64 rng(42);
  uint64_t serial = 0;
  auto makeGroup = [&](int64_t n) {
    GroupProcessInfo g;
    g.UserName = fmt::format("user{:03}", rng() % 300);
    g.FullPath = fmt::format("/home/{}/public_html/wp-content/plugins/p{}/file{}.php", g.UserName, rng() % 500, n);
    g.Script = g.FullPath;
    g.Md5 = fmt::format("{:016x}{:016x}", rng(), ++serial);
    g.Size = static_cast<int64_t>(1000 + rng() % 200000);
    g.Count = 1 + static_cast<int64_t>(rng() % 3);
    return g;
  };
  {
    vx::Container setupContainer;
    auto m = DatabaseManager::Create(dbPath.string(), setupContainer);
    m->setup();
    std::vector<GroupProcessInfo> seed;
    for (int64_t i = 0; i < existing; ++i) seed.push_back(makeGroup(i));
    // Filled with no one waiting: one transaction is fine here.
    sqlite3* raw = nullptr;
    Check(sqlite3_open(dbPath.c_str(), &raw), raw, "open");
    (void)WriteAsBefore(raw, seed);
    sqlite3_close(raw);
  }

  int stopPipe[2];
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return 1;
  const std::string samplesFile = (dir / "reader.samples").string();
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(stopPipe[1]);
    Reader(dbPath.string(), stopPipe[0], samplesFile, existing);
  }
  ::close(stopPipe[0]);

  std::atomic<bool> stopLoad{false};
  std::thread load;
  if (ioLoad) load = std::thread(IoLoad, dir / "ioload.bin", std::cref(stopLoad));

  vx::Container container;
  auto ours = DatabaseManager::Create(dbPath.string(), container);
  ours->setup();
  sqlite3* before = nullptr;  // the previous writer's connection, opened as the daemon opened it
  Check(sqlite3_open_v2(dbPath.c_str(), &before, SQLITE_OPEN_READWRITE, nullptr), before, "open");
  sqlite3_busy_timeout(before, 5000);

  // The reader alone (with the disk load) first: its own floor.
  std::vector<std::pair<int64_t, int64_t>> idle{{NowNs(), 0}};
  std::this_thread::sleep_for(std::chrono::seconds(2));
  idle[0].second = NowNs();

  Arm base, mine;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool oursNow = (side == 0) == (r % 2 == 0);
      std::vector<GroupProcessInfo> groups;
      for (int i = 0; i < scripts; ++i) groups.push_back(makeGroup(i));
      // The scan asks about each script first (no row: all are new).
      for (const auto& g : groups) (void)ours->FindProcessInfo(g.UserName, g.Md5, g.Size);
      const int64_t from = NowNs();
      if (oursNow) {
        (void)ours->TakeWriteStats();
        auto n = ours->BulkInsertProcessInfos(groups);
        if (!n) {
          std::fprintf(stderr, "bulk insert: %s\n", n.error().message().c_str());
          return 1;
        }
        const auto st = ours->TakeWriteStats();
        mine.holds.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(st.longestHold).count());
        mine.transactions += st.transactions;
        mine.retries += st.retries;
      } else {
        base.holds.push_back(WriteAsBefore(before, groups));
        base.transactions += 1;
      }
      const int64_t to = NowNs();
      Arm& arm = oursNow ? mine : base;
      arm.writes.push_back(to - from);
      arm.windows.emplace_back(from, to);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  ::close(stopPipe[1]);
  int status = 0;
  ::waitpid(reader, &status, 0);
  stopLoad = true;
  if (load.joinable()) load.join();
  sqlite3_close(before);
  std::vector<Sample> samples;
  {
    std::ifstream f(samplesFile, std::ios::binary);
    Sample s;
    while (f.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
  }
  fs::remove(dir / "ioload.bin");

  const Waits floor = WaitsIn(samples, idle);
  const Waits wb = WaitsIn(samples, base.windows);
  const Waits wo = WaitsIn(samples, mine.windows);
  std::printf("rounds=%d scripts=%d existing_rows=%lld io_load=%d\n", rounds, scripts, static_cast<long long>(existing),
              ioLoad ? 1 : 0);
  std::printf("reader_alone_max_ms=%.1f reader_alone_transactions=%zu\n", Ms(floor.longest), floor.count);
  std::printf("base_hold_max_ms=%.1f base_hold_median_ms=%.1f base_write_median_ms=%.1f base_transactions=%llu\n",
              Ms(Max(base.holds)), Ms(Median(base.holds)), Ms(Median(base.writes)),
              static_cast<unsigned long long>(base.transactions));
  std::printf(
      "ours_hold_max_ms=%.1f ours_hold_median_ms=%.1f ours_write_median_ms=%.1f ours_transactions=%llu "
      "ours_retries=%llu\n",
      Ms(Max(mine.holds)), Ms(Median(mine.holds)), Ms(Median(mine.writes)),
      static_cast<unsigned long long>(mine.transactions), static_cast<unsigned long long>(mine.retries));
  std::printf("base_reader_max_wait_ms=%.1f base_reader_transactions=%zu base_reader_failed=%zu\n", Ms(wb.longest),
              wb.count, wb.failed);
  std::printf("ours_reader_max_wait_ms=%.1f ours_reader_transactions=%zu ours_reader_failed=%zu\n", Ms(wo.longest),
              wo.count, wo.failed);
  std::printf("hold_ratio=%.3f reader_wait_ratio=%.3f write_time_ratio=%.3f\n",
              Max(base.holds) > 0 ? static_cast<double>(Max(mine.holds)) / static_cast<double>(Max(base.holds)) : 0.0,
              wb.longest > 0 ? static_cast<double>(wo.longest) / static_cast<double>(wb.longest) : 0.0,
              Median(base.writes) > 0
                  ? static_cast<double>(Median(mine.writes)) / static_cast<double>(Median(base.writes))
                  : 0.0);
  return 0;
}
