/*
 * Checks how grouped processes get their file facts: the home directory from getent, the path of
 * the script, then its hash, size, times and owner. The fixture puts a home, a SQLite cache and a
 * substitute for /proc into a temporary directory, and a scripted runner answers getent. Most
 * tests group one or more processes, pass the groups to EnrichProcessInfo and compare the fields
 * left in them. Options must be set before the enricher is built, since each call of Enricher()
 * hands over the current ones. Several tests change file owners or expect root as owner, so they
 * need to run as root.
 */
#include "internal/modules/processanalysis/analyzer/enricher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/modules/processanalysis/analyzer/grouping.h"
#include "pkg/common/files.h"
#include "support/test_util.h"

extern char** environ;

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vx::testing::LogCapture;
using vx::testing::TempDir;
using vx::testing::WriteFile;

// getent as the system would answer it, for users the test invents.
class PasswdRunner : public CommandRunner {
 public:
  std::map<std::string, std::string> entries;  // user -> getent output
  // Answers requests for exactly one user. A request naming several users falls through to status
  // 2 with no output, so their homes then have to come from single lookups.
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& = {}) override {
    ExecResult r;
    if (argv.size() == 3 && argv[0] == "getent" && argv[1] == "passwd") {
      if (auto it = entries.find(argv[2]); it != entries.end()) {
        r.out = it->second;
        r.exit_status = 0;
        return r;
      }
    }
    // getent exits with 2 when a key is not in the database.
    r.exit_status = 2;
    r.error = Error("exit status 2");
    return r;
  }
};

ProcessInfo Proc(std::string user, std::string path, int64_t pid) {
  ProcessInfo p;
  p.UserName = std::move(user);
  p.Path = std::move(path);
  p.Pid = pid;
  return p;
}

// A fixed time, so that a creation time taken from the clock can be compared exactly.
const auto kNow = std::chrono::system_clock::from_time_t(1700000000);

class EnricherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    // All these users share one home, so a test can give the same script to several users and let
    // the user name alone make the difference.
    for (const char* u : {"u", "c0", "c1", "c2", "c3", "c7", "cnone"}) {
      runner_.entries[u] = fmt::format("{}:x:1000:1000:gecos:{}:/bin/sh\n", u, home_.string());
    }
    db_ = cache::DatabaseManager::Create(tmp_ / "filesystem.db", container_);
    db_->setup();
    // This directory does not exist until a test creates it, so a PID has no working directory by
    // default and real processes on the machine cannot influence the result.
    options_.procRoot = tmp_ / "proc";
    options_.clock = [] { return kNow; };
  }

  // Built anew on each call, so changes to options_ made earlier in a test take effect. A test
  // that needs state to carry over between scans keeps one enricher instead.
  [[nodiscard]] ProcessInfoEnricher Enricher() const { return ProcessInfoEnricher(db_, nullptr, runner_, options_); }

  // Enriches the listed processes; the surviving group of (user, script), or null.
  std::shared_ptr<GroupProcessInfo> EnrichOne(const ProcessInfo& p, const ProcessDataMap& data = {}) {
    auto groups = GroupProcesses().GroupProcessInfo({p});
    Enricher().EnrichProcessInfo(groups, data);
    auto& scripts = groups[p.UserName];
    // A process without a path is looked up under "unknown". Null means that enrichment removed
    // the group, which differs from a group left without facts.
    auto it = scripts.find(p.Path.empty() ? "unknown" : p.Path);
    return it == scripts.end() ? nullptr : it->second;
  }

  TempDir tmp_;
  // Made canonical because the tests compare paths as strings, and the temporary directory may lie
  // behind a symlink. It is initialised from tmp_, which therefore has to be declared first.
  fs::path home_ = fs::canonical(tmp_.path()) / "home/u";
  mutable PasswdRunner runner_;
  Container container_;
  std::shared_ptr<cache::DatabaseManager> db_;
  EnricherOptions options_;
};

TEST_F(EnricherTest, HomeDirectoryFromPasswd) {
  // Five fields instead of the seven of a passwd entry, so there is no sixth field to take the
  // home from. The entry after it has all seven, with blanks around the line that must not matter.
  runner_.entries["five"] = "five:x:1:1:/home/five\n";
  runner_.entries["spaced"] = "  name:x:1000:1000:gecos:/home/name:/bin/sh \n";
  auto e = Enricher();
  EXPECT_EQ(e.getUserHomeDirectory("spaced").value(), "/home/name");
  EXPECT_EQ(e.getUserHomeDirectory("five").error().message(), "invalid passwd entry format");
  EXPECT_EQ(e.getUserHomeDirectory("nobody-known").error().message(), "exit status 2");
  // The real program for a user every system has.
  ProcessInfoEnricher real(nullptr, nullptr);
  EXPECT_EQ(real.getUserHomeDirectory("root").value(), "/root");
}

