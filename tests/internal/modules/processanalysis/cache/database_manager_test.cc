/*
 * Runs the process cache manager against real SQLite files in a temporary directory and checks
 * what ends up in the file, what lookups return and what is logged. The fixture gives a test its
 * own path and dependency container; Open creates a manager and then calls setup, which opens the
 * file, brings its table up to date and registers the manager in that container. Writes go in as
 * lists of groups, and RawDb or Peer connections to the same file read the rows back, plant older
 * tables, set verdicts or hold locks. A failure reaches the tests as an error result, a health
 * state or an "Error:" log line, so a LogCapture has to exist before the setup it watches. The
 * concurrency and retry tests rest on real sleeps, so their timings belong together.
 */
#include "internal/modules/processanalysis/cache/database_manager.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis::cache {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vx::testing::LogCapture;
using vx::testing::TempDir;

// 32 hex digits, stored as a 16-byte blob. They are lower case because RawDb::Query prints blobs
// in lower case and the expectations compare that text directly.
constexpr char kMd5A[] = "0123456789abcdef0123456789abcdef";
constexpr char kMd5B[] = "fedcba9876543210fedcba9876543210";

// Fills a group with one path in both Script and FullPath. The copy into Script has to come before
// the move into FullPath, or Script would be taken from a moved-from string.
GroupProcessInfo Group(std::string user, std::string path, std::string md5, int64_t size, int64_t count = 1) {
  GroupProcessInfo g;
  g.UserName = std::move(user);
  g.Script = path;
  g.FullPath = std::move(path);
  g.Md5 = std::move(md5);
  g.Size = size;
  g.Count = count;
  return g;
}

// A second connection to the same file, as another component of the suite has.
class RawDb {
 public:
  // sqlite3_open creates a missing file, which lets a test build an older table before the manager
  // has run. No busy timeout is set, so a statement that meets a lock fails at once instead of
  // waiting; Peer is the variant that waits. EXPECT is used because ASSERT returns from the
  // function, which a constructor does not allow.
  explicit RawDb(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    // SQLite allocates the message and the caller frees it. It stays null on success, where
    // sqlite3_free does nothing.
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
  // Each row's columns as text ("NULL" for NULL, hex for blobs).
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    // If prepare fails, this stays null: stepping it then yields no row and finalizing it is a
    // no-op, so the caller gets an empty result beside the reported failure.
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        // The type is read before the value because sqlite3_column_text can convert the column,
        // after which its type is no longer defined.
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_NULL: row.emplace_back("NULL"); break;
          case SQLITE_BLOB: {
            // For a zero-length blob this pointer is null, but the byte count is 0, so the loop
            // does not touch it and the result is x''.
            const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
            std::string hex = "x'";
            for (int k = 0; k < sqlite3_column_bytes(s, i); ++k) hex += fmt::format("{:02x}", b[k]);
            row.push_back(hex + "'");
            break;
          }
          // Numbers take this branch too and come back as decimal text, so a size of 10 is
          // compared as "10".
          default: row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
        }
      }
      rows.push_back(row);
    }
    // An unfinalized statement would make sqlite3_close in the destructor refuse to close the
    // connection.
    sqlite3_finalize(s);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// GoogleTest builds a new fixture object for every test, so neither files nor registrations carry
// over from one test to the next.
class DatabaseManagerTest : public ::testing::Test {
 protected:
  // Returns the manager even when setup could not open the file; tests of that case look at
  // IsOpen, the health state or the log. The busy argument is how long a write waits for another
  // connection's lock.
  std::shared_ptr<DatabaseManager> Open(std::chrono::milliseconds busy = kDefaultBusyTimeout) {
    auto m = DatabaseManager::Create(path_, container_, 0, busy);
    m->setup();
    return m;
  }

  // Declared first because path_ is built from it. Members are destroyed in reverse order, so the
  // directory object also outlives the container.
  TempDir tmp_;
  fs::path path_ = tmp_ / "filesystem.db";
  Container container_;
};