// getent with several keys, as the real program answers: one line per key
// found, in key order, exit status 2 when any was missing.
class BatchPasswdRunner : public CommandRunner {
 public:
  std::map<std::string, std::string> entries;  // key -> line
  std::vector<std::vector<std::string>> calls;
  // Keys start at index 2, after "getent" and "passwd". One missing key sets status 2 but keeps
  // the lines already found, so a caller must use the output of a failed run as well.
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& = {}) override {
    calls.push_back(argv);
    ExecResult r;
    r.exit_status = 0;
    for (size_t i = 2; i < argv.size(); ++i) {
      if (auto it = entries.find(argv[i]); it != entries.end()) {
        r.out += it->second;
      } else {
        r.exit_status = 2;
      }
    }
    if (r.exit_status != 0) r.error = Error("exit status 2");
    return r;
  }
};

TEST(EnricherHomes, OneProgramRunServesEveryUserOfAScan) {
  BatchPasswdRunner runner;
  runner.entries["alice"] = "alice:x:1501:1501::/home/alice:/bin/sh\n";
  runner.entries["bob"] = "bob:x:1502:1502::/srv/bob:/bin/sh\n";
  runner.entries["1503"] = "carol:x:1503:1503::/home/carol:/bin/sh\n";  // ps shows a uid for her
  runner.entries["dave"] = "dave:x:1504:1504:/home/dave\n";               // too few fields
  ProcessInfoEnricher e(nullptr, nullptr, runner);
  // The map is keyed by what was asked for, not by the name in the answer: carol's line must be
  // found under "1503" through its UID field.
  auto homes = e.getUserHomeDirectories({"alice", "bob", "1503", "dave", "nobody"});
  EXPECT_EQ(homes.at("alice").value(), "/home/alice");
  EXPECT_EQ(homes.at("bob").value(), "/srv/bob");
  EXPECT_EQ(homes.at("1503").value(), "/home/carol");
  // Those the batch did not answer get exactly the single lookup's answer.
  EXPECT_EQ(homes.at("dave").error().message(), "invalid passwd entry format");
  EXPECT_EQ(homes.at("nobody").error().message(), "exit status 2");
  // One batch and two single lookups, for dave and nobody. The batch has seven words: getent,
  // passwd and the five users.
  ASSERT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.calls[0].size(), 7u);
  EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"getent", "passwd", "dave"}));
}

TEST_F(EnricherTest, AChangedFileIsHashedAgain) {
  const auto script = home_ / "same-size.php";
  WriteFile(script, "<?php echo 'A';");
  auto e = Enricher();
  // Each call groups afresh but uses the same enricher and database, so a remembered hash could be
  // returned. The test needs that to tell a reused hash from a new one.
  auto hash = [&] {
    auto groups = GroupProcesses().GroupProcessInfo({Proc("u", script.string(), 0)});
    e.EnrichProcessInfo(groups, {});
    return groups["u"][script.string()]->Md5;
  };
  const std::string first = hash();
  EXPECT_EQ(hash(), first);
  // Same size, and the modification time put back: the change time still moves.
  struct stat before{};
  ASSERT_EQ(::stat(script.c_str(), &before), 0);
  WriteFile(script, "<?php echo 'B';");
  // Size (15 bytes both times) and modification time now equal those of the first version. A check
  // on these two alone would return the old hash.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, script.c_str(), times, 0), 0);
  EXPECT_NE(hash(), first);
}

TEST_F(EnricherTest, MarkersForEachSituation) {
  fs::create_directories(home_ / "sites/public_html");
  // Opening a FIFO for reading blocks until a writer appears, so the enricher would hang here if
  // it opened the file without checking its type.
  ASSERT_EQ(::mkfifo((home_ / "pipe.php").c_str(), 0644), 0);
  WriteFile(home_ / "ok.php", "<?php echo 1;");

  std::vector<ProcessInfo> procs = {
      Proc("u", "code", 11),           Proc("u", "/nonexistent/x.php", 12), Proc("u", "audit-empty", 13),
      Proc("u", "public_html/run.php", 14), Proc("u", (home_ / "pipe.php").string(), 15),
      Proc("u", "ok.php", 16),         Proc("u", "/proc/self/mem", 17)};
  // Joined to the processes by PID. PID 11 brings code to run, while PID 13 has an entry with
  // empty code, which leads to a different marker below.
  ProcessDataMap data = {{11, {{"pid", "11"}, {"path", ""}, {"runningcode", "echo 1;"}}},
                         {13, {{"pid", "13"}, {"path", ""}, {"runningcode", ""}}}};
  auto groups = GroupProcesses().GroupProcessInfo(procs);
  LogCapture logs;
  Enricher().EnrichProcessInfo(groups, data);

  struct Want {
    std::string script, fullPath;
    bool missing, hashed;
  };
  // FullPath carries the marker. For public_html/run.php the script does not exist but its
  // directory does, so the directory is stored and the file counts as missing. The FIFO exists and
  // so is not missing, though it gets no hash.
  for (const auto& w : std::vector<Want>{{"code", "Not Found", true, false},
                                         {"/nonexistent/x.php", "Missing", true, false},
                                         {"audit-empty", home_.string(), true, false},
                                         {"public_html/run.php", (home_ / "sites/public_html").string(), true, false},
                                         {(home_ / "pipe.php").string(), "Not Found", false, false},
                                         {"ok.php", (home_ / "ok.php").string(), false, true},
                                         {"/proc/self/mem", "", false, false}}) {
    SCOPED_TRACE(w.script);
    // Checked before the access below, because operator[] would insert a null pointer for an
    // absent script and the test would crash on it.
    ASSERT_TRUE(groups["u"].contains(w.script));
    const auto& g = *groups["u"][w.script];
    EXPECT_EQ(g.FullPath, w.fullPath);
    EXPECT_EQ(g.FileMissing, w.missing);
    EXPECT_EQ(!g.Md5.empty(), w.hashed);
  }
  const auto& code = *groups["u"]["code"];
  EXPECT_EQ(code.RunningCode, "echo 1;");
  // Running code has no file, so its creation time comes from the fixed clock, and modification
  // time and size stay empty.
  EXPECT_EQ(code.CreatedAt, FormatDateTime(1700000000));
  EXPECT_EQ(code.ModifiedAt, "");
  EXPECT_EQ(code.Size, 0);
  // The kernel lists this file as a regular one, but reading it from offset 0 fails, so the error
  // appears at the read and the facts stay blank.
  EXPECT_TRUE(logs.Contains("Error: getting file content: error while reading file: /proc/self/mem"));
  EXPECT_EQ(groups["u"]["/proc/self/mem"]->Permission, "");
}

TEST_F(EnricherTest, RegularFileGetsAllFacts) {
  const fs::path f = home_ / "ok.php";
  const std::string content = "<?php echo 'hello';";
  WriteFile(f, content);
  // Set explicitly so that the umask of the test run does not decide the permission string: 0640
  // gives -rw-r-----.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  auto g = EnrichOne(Proc("u", f.string(), 1));
  ASSERT_TRUE(g);
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(g->FullPath, f.string());
  EXPECT_EQ(g->Md5, Md5HashFromByte(content));
  EXPECT_EQ(g->Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(g->Permission, "-rw-r-----");
  EXPECT_EQ(g->UID, 0);
  EXPECT_EQ(g->GID, 0);
  EXPECT_EQ(g->UserOwner, "root");
  EXPECT_EQ(g->GroupOwner, "root");
  EXPECT_EQ(g->ModifiedAt, GetMTime(st));
  EXPECT_EQ(g->CreatedAt, GetCTime(st));
  EXPECT_FALSE(g->FileMissing);
  EXPECT_EQ(g->RunningCode, "");
}

TEST_F(EnricherTest, OwnerWithoutNameKeepsHashAndTimes) {
  const fs::path f = home_ / "orphan.php";
  WriteFile(f, "<?php 1;");
  // An owner that should have no passwd entry. The name lookup fails after hash and times are
  // known, and these must survive while owner and permission stay blank.
  ASSERT_EQ(::chown(f.c_str(), 54321, 54321), 0);
  LogCapture logs;
  auto g = EnrichOne(Proc("u", f.string(), 1));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Md5, Md5HashFromByte("<?php 1;"));
  EXPECT_NE(g->ModifiedAt, "");
  EXPECT_EQ(g->UserOwner, "");
  EXPECT_EQ(g->Permission, "");
  EXPECT_EQ(g->UID, 0);
  EXPECT_TRUE(logs.Contains("Error: getting file permission and ownership: error while getting file ownership: UID "
                            "can not be found: "));
  EXPECT_TRUE(logs.Contains(fmt::format(". Path [{}]", f.string())));
}