// Pins the exact schema, since other programs read the same file: names, declared types and column
// order all count, and the types are compared as spelled, "datetime" in lower case and "INTEGER"
// in upper case.
TEST_F(DatabaseManagerTest, SetupCreatesTableIndexesAndRegisters) {
  LogCapture logs;
  auto db = Open();
  auto resolved = container_.ResolveDependency<DatabaseManager>("databaseManager");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->get(), db.get());
  EXPECT_FALSE(logs.Contains("Error:"));

  RawDb raw(path_);
  EXPECT_EQ(raw.Query("SELECT name, type FROM pragma_table_info('process_info') ORDER BY cid"),
            (std::vector<std::vector<std::string>>{{"id", "INTEGER"},
                                                   {"created_at", "datetime"},
                                                   {"updated_at", "datetime"},
                                                   {"deleted_at", "datetime"},
                                                   {"user", "TEXT"},
                                                   {"path", "TEXT"},
                                                   {"size", "INTEGER"},
                                                   {"count", "INTEGER"},
                                                   {"hash", "BLOB"},
                                                   {"is_sended_signature", "numeric"},
                                                   {"scan_result", "INTEGER"},
                                                   {"hash_checked_at", "datetime"}}));
  // "unique" is quoted because it is an SQL keyword. The primary key does not show up here, as an
  // integer primary key is the row id itself and needs no index of its own.
  EXPECT_EQ(raw.Query("SELECT name, \"unique\" FROM pragma_index_list('process_info') ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"idx_is_sended_signature", "0"},
                                                   {"idx_name", "0"},
                                                   {"idx_path", "0"},
                                                   {"idx_process_info_deleted_at", "0"},
                                                   {"idx_process_info_hash_checked_at", "0"},
                                                   {"idx_process_info_scan_result", "0"},
                                                   {"idx_size", "0"},
                                                   {"idx_user", "0"},
                                                   {"idx_user_path_md5", "1"}}));
  // Despite its name this index does not cover the path. One user's identical content at two paths
  // therefore hits the same key, which is what makes the counts fold into one row.
  EXPECT_EQ(raw.Query("SELECT name FROM pragma_index_info('idx_user_path_md5')"),
            (std::vector<std::vector<std::string>>{{"user"}, {"hash"}}));

  // A second setup replaces the registration instead of failing on it.
  auto again = DatabaseManager::Create(path_, container_);
  // The first manager is still alive here, so comparing pointers shows that the container now
  // hands out the new one.
  again->setup();
  EXPECT_EQ(container_.ResolveDependency<DatabaseManager>("databaseManager")->get(), again.get());
  EXPECT_FALSE(logs.Contains("Error:"));
}

// The table starts with three of the twelve columns. The inner block closes the raw connection
// before the manager opens the file.
TEST_F(DatabaseManagerTest, OlderTableGainsMissingColumnsAndKeepsRows) {
  {
    RawDb raw(path_);
    raw.Exec("CREATE TABLE process_info (id integer PRIMARY KEY AUTOINCREMENT, user text, path text)");
    raw.Exec("INSERT INTO process_info (user, path) VALUES ('u', '/old.php')");
  }
  auto db = Open();
  RawDb raw(path_);
  EXPECT_EQ(raw.Query("SELECT count(*) FROM pragma_table_info('process_info')")[0][0], "12");
  // The old row shows NULL in the added scan_result column, whereas a row the manager inserts
  // itself starts at 0. Readers of this column have to cope with both.
  EXPECT_EQ(raw.Query("SELECT user, path, scan_result FROM process_info"),
            (std::vector<std::vector<std::string>>{{"u", "/old.php", "NULL"}}));
}

TEST_F(DatabaseManagerTest, ALinkPlantedAtTheCacheIsRefusedAndItsTargetUntouched) {
  const fs::path victim = tmp_ / "victim";
  { std::ofstream(victim) << "precious"; }
  // SQLite follows symbolic links by default, so without a refusal the open would reach the victim
  // file. Reading its content back shows that neither setup nor the insert wrote through the link.
  fs::create_symlink(victim, path_);
  LogCapture logs;
  auto db = Open();
  EXPECT_FALSE(db->IsOpen());
  EXPECT_FALSE(db->BulkInsertProcessInfos({Group("u", "/home/u/a.php", kMd5A, 10)}));
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious");
  EXPECT_TRUE(logs.Contains("Error: while opening database"));
}

// Quotes, newlines, LIKE wildcards, bytes that are not UTF-8 and SQL text have to come back byte
// for byte. The user name carries a quote and a comment mark too, so the lookup is put to the same
// test as the insert.
TEST_F(DatabaseManagerTest, HostileUserAndPathTextsAreStoredAndFoundVerbatim) {
  auto db = Open();
  const std::vector<std::string> paths = {
      "/home/u/a b.php",
      "/home/u/it's\".php",
      "/home/u/new\nline.php",
      "/home/u/100%_done.php",
      std::string("/home/u/\xff\xfe.php"),
      "/home/u/x'); DROP TABLE process_info; --.php",
  };
  std::vector<GroupProcessInfo> groups;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string md5 = kMd5A;
    // Gives each path its own hash by changing the first digit, '0' to '5' for the six paths. With
    // one shared hash the rows would fold into a single one, as the user is the same throughout.
    md5[0] = static_cast<char>('0' + i);
    groups.push_back(Group("u'; --", paths[i], md5, 10));
  }
  ASSERT_TRUE(db->BulkInsertProcessInfos(groups));
  for (const auto& g : groups) {
    auto row = db->GetProcessInfo(g.UserName, g.Md5, 10);
    ASSERT_TRUE(row) << g.FullPath;
    EXPECT_EQ(row->Path, g.FullPath);
  }
  RawDb raw(path_);
  // Six rows also show that the table outlived the path containing DROP TABLE.
  EXPECT_EQ(raw.Query("SELECT count(*) FROM process_info"), (std::vector<std::vector<std::string>>{{"6"}}));
}

// Follows one file step by step, so the counts expected later depend on the inserts before them.
TEST_F(DatabaseManagerTest, InsertCountsAndLookups) {
  auto db = Open();
  auto n = db->BulkInsertProcessInfos({Group("u", "/home/u/a.php", kMd5A, 10, 2)});
  ASSERT_TRUE(n) << n.error();
  // The result is the number of rows written, not of runs: the group has a count of 2 but makes
  // one row.
  EXPECT_EQ(*n, 1);

  RawDb raw(path_);
  // A new row starts with verdict 0 and the signature flag off, and the insert leaves all of the
  // time columns NULL.
  EXPECT_EQ(raw.Query("SELECT user, path, size, count, hash, is_sended_signature, scan_result, hash_checked_at, "
                      "created_at, updated_at, deleted_at FROM process_info"),
            (std::vector<std::vector<std::string>>{{"u", "/home/u/a.php", "10", "2", std::string("x'") + kMd5A + "'",
                                                    "0", "0", "NULL", "NULL", "NULL", "NULL"}}));

  auto row = db->GetProcessInfo("u", kMd5A, 10);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->ScanResult, 0);
  EXPECT_EQ(row->Count, 2);
  EXPECT_EQ(row->Path, "/home/u/a.php");
  // The row carries the raw 16 bytes, not the hex text that the lookup was given.
  EXPECT_EQ(row->Hash, DecodeHexPrefix(kMd5A));
  EXPECT_FALSE(row->IsSendedSignature);
  EXPECT_FALSE(row->HashCheckedAt.has_value());

  // Another size, another user, another hash: no row.
  EXPECT_FALSE(db->GetProcessInfo("u", kMd5A, 11));
  EXPECT_FALSE(db->GetProcessInfo("v", kMd5A, 10));
  EXPECT_FALSE(db->GetProcessInfo("u", kMd5B, 10));

  // Same user and content under another path, and twice in one list: the
  // first row keeps its path and size, only the count grows.
  ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "/home/u/copy.php", kMd5A, 99, 3),
                                          Group("u", "/home/u/copy2.php", kMd5A, 10, 4),
                                          Group("w", "/home/w/a.php", kMd5A, 10, 1)}));
  // The count is 2 from the first insert plus 3 and 4 from this list, so 9. The size stays 10
  // although one of the groups said 99. User w gets a separate row because the user is part of the
  // unique key.
  EXPECT_EQ(
      raw.Query("SELECT user, path, size, count FROM process_info ORDER BY user"),
      (std::vector<std::vector<std::string>>{{"u", "/home/u/a.php", "10", "9"}, {"w", "/home/w/a.php", "10", "1"}}));

  // Groups without a hash fold per user into one row holding the first path.
  ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "Missing", "", 0, 1), Group("u", "Not Found", "", 0, 2)}));
  // The condition matches a zero-length blob but not NULL. That difference matters for the
  // folding: a unique index treats NULLs as distinct, so rows with a NULL hash would pile up
  // instead of adding 1 and 2 to 3.
  EXPECT_EQ(raw.Query("SELECT path, count, hash FROM process_info WHERE hash = x''"),
            (std::vector<std::vector<std::string>>{{"Missing", "3", "x''"}}));
  auto hashless = db->GetProcessInfo("u", "", 0);
  ASSERT_TRUE(hashless) << hashless.error();
  EXPECT_EQ(hashless->Count, 3);

  // An empty list is a success with 0 rows, not an error.
  auto none = db->BulkInsertProcessInfos(std::vector<GroupProcessInfo>{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// Verdicts are remembered only while no other connection wrote to the file:
// a verdict the suite sets is seen at the next lookup, and a row this
// connection adds replaces the "no row" it remembered.
TEST_F(DatabaseManagerTest, RememberedVerdictsFollowEveryWriteToTheFile) {
  auto db = Open();
  ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "/home/u/a.php", kMd5A, 10)}));
  using Key = DatabaseManager::VerdictKey;
  // The first key has a row and the second has none, so the test covers both a remembered verdict
  // and a remembered absence.
  const std::vector<Key> keys{{"u", kMd5A, 10}, {"u", kMd5B, 10}};
  auto codes = [&] {
    std::vector<std::optional<int64_t>> out;
    // Answers come back in the order of the keys. A result has two layers: the outer one is a
    // failed lookup, shown as -1 here, and the inner one is empty when no row exists.
    for (auto& r : db->FindScanResults(keys)) {
      EXPECT_TRUE(r) << r.error();
      out.push_back(r ? *r : std::optional<int64_t>(-1));
    }
    return out;
  };
  using Codes = std::vector<std::optional<int64_t>>;
  EXPECT_EQ(codes(), (Codes{0, std::nullopt}));
  // Taken after the first lookup, which had to ask the database, so an equal number later means
  // the answers came from memory.
  const uint64_t asked = db->VerdictQueries();
  EXPECT_EQ(codes(), (Codes{0, std::nullopt}));
  EXPECT_EQ(db->VerdictQueries(), asked) << "an unchanged file is not asked again";

  // The suite's scanner sets a verdict through its own connection.
  RawDb(path_).Exec("UPDATE process_info SET scan_result = 2");
  EXPECT_EQ(codes(), (Codes{2, std::nullopt}));
  // This connection's own row for the key it had none for.
  ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "/home/u/b.php", kMd5B, 10)}));
  // The new row starts at 0, replacing the remembered absence of the second key, while the verdict
  // 2 of the first key stays.
  EXPECT_EQ(codes(), (Codes{2, 0}));
  // Its count only, on a key with a verdict: still remembered.
  const uint64_t before = db->VerdictQueries();
  // This hits an existing row and raises its count without touching the verdict. If such a write
  // dropped the remembered answers, repeated runs of a known script would cost a query each time.
  ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "/home/u/a.php", kMd5A, 10)}));
  EXPECT_EQ(codes(), (Codes{2, 0}));
  EXPECT_EQ(db->VerdictQueries(), before);
  // A row removed by another connection.
  RawDb(path_).Exec("DELETE FROM process_info WHERE scan_result = 2");
  EXPECT_EQ(codes(), (Codes{std::nullopt, 0}));
}