TEST_F(EnricherTest, FileAboveHashLimitIsNotHashed) {
  // The file below has 10 bytes against a limit of 4. It keeps its size and path and loses just
  // the hash.
  options_.maxHashBytes = 4;
  const fs::path f = home_ / "big.php";
  WriteFile(f, "0123456789");
  const int oldV = FLAGS_v;
  // The message is logged at verbosity 2. The flag is global to the process, so it is put back
  // right after the call.
  FLAGS_v = 2;
  LogCapture logs;
  auto g = EnrichOne(Proc("u", f.string(), 1));
  FLAGS_v = oldV;
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Md5, "");
  EXPECT_EQ(g->Size, 10);
  EXPECT_EQ(g->FullPath, f.string());
  EXPECT_TRUE(logs.Contains(fmt::format("File too large to hash (10 bytes, limit 4): {}", f.string())));
}

TEST_F(EnricherTest, UnknownUserKeepsGroupsUnenriched) {
  WriteFile(home_ / "ok.php", "x");
  LogCapture logs;
  auto g = EnrichOne(Proc("stranger", (home_ / "ok.php").string(), 1));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->FullPath, "");
  // Stays false, because without a home directory nothing was looked for. "Missing" is reserved
  // for files that were searched and not found.
  EXPECT_FALSE(g->FileMissing);
  EXPECT_EQ(g->Md5, "");
  EXPECT_TRUE(logs.Contains("Error: getting user home directory: exit status 2"));
}

TEST_F(EnricherTest, ResolvesThroughHomeCacheAndSearch) {
  auto e = Enricher();
  WriteFile(home_ / "wp-login.php", "a");
  EXPECT_EQ(e.resolveAbsolutePath("wp-login.php", home_, "u").value(), (home_ / "wp-login.php").string());

  // Three levels down is beyond the search.
  fs::create_directories(home_ / "site/x");
  WriteFile(home_ / "site/x/deep.php", "a");
  EXPECT_EQ(e.resolveAbsolutePath("deep.php", home_, "u").error().message(), "File not found");

  // Two levels down: the first in lexical order; dotted names count too.
  for (const char* d : {"b", "a", ".hidden"}) fs::create_directories(home_ / d);
  WriteFile(home_ / "b/dup.php", "b");
  WriteFile(home_ / "a/dup.php", "a");
  WriteFile(home_ / ".hidden/h.php", "h");
  // Both a and b hold the file and a wins. For directories, tested next, the order is the other
  // way round: b/pub wins over a/pub.
  EXPECT_EQ(e.resolveAbsolutePath("dup.php", home_, "u").value(), (home_ / "a/dup.php").string());
  EXPECT_EQ(e.resolveAbsolutePath("h.php", home_, "u").value(), (home_ / ".hidden/h.php").string());

  // A matching directory: the last one in lexical order.
  fs::create_directories(home_ / "a/pub");
  fs::create_directories(home_ / "b/pub");
  EXPECT_EQ(e.resolveAbsolutePath("pub/none.php", home_, "u").value(), (home_ / "b/pub").string());

  // The cache knows a stored path ending with the text.
  const fs::path stored = fs::canonical(tmp_.path()) / "elsewhere/cached.php";
  fs::create_directories(stored.parent_path());
  // The cached file itself is not created, and its directory lies outside the home, so the path
  // can come from nowhere but the database.
  GroupProcessInfo row;
  row.UserName = "u";
  row.FullPath = stored;
  row.Md5 = Md5HashFromByte("c");
  row.Count = 1;
  ASSERT_TRUE(db_->BulkInsertProcessInfos(std::vector<GroupProcessInfo>{row}));
  EXPECT_EQ(e.resolveAbsolutePath("cached.php", home_, "u").value(), stored.string());

  // The unclosed bracket would make an invalid pattern if the directory were used in a glob; the
  // search reports the directory instead.
  EXPECT_EQ(e.recursiveSearch("/tmp/[abc", "x.php").error().message(), "Home dir [/tmp/[abc] not found");
}

TEST_F(EnricherTest, RelativeScriptResolvesInProcessWorkingDirectory) {
  const fs::path work = fs::canonical(tmp_.path()) / "work";
  fs::create_directories(work);
  WriteFile(work / "rel.php", "r");
  fs::create_directories(tmp_ / "proc/4242");
  // Mirrors /proc/<pid>/cwd. The script is not in the home, so it can be found just by following
  // this link of PID 4242.
  fs::create_directory_symlink(work, tmp_ / "proc/4242/cwd");
  auto g = EnrichOne(Proc("u", "rel.php", 4242));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->FullPath, (work / "rel.php").string());
  EXPECT_EQ(g->Md5, Md5HashFromByte("r"));
}