TEST_F(DatabaseManagerTest, VerdictRanksWhenDuplicatesExist) {
  // A file written before the unique index existed can hold several rows for
  // one user and content; the index then cannot be built.
  {
    RawDb raw(path_);
    raw.Exec(
        "CREATE TABLE process_info (id integer PRIMARY KEY AUTOINCREMENT, user text, path text, size integer, "
        "count integer, hash blob, is_sended_signature numeric, scan_result integer, hash_checked_at datetime)");
    // The rows go in as 0, 2, 1, 7, so the order of insertion does not match the order of the
    // codes. The placeholder {0} puts the code into both the path and the verdict, giving /p7 with
    // verdict 7.
    for (int code : {0, 2, 1, 7}) {
      raw.Exec(
          fmt::format("INSERT INTO process_info (user, path, size, count, hash, is_sended_signature, "
                      "scan_result, hash_checked_at) VALUES ('u', '/p{0}', 5, 1, x'{1}', 1, {0}, "
                      "'2024-01-02 03:04:05')",
                      code, kMd5A));
    }
  }
  LogCapture logs;
  auto db = Open();
  // Setup logs the failed index but keeps the file open, and the lookups below still work on it.
  EXPECT_TRUE(logs.Contains("Error: while creating tables: "));
  auto row = db->GetProcessInfo("u", kMd5A, 5);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->ScanResult, 7);
  EXPECT_TRUE(row->IsSendedSignature);
  EXPECT_EQ(row->HashCheckedAt, "2024-01-02 03:04:05");

  RawDb(path_).Exec("DELETE FROM process_info WHERE scan_result IN (7, 1)");
  // Without 7 and 1 the choice is between 0 and 2. Verdict 2 wins although the row with 0 was
  // inserted first, so it is the rank that decides and not the age of the row.
  EXPECT_EQ(db->GetProcessInfo("u", kMd5A, 5)->ScanResult, 2);
  // An unranked code sorts ahead of every ranked one.
  RawDb(path_).Exec("UPDATE process_info SET scan_result = 9 WHERE scan_result = 0");
  EXPECT_EQ(db->GetProcessInfo("u", kMd5A, 5)->ScanResult, 9);
}

TEST_F(DatabaseManagerTest, PathLookupMatchesStoredSuffixAndTakesWildcardsLiterally) {
  auto db = Open();
  // A raw string, so the backslash is a real character of the name. Together with _ and % it
  // covers the characters that a LIKE pattern with a backslash escape would treat specially.
  const std::string odd = R"(/home/u/w_x%y\z.php)";
  ASSERT_TRUE(
      db->BulkInsertProcessInfos({Group("u", "/home/u/public_html/index.php", kMd5A, 1), Group("u", odd, kMd5B, 1)}));
  struct Case {
    std::string path, user;
    std::string want;  // "" when nothing may be found
  };
  // The given text has to match the end of a stored path of that user, ignoring ASCII case, so
  // "index.ph" finds nothing. It need not begin at a slash: "y\z.php" starts in the middle of a
  // file name and is still found.
  for (const auto& c : std::vector<Case>{{"index.php", "u", "/home/u/public_html/index.php"},
                                         {"public_html/index.php", "u", "/home/u/public_html/index.php"},
                                         {"INDEX.PHP", "u", "/home/u/public_html/index.php"},
                                         {"index.php", "v", ""},
                                         {"other.php", "u", ""},
                                         {"index.ph", "u", ""},
                                         // A user's % and _ are characters of a file name, not wildcards.
                                         {"ind_x.php", "u", ""},
                                         {"%.php", "u", ""},
                                         {"%", "u", ""},
                                         {"_ndex.php", "u", ""},
                                         {R"(w_x%y\z.php)", "u", odd},
                                         {R"(y\z.php)", "u", odd},
                                         {R"(w_x%y.php)", "u", ""}}) {
    auto got = db->GetPathFromCache(c.path, c.user);
    EXPECT_EQ(got.has_value(), !c.want.empty()) << c.path << " " << c.user;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

// Decoding takes two digits at a time in either case and keeps what it had before the first bad
// pair. In "abzz01" the valid 01 after zz is dropped as well, and in "abc" the single digit left
// at the end is ignored.
TEST_F(DatabaseManagerTest, HexDecodingStopsAtFirstBadPair) {
  EXPECT_EQ(DecodeHexPrefix(""), "");
  EXPECT_EQ(DecodeHexPrefix("0aFF"), std::string("\x0a\xff", 2));
  EXPECT_EQ(DecodeHexPrefix("abzz01"), "\xab");
  EXPECT_EQ(DecodeHexPrefix("abc"), "\xab");
}

// Two threads share one manager and a third uses its own connection, so both locking inside a
// manager and locking between connections are exercised.
TEST_F(DatabaseManagerTest, ConcurrentWritersAndReadersAcrossConnections) {
  auto db = Open();
  auto other = DatabaseManager::Create(path_, container_);  // a second connection
  other->setup();
  constexpr int kRounds = 40;
  auto work = [&](DatabaseManager& m, const std::string& user) {
    for (int i = 0; i < kRounds; ++i) {
      // Every round adds 1 to a row that all three threads share and 1 to a row of the thread's
      // own user. A lost update would leave a count short.
      if (auto n = m.BulkInsertProcessInfos({Group("u", "/s.php", kMd5A, 7), Group(user, "/own.php", kMd5B, 7)}); !n) {
        ADD_FAILURE() << n.error();
      }
      if (auto r = m.GetProcessInfo("u", kMd5A, 7); !r) ADD_FAILURE() << r.error();
      if (auto p = m.GetPathFromCache("own.php", user); !p) ADD_FAILURE() << p.error();
    }
  };
  // std::thread copies its arguments, so the manager is passed through std::ref.
  std::thread t1(work, std::ref(*db), "a");
  std::thread t2(work, std::ref(*db), "b");
  std::thread t3(work, std::ref(*other), "c");
  t1.join();
  t2.join();
  t3.join();
  // Three threads of 40 rounds give 120 on the shared row, and 40 on each thread's own row below.
  EXPECT_EQ(db->GetProcessInfo("u", kMd5A, 7)->Count, 3 * kRounds);
  for (const char* user : {"a", "b", "c"}) EXPECT_EQ(db->GetProcessInfo(user, kMd5B, 7)->Count, kRounds);
}

// Both managers finish setup before the lock is taken, since setup needs the file as well.
TEST_F(DatabaseManagerTest, WriteLockOfAnotherConnectionWaitsForBusyTimeout) {
  auto db = Open(std::chrono::milliseconds(300));
  auto patient = DatabaseManager::Create(path_, container_, 0, std::chrono::seconds(5));
  patient->setup();
  RawDb locker(path_);
  locker.Exec("BEGIN EXCLUSIVE");

  const auto start = std::chrono::steady_clock::now();
  auto blocked = db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("database is locked"));
  // The timeout is 300 ms; the bound is set 50 ms lower to leave room for inexact waiting.
  EXPECT_GE(waited, std::chrono::milliseconds(250));

  // A lock released within the timeout is waited for.
  std::thread release([&] {
    // 100 ms is far below the patient manager's 5 seconds, so its write has to wait and then
    // succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    locker.Exec("COMMIT");
  });
  auto written = patient->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)});
  release.join();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 1);
}