TEST_F(EnricherTest, KnownVerdictsDropTheGroup) {
  const fs::path f = home_ / "known.php";
  WriteFile(f, "<?php known();");
  const std::string md5 = Md5HashFromByte("<?php known();");
  struct Case {
    std::string user;
    std::optional<int> verdict;
    bool kept;
  };
  // One file with one hash for six users, so the verdict has to be looked up per user. Verdicts 0,
  // 1 and 7 drop the group; 2, 3 and no stored row keep it.
  const std::vector<Case> cases = {{"c0", 0, false}, {"c1", 1, false}, {"c7", 7, false},
                                   {"c2", 2, true},  {"c3", 3, true},  {"cnone", std::nullopt, true}};
  for (const auto& c : cases) {
    if (!c.verdict) continue;
    GroupProcessInfo row;
    row.UserName = c.user;
    row.FullPath = f;
    row.Md5 = md5;
    row.Size = static_cast<int64_t>(fs::file_size(f));
    row.Count = 1;
    ASSERT_TRUE(db_->BulkInsertProcessInfos(std::vector<GroupProcessInfo>{row}));
    // The verdict is set through a second SQLite connection to the same file, after the row was
    // inserted, so the enricher has to read it from the database.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "filesystem.db").c_str(), &raw), SQLITE_OK);
    const std::string sql = fmt::format("UPDATE process_info SET scan_result = {} WHERE user = '{}'", *c.verdict, c.user);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  std::vector<ProcessInfo> procs;
  for (const auto& c : cases) procs.push_back(Proc(c.user, f.string(), 1));
  auto groups = GroupProcesses().GroupProcessInfo(procs);
  Enricher().EnrichProcessInfo(groups, {});
  for (const auto& c : cases) {
    EXPECT_EQ(groups[c.user].contains(f.string()), c.kept) << c.user;
  }
}

// A real interpreter runs a script from its working directory; the script is
// then deleted, and a same-named file elsewhere in the home must not stand in
// for it.
TEST_F(EnricherTest, DeletedScriptOfRunningPhpIsMissing) {
  if (std::system("command -v php >/dev/null 2>&1") != 0) GTEST_SKIP() << "php is not installed";
  const fs::path site = fs::canonical(tmp_.path()) / "site";
  fs::create_directories(site);
  const fs::path script = site / "s.php";
  WriteFile(script, "<?php sleep(30);");
  fs::create_directories(home_ / "www");
  WriteFile(home_ / "www/s.php", "<?php echo 'decoy';");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes the directory in the child alone. The script is then named relatively, and its
  // location is known from the child's working directory.
  posix_spawn_file_actions_addchdir_np(&actions, site.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char php[] = "php";
  char arg[] = "s.php";
  char* argv[] = {php, arg, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "php", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // A failed assertion returns from the test early, and this destructor still ends the
  // interpreter. It is set up after the spawn succeeded, so the PID is valid.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  // Wait (bounded) until the interpreter has the script open.
  bool open = false;
  // Up to 250 rounds of 20 ms, about five seconds. Without the wait the script could be deleted
  // before the interpreter has opened it.
  for (int i = 0; i < 250 && !open; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
      // With an error code, a descriptor closed in the meantime gives an empty path, which does
      // not match, instead of an exception.
      if (fs::read_symlink(e.path(), ec) == script) open = true;
    }
    if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(open) << "php did not open the script";

  options_.procRoot = "/proc";
  auto running = EnrichOne(Proc("u", "s.php", pid));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->FullPath, script.string());
  EXPECT_EQ(running->Md5, Md5HashFromByte("<?php sleep(30);"));

  // The process lives on and its working directory is still known, so the enricher can tell that
  // s.php is gone from there and must not fall back to the home.
  fs::remove(script);
  auto deleted = EnrichOne(Proc("u", "s.php", pid));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->FullPath, "Missing");
  EXPECT_TRUE(deleted->FileMissing);
  EXPECT_EQ(deleted->Md5, "");

  // Without the process's view, the search in the home finds the decoy.
  EXPECT_EQ(Enricher().resolveAbsolutePath("s.php", home_, "u").value(), (home_ / "www/s.php").string());
}

}  // namespace
}  // namespace vx::processanalysis