// A connection of another program of the suite, with SQLite's busy timeout.
struct Peer {
  // Waits up to 5 seconds for a lock, so a blocked statement shows up as a delay rather than as an
  // immediate error.
  explicit Peer(const fs::path& p) {
    EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
  }
  ~Peer() { sqlite3_close(db); }
  // Returns the SQLite code instead of failing the test, so callers can count failures or roll
  // back.
  int Exec(const std::string& sql) const { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  sqlite3* db = nullptr;
};

TEST_F(DatabaseManagerTest, ALongListIsWrittenInShortTransactionsThatLetAWaitingWriterIn) {
  WriteLimits limits;
  // At most 25 rows per transaction, so 1000 rows need at least 40 transactions, the lower bound
  // checked below.
  limits.maxRows = 25;
  auto db = DatabaseManager::Create(path_, container_, 0, kDefaultBusyTimeout, limits);
  db->setup();
  std::vector<GroupProcessInfo> groups;
  // The hash is the index as 32 hex digits, so no two groups fold together: index 10 ends in 0a.
  for (int i = 0; i < 1000; ++i) groups.push_back(Group("u", fmt::format("/f{}.php", i), fmt::format("{:032x}", i), i));

  // The suite's program keeps writing while the list is written (a peer that
  // never pauses would spend the daemon's busy timeout: then the rest of the
  // list is not written, as with a locked cache).
  std::atomic<bool> done{false};
  // Plain integers are enough, because the peer thread alone changes them and they are read after
  // the join.
  int failed = 0, written = 0;
  std::thread peer([&] {
    Peer p(path_);
    for (int i = 0; !done.load(); ++i) {
      // IMMEDIATE takes the write lock at the start, so the waiting happens here and not halfway
      // through the transaction.
      const int rc = p.Exec("BEGIN IMMEDIATE");
      if (rc == SQLITE_OK &&
          p.Exec(fmt::format("INSERT INTO process_info (user, hash) VALUES ('suite', x'{:08x}')", i)) == SQLITE_OK &&
          p.Exec("COMMIT") == SQLITE_OK) {
        ++written;
      } else {
        ++failed;
        // Closes a transaction left open by a failed insert or commit, so the next BEGIN can work.
        // If BEGIN itself failed, this has nothing to undo and its result is ignored.
        p.Exec("ROLLBACK");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto n = db->BulkInsertProcessInfos(groups);
  // The peer is stopped and joined before any ASSERT. Returning from the test with a joinable
  // thread would end the whole program.
  done = true;
  peer.join();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1000);
  EXPECT_EQ(failed, 0);
  const WriteStats stats = db->TakeWriteStats();
  EXPECT_GE(stats.transactions, 1000u / 25);
  // The peer's rows landed between the list's first and last rows: it was
  // let in while the list was being written, not only after it.
  RawDb raw(path_);
  // Ids grow in insertion order here, as no row is deleted. A suite row with an id between the
  // first and last row of the list was therefore written in between.
  EXPECT_NE(raw.Query("SELECT count(*) FROM process_info WHERE user = 'suite' AND "
                      "id > (SELECT min(id) FROM process_info WHERE user = 'u') AND "
                      "id < (SELECT max(id) FROM process_info WHERE user = 'u')")[0][0],
            "0");
  EXPECT_GT(written, 0);
}

TEST_F(DatabaseManagerTest, CommitDoesNotKeepReadersOutWhileALongReaderStays) {
  auto db = Open();
  ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)}));
  // A reader in the middle of a long read: COMMIT cannot get the file to
  // itself, and while it waits no new reader gets in. The writer gives up
  // the attempt after a short wait and comes back.
  Peer longReader(path_);
  // BEGIN alone takes no lock. The SELECT after it takes the shared lock, and the open transaction
  // keeps it until the COMMIT in the release thread.
  ASSERT_EQ(longReader.Exec("BEGIN"), SQLITE_OK);
  ASSERT_EQ(longReader.Exec("SELECT count(*) FROM process_info"), SQLITE_OK);
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration longestRead{};
  std::thread reader([&] {
    Peer p(path_);
    while (!done.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      // A read that meets the waiting writer does not fail, thanks to the Peer's timeout, but its
      // wait is counted in longestRead.
      EXPECT_EQ(p.Exec("SELECT count(*) FROM process_info"), SQLITE_OK);
      longestRead = std::max(longestRead, std::chrono::steady_clock::now() - t0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    longReader.Exec("COMMIT");
  });
  auto n = db->BulkInsertProcessInfos({Group("u", "/b.php", kMd5B, 1)});
  release.join();
  // Set after the insert has returned and the long reader has gone, so the short reads cover the
  // whole time the writer was waiting.
  done = true;
  reader.join();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(db->GetProcessInfo("u", kMd5B, 1)->Path, "/b.php");
  // Shows that the writer really ran into the long reader; otherwise the limit on the read times
  // would prove nothing.
  EXPECT_GE(db->TakeWriteStats().retries, 1u);
  // Before, the short reads waited out the long one (600 ms) behind COMMIT.
  EXPECT_LT(longestRead, std::chrono::milliseconds(500));
}

TEST_F(DatabaseManagerTest, ReadOnlyFailureReopensAtMostThreeTimes) {
  auto db = Open();
  ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)}));
  // Removing the file under the open connection makes it read-only; a fresh
  // connection creates the file anew.
  for (int recovery = 1; recovery <= 3; ++recovery) {
    // Success here also shows that the previous recovery put a file back at this path.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    auto n = db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)});
    ASSERT_TRUE(n) << "recovery " << recovery << ": " << n.error();
    EXPECT_EQ(db->tryCount(), recovery);
    // The count is 1 in each round and does not grow, because the new file starts without rows.
    EXPECT_EQ(db->GetProcessInfo("u", kMd5A, 1)->Count, 1);
    EXPECT_EQ(container_.ResolveDependency<DatabaseManager>("databaseManager")->get(), db.get());
  }
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto n = db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)});
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message(), HasSubstr("attempt to write a readonly database"));
  // The fourth loss is not recovered by the write itself: the counter stays at 3 and no new file
  // appears.
  EXPECT_EQ(db->tryCount(), 3);
  EXPECT_FALSE(fs::exists(path_));

  // From then on it is read-only until it is opened again after a pause.
  const DatabaseManager::Health h = db->GetHealth();
  EXPECT_EQ(StateName(h.state), std::string("read-only"));
  // The three recovered writes do not count as failures; the one that was given up does.
  EXPECT_EQ(h.failures, 1u);
  EXPECT_THAT(h.lastError, HasSubstr("attempt to write a readonly database"));
  EXPECT_GT(h.nextAttemptUnix, 0);
  EXPECT_FALSE(db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)}));
  EXPECT_EQ(db->GetHealth().failures, 1u) << "a cache that stays read-only is one failure, not one per write";
  // With no pause a new attempt is due at once. The write that follows still fails, so reopening
  // is now left to MaybeReopen.
  db->SetRetryPauses(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  ASSERT_FALSE(db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)}));
  db->MaybeReopen();
  EXPECT_EQ(StateName(db->GetHealth().state), std::string("open"));
  // Three recoveries made by writes plus the one by MaybeReopen.
  EXPECT_EQ(db->GetHealth().reopens, 4u);
  ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)}));
  EXPECT_TRUE(fs::exists(path_));
}

// A cache that cannot be opened is tried again after a pause that grows, and
// used as soon as it opens.
TEST_F(DatabaseManagerTest, UnopenableCacheIsOpenedAgainAfterAGrowingPause) {
  // The directory does not exist yet. SQLite creates a missing file but not a missing directory,
  // so opening fails until the test makes it.
  const fs::path dir = tmp_ / "later";
  auto db = DatabaseManager::Create((dir / "filesystem.db").string(), container_);
  // Set before setup, because the failed open there already starts the first pause.
  db->SetRetryPauses(std::chrono::milliseconds(300), std::chrono::milliseconds(600));
  LogCapture logs;
  db->setup();
  DatabaseManager::Health h = db->GetHealth();
  EXPECT_EQ(StateName(h.state), std::string("unavailable"));
  EXPECT_EQ(h.failures, 1u);
  EXPECT_FALSE(h.lastError.empty());
  EXPECT_GT(h.lastErrorAtUnix, 0);
  db->MaybeReopen();  // not due yet
  EXPECT_EQ(db->GetHealth().failures, 1u);
  // The first pause is 300 ms, so after 350 ms the attempt is due. It fails and starts a pause of
  // 600 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  db->MaybeReopen();
  EXPECT_EQ(db->GetHealth().failures, 2u);
  EXPECT_TRUE(logs.Contains("Opening the scan result cache " + (dir / "filesystem.db").string() + " again"));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  db->MaybeReopen();  // the pause doubled to 600 ms
  EXPECT_EQ(db->GetHealth().failures, 2u);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // This makes 350 + 300 = 650 ms since the second failure, just past the 600 ms pause. A shorter
  // sleep here would find the attempt not yet due.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  db->MaybeReopen();
  h = db->GetHealth();
  EXPECT_EQ(StateName(h.state), std::string("open"));
  EXPECT_EQ(h.failures, 2u);
  // Counts attempts after setup, whether they worked or not: the failed one and this one.
  EXPECT_EQ(h.reopens, 2u);
  EXPECT_EQ(h.nextAttemptUnix, 0);
  // A manager that opens late registers itself then, so others can find it without a second setup
  // call.
  EXPECT_EQ(container_.ResolveDependency<DatabaseManager>("databaseManager")->get(), db.get());
  ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)}));
  EXPECT_EQ(db->GetProcessInfo("u", kMd5A, 1)->Count, 1);
}

TEST_F(DatabaseManagerTest, CacheFileIsClosedToOthers) {
  auto mode = [](const fs::path& p) { return fs::status(p).permissions(); };
  {
    auto db = Open();
    ASSERT_TRUE(db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)}));
  }
  // A file the manager creates is readable and writable by its owner and nobody else.
  EXPECT_EQ(mode(path_), fs::perms(0600));
  // A file an older release or the suite left readable by all is closed.
  fs::permissions(path_, fs::perms(0644));
  auto db = Open();
  // For an existing file the rights of others are removed but the group keeps its read access:
  // 0644 becomes 0640, not 0600.
  EXPECT_EQ(mode(path_), fs::perms(0640));
  EXPECT_EQ(db->GetProcessInfo("u", kMd5A, 1)->Path, "/a.php");
}

// Setup reports the failure in the log and returns normally. Lookups and writes on the closed
// manager then give errors, and the container does not offer it to anyone.
TEST_F(DatabaseManagerTest, UnopenableFileLeavesManagerUnregistered) {
  LogCapture logs;
  auto db = DatabaseManager::Create((tmp_ / "no/such/dir/filesystem.db").string(), container_);
  db->setup();
  EXPECT_TRUE(logs.Contains("Error: while opening database: "));
  EXPECT_FALSE(container_.ResolveDependency<DatabaseManager>("databaseManager"));
  EXPECT_FALSE(db->GetProcessInfo("u", kMd5A, 1));
  EXPECT_FALSE(db->GetPathFromCache("a.php", "u"));
  EXPECT_FALSE(db->BulkInsertProcessInfos({Group("u", "/a.php", kMd5A, 1)}));
}

// SQLite limits how many parameters one statement can bind, so a list this long has to be split.
// The total of 5000 must still add up over the pieces.
TEST_F(DatabaseManagerTest, LongListsAreSplitAtTheParameterLimit) {
  auto db = Open();
  std::vector<GroupProcessInfo> groups;
  for (int i = 0; i < 5000; ++i) groups.push_back(Group("u", fmt::format("/f{}.php", i), fmt::format("{:032x}", i), i));
  auto n = db->BulkInsertProcessInfos(groups);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 5000);
  // Looks up the last group, whose hash ends in 1387, to show that the final piece was written
  // too.
  EXPECT_EQ(db->GetProcessInfo("u", fmt::format("{:032x}", 4999), 4999)->Path, "/f4999.php");
}

}  // namespace
}  // namespace vx::processanalysis::cache
