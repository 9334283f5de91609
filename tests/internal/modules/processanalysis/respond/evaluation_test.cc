// The evaluation as a whole: gathering the cache's verdict, recording,
// deciding (decide/decision.h, tested as a table on its own) and the
// responses, with real child processes, real files and a real SQLite cache.

#include "internal/modules/processanalysis/respond/evaluation.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/incidents/fake_vantrixocli.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "pkg/auth/login.h"
#include "pkg/common/files.h"
#include "pkg/util/logging.h"
#include "support/central_standin.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeHandle;
using ::testing::IsEmpty;
using vx::testing::CentralStandin;
using vx::testing::FakeVantrixoCli;
using vx::testing::LogCapture;
using vx::testing::ReadFile;
using vx::testing::TempDir;
using vx::testing::WriteFile;
using Clock = std::chrono::system_clock;

constexpr char kSavePath[] = "/v2/services/process-analysis/save";
constexpr uid_t kUserUid = 1501;

// A real child process (as `uid` when given), killed and reaped at the end if
// still there.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& program = "", uid_t uid = 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
      std::vector<char*> cargv;
      for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
      cargv.push_back(nullptr);
      ::execvp(program.empty() ? argv[0].c_str() : program.c_str(), cargv.data());
      ::_exit(127);
    }
    // The child must have exec'ed before its /proc entry shows the program;
    // a loaded machine can take seconds for that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (ReadFile(fmt::format("/proc/{}/cmdline", pid_)).starts_with(argv[0] + '\0')) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] int64_t pid() const { return pid_; }
  // True when the child ended through SIGKILL within a few seconds.
  bool WaitKilled() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  [[nodiscard]] bool Running() const {
    int status = 0;
    return !reaped_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // The handle the listing would have taken on it.
  [[nodiscard]] std::shared_ptr<ProcessHandle> Pin() const {
    PinnedIdentity id{{pid_, ReadStartTicks("/proc", pid_).value_or(0)}, -1, 0, 0};
    id.uid = ParseUidFromStatus(ReadFile(fmt::format("/proc/{}/status", pid_))).value_or(-1);
    struct stat st{};
    if (::stat(fmt::format("/proc/{}/exe", pid_).c_str(), &st) == 0) {
      id.exeDev = st.st_dev;
      id.exeIno = st.st_ino;
    }
    auto p = PinnedProcess::Pin(id);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? std::shared_ptr<ProcessHandle>(*p) : nullptr;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

ProcessInfo Proc(const std::shared_ptr<ProcessHandle>& handle, const std::string& ruleType = "php",
                 Interpreter interpreter = Interpreter::Python) {
  ProcessInfo p;
  p.UserName = "alice";
  p.Pid = handle ? handle->pid() : 0;
  p.Uid = handle ? handle->identity().uid : 0;
  p.Command = "process " + std::to_string(p.Pid);
  p.ProcessLine = "alice " + std::to_string(p.Pid) + " ... " + p.Command;
  p.MonitoringTool = "ps aux";
  p.RuleName = "php script";
  p.RuleType = ruleType;
  auto ev = std::make_shared<ProcessEvidence>();
  ev->handle = handle;
  ev->interpreter = interpreter;
  p.Evidence = ev;
  return p;
}

std::shared_ptr<GroupProcessInfo> Group(const std::string& user, const std::string& script,
                                        std::vector<ProcessInfo> procs) {
  auto g = std::make_shared<GroupProcessInfo>();
  g->UserName = user;
  g->Script = script;
  g->Count = static_cast<int64_t>(procs.size());
  for (auto& p : procs) {
    p.UserName = user;
    p.Path = script;
  }
  g->ProcessInfos = std::move(procs);
  g->Evidence = std::make_shared<GroupEvidence>();
  return g;
}

GroupedMap Map(const std::shared_ptr<GroupProcessInfo>& g) { return GroupedMap{{g->UserName, {{g->Script, g}}}}; }

Clock::time_point MTime(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// `t` cut to whole seconds, as SetMTime stores it.
Clock::time_point MTimeSeconds(Clock::time_point t) { return Clock::from_time_t(Clock::to_time_t(t)); }

void SetMTime(const fs::path& p, Clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

class EvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start());
    api::ServerInfo info;
    info.License = "KEY-1";
    api_ = std::make_unique<api::VantrixoApi>(standin_.url(), info, dir_.path().string(),
                                              api::ApiOptions{.Timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(auth::Login(*api_, "KEY-1", false));
    standin_.ClearRequests();
    handler_ = std::make_unique<CommunicationHandler>(*api_, Signature(cli_.path(), DefaultRunner()));
    db_ = cache::DatabaseManager::Create((dir_ / "filesystem.db").string(), container_);
    db_->setup();
    store_ = std::make_unique<DatabaseScanResultStore>(*db_);
    fs::create_directories(codesDir_);
    ::chmod(codesDir_.c_str(), 0700);
    WriteFile(codesDir_ / "leftover.php", "<?php old");
    now_ = Clock::now();
    ev_ = NewResultEvaluation(*store_, *handler_, Options(codesDir_.string()));
  }

  EvaluationOptions Options(const std::string& dir) {
    return EvaluationOptions{.runningCodesDir = dir,
                             .procRoot = "/proc",
                             .tickers = tickers_.Factory(),
                             .clock =
                                 [this] {
                                   std::lock_guard lock(clockMu_);
                                   return now_;
                                 },
                             .reportOnly = false,
                             .counters = std::make_shared<ModuleCounters>(),
                             .watch = {},
                             .systemFiles = NoSystemFiles(),
                             .signing = nullptr};
  }
  // The test's programs are copies of system programs: none is taken for one
  // unless a test says so.
  SystemFilesOptions NoSystemFiles() const {
    SystemFilesOptions o;
    o.dpkgInfoDir = (dir_ / "no-dpkg").string();
    o.dpkgStatusFile = (dir_ / "no-dpkg/status").string();
    o.rpmDbDirs = {};
    o.systemDirs = {};
    o.softwareDirs = {};
    return o;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(clockMu_);
    now_ += d;
  }

  // Gives the file of `g` the verdict `code`, as the suite's scanner would.
  void SetVerdict(const std::shared_ptr<GroupProcessInfo>& g, int64_t code) {
    ASSERT_TRUE(store_->BulkInsertProcessInfos({g}));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "filesystem.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        fmt::format("UPDATE process_info SET scan_result = {} WHERE user = '{}'", code, g->UserName);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // A script file, found and hashed as enrichment does, in the group.
  void WithScript(const std::shared_ptr<GroupProcessInfo>& g, const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    WriteFile(p, content);
    ScriptFile& f = g->Evidence->file;
    g->Evidence->located = true;
    f.state = ScriptFile::State::Hashed;
    f.name = p.string();
    f.fd = std::make_shared<UniqueFd>(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ::fstat(f.fd->get(), &f.st);
    f.md5 = Md5HashFromByte(content);
    g->FullPath = p.string();
    g->Md5 = f.md5;
    g->Size = static_cast<int64_t>(content.size());
    g->CreatedAt = FormatDateTime(::time(nullptr));
  }

  // Those sent so far, once the outbox has sent what waits.
  std::vector<nlohmann::json> Incidents() const {
    EXPECT_TRUE(handler_->outbox().WaitEmpty(std::chrono::seconds(10)));
    std::vector<nlohmann::json> out;
    for (const auto& r : standin_.Requests(kSavePath)) {
      const auto body = r.Json();
      for (const auto& i : body["incidents"]) out.push_back(i);
    }
    return out;
  }

  std::shared_ptr<ManualTicker> CheckTicker() { return tickers_.Get(0); }
  std::shared_ptr<ManualTicker> CleanTicker() { return tickers_.Get(1); }

  TempDir dir_;
  fs::path codesDir_ = dir_ / "vx_running_codes";
  FakeVantrixoCli cli_{dir_};
  CentralStandin standin_{CentralStandin::Options{.license = "KEY-1"}};
  std::unique_ptr<api::VantrixoApi> api_;
  std::unique_ptr<CommunicationHandler> handler_;
  Container container_;
  std::shared_ptr<cache::DatabaseManager> db_;
  std::unique_ptr<DatabaseScanResultStore> store_;
  ManualTickers tickers_;
  std::mutex clockMu_;
  Clock::time_point now_;  // guarded by clockMu_
  std::shared_ptr<ResultEvaluation> ev_;
};

TEST_F(EvaluationTest, CreationEmptiesTheDirectoryAndStartsBothLoops) {
  EXPECT_TRUE(fs::is_directory(codesDir_));
  EXPECT_THAT(fs::directory_iterator(codesDir_) == fs::directory_iterator(), true);
  ASSERT_NE(CheckTicker(), nullptr);
  ASSERT_NE(CleanTicker(), nullptr);
  EXPECT_EQ(CheckTicker()->interval(), std::chrono::seconds(10));
  EXPECT_EQ(CleanTicker()->interval(), std::chrono::seconds(600));

  LogCapture log;
  const fs::path blocked = dir_ / "file-in-the-way";
  WriteFile(blocked, "x");
  ManualTickers other;
  auto opts = Options((blocked / "codes").string());
  opts.tickers = other.Factory();
  auto ev = NewResultEvaluation(*store_, *handler_, opts);
  EXPECT_TRUE(log.Contains("Error: while getting running codes directory: "));
  EXPECT_EQ(ev->RunningCodesDir(), (blocked / "codes").string());
}

// What each decision does, end to end. The decisions themselves are the
// table of decide/decision_test.cc.
TEST_F(EvaluationTest, ResponsesFollowTheDecisions) {
  enum class File { Hashed, Deleted, Unresolved };
  struct Case {
    std::string name;
    File file;
    std::optional<int64_t> verdict;  // nullopt: first time seen
    std::string toolOutput;
    std::string reason;
    bool killed;
    std::string incident;  // "" for none
    size_t signatures;
  };
  const std::vector<Case> cases{
      {"first_seen", File::Hashed, std::nullopt, "", "Process is unknown. Skipping.", false, "", 0},
      {"clean", File::Hashed, 1, "", "", false, "", 0},
      {"malware", File::Hashed, 2, "", "Malware detected", true, "Killed", 0},
      {"deleted", File::Deleted, std::nullopt, "", "File is missing, but directory matched", true, "Killed", 0},
      {"unresolved", File::Unresolved, std::nullopt, "", "Script and directory match not found. Skipping.", false, "",
       0},
      {"other_verdict", File::Hashed, 4, "ok\n", "", false, "Inspecting", 1},
      {"signature_refused", File::Hashed, 5, "Signature already created!\n", "", false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.ClearRequests();
    cli_.Answer(c.toolOutput);
    const size_t callsBefore = cli_.Calls().size();
    Child proc({"sleep", "300"});
    ASSERT_GT(proc.pid(), 0);
    auto g = Group("u_" + c.name, "/home/u/" + c.name + ".php", {Proc(proc.Pin())});
    const std::string content = "<?php /*" + c.name + "*/";
    const Clock::time_point old = Clock::now() - std::chrono::hours(1);
    if (c.file != File::Unresolved) {
      WithScript(g, c.name + ".php", content);
      SetMTime(g->FullPath, old);
    } else {
      g->Evidence->located = true;
    }
    if (c.file == File::Deleted) g->Evidence->file.state = ScriptFile::State::Deleted;
    if (c.verdict) SetVerdict(g, *c.verdict);
    LogCapture log;

    ev_->EvaluateResult(Map(g));

    EXPECT_EQ(g->Reason, c.reason);
    if (c.killed) {
      EXPECT_TRUE(proc.WaitKilled());
      EXPECT_TRUE(log.Contains(fmt::format("Killing process [{}]", proc.pid())));
      EXPECT_TRUE(log.Contains("Process killed successfully"));
    } else {
      EXPECT_TRUE(proc.Running());
    }
    const auto incidents = Incidents();
    if (c.incident.empty()) {
      EXPECT_THAT(incidents, IsEmpty());
    } else {
      ASSERT_EQ(incidents.size(), 1u);
      EXPECT_EQ(incidents[0]["IncidentType"], c.incident);
      EXPECT_EQ(incidents[0]["Incident"], "ProcessAnalysis");
      EXPECT_EQ(incidents[0]["GroupProcessInfo"]["reason"], c.reason);
    }
    const auto calls = cli_.Calls();
    ASSERT_EQ(calls.size() - callsBefore, c.signatures);
    if (c.signatures > 0) {
      // A root-private copy of what was hashed is signed, and removed after.
      const std::string path = calls.back().back().substr(std::string("--path=").size());
      EXPECT_THAT(path, ::testing::MatchesRegex(codesDir_.string() + "/signing-[a-z0-9]+\\.php"));
      EXPECT_FALSE(fs::exists(path));
    }
    if (c.name == "malware") {
      EXPECT_GT(MTime(g->FullPath), old + std::chrono::minutes(30));
      EXPECT_EQ(ReadFile(g->FullPath), content);
    } else if (c.file == File::Hashed) {
      EXPECT_EQ(MTime(g->FullPath), MTimeSeconds(old));
    }
    if (c.name == "deleted") {
      EXPECT_TRUE(
          log.Contains(fmt::format("\nIN-MEMORY PHP hack detected! Path from process title: {}. \nFile is "
                                   "missing, but directory matched. \nFull process line was: [{}]",
                                   g->Script, g->ProcessInfos[0].ProcessLine)));
    }
    if (c.name == "first_seen") {
      EXPECT_TRUE(log.Contains(fmt::format("Process is unknown. Skipping. UserName: [{}] Path: [{}] Size: [{}]",
                                           g->UserName, g->FullPath, g->Size)));
    }
  }
}

TEST_F(EvaluationTest, WhatIsSignedIsWhatWasHashed) {
  cli_.Answer("ok\n");
  Child proc({"sleep", "300"});
  auto g = Group("swapper", "/home/u/s.php", {Proc(proc.Pin())});
  WithScript(g, "s.php", "<?php /* as hashed */");
  SetVerdict(g, 4);
  // The owner rewrites the file between the hash and the signature.
  WriteFile(dir_ / "s.php", "<?php /* a popular clean file */");
  LogCapture log;
  ev_->EvaluateResult(Map(g));
  EXPECT_THAT(cli_.Calls(), IsEmpty());
  EXPECT_THAT(Incidents(), IsEmpty());
  EXPECT_TRUE(log.Contains("changed since it was hashed"));
}

TEST_F(EvaluationTest, ALockedCacheIsNoAnswer) {
  cli_.Answer("ok\n");
  // Another component of the suite holds the cache file locked.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "filesystem.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto locked =
      cache::DatabaseManager::Create((dir_ / "filesystem.db").string(), container_, 0, std::chrono::milliseconds(50));
  locked->setup();
  DatabaseScanResultStore store(*locked);
  ManualTickers tickers;
  auto opts = Options((dir_ / "codes2").string());
  opts.tickers = tickers.Factory();
  auto ev = NewResultEvaluation(store, *handler_, opts);

  Child proc({"sleep", "300"});
  auto first = Group("fresh", "/home/u/fresh.php", {Proc(proc.Pin())});
  WithScript(first, "fresh.php", "<?php /* clean, never seen */");
  auto second = Group("fresh", "/home/u/fresh2.php", {Proc(proc.Pin())});
  WithScript(second, "fresh2.php", "<?php /* clean too */");
  GroupedMap both{{"fresh", {{first->Script, first}, {second->Script, second}}}};
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  ev->EvaluateResult(both);
  // One lookup waits for the lock; the rest of the pass does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_THAT(cli_.Calls(), IsEmpty());
  EXPECT_THAT(Incidents(), IsEmpty());
  EXPECT_TRUE(proc.Running());
  EXPECT_EQ(ev->waited(), 2u);
  EXPECT_TRUE(log.Contains("Error: scan result cache lookup failed: "));
  EXPECT_TRUE(log.Contains("2 script(s) wait for the next scan"));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(EvaluationTest, KillStopsAtAValidatingProcessSparesLowIdsAndReportsOnlyTheKilled) {
  Child first({"sleep", "300"});
  Child validating({"sleep", "301"});
  Child after({"sleep", "302"});
  auto g =
      Group("alice", "/home/alice/a.php", {Proc(first.Pin()), Proc(validating.Pin(), "validating"), Proc(after.Pin())});
  WithScript(g, "a.php", "<?php evil();");
  SetVerdict(g, 2);
  LogCapture log;
  ev_->EvaluateResult(Map(g));
  EXPECT_TRUE(first.WaitKilled());
  EXPECT_TRUE(validating.Running());
  EXPECT_TRUE(after.Running());
  EXPECT_TRUE(log.Contains(fmt::format("Skipping process [{}] because it is a validating process", validating.pid())));
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  const auto& reported = incidents[0]["GroupProcessInfo"];
  EXPECT_EQ(reported["count"], 1);
  EXPECT_EQ(reported["process_infos"].size(), 1u);
  EXPECT_EQ(reported["process_infos"][0]["pid"], first.pid());

  // Ids and user ids of 1000 or below are left running, silently; with none
  // killed, no "Killed" incident is sent.
  auto low = std::make_shared<FakeHandle>();
  low->id = PinnedIdentity{{999, 1}, 0, 0, 0};
  auto system = Group("root", "/srv/s.php", {Proc(low)});
  WithScript(system, "s.php", "<?php system();");
  SetVerdict(system, 2);
  LogCapture quiet;
  ev_->EvaluateResult(Map(system));
  EXPECT_THAT(low->Signals(), IsEmpty());
  EXPECT_FALSE(quiet.Contains("Killing process [999]"));
  EXPECT_EQ(Incidents().size(), 1u);
}

// The listed process exited and its PID went to another between the listing
// and the response: nothing is signalled and nothing is reported as killed.
TEST_F(EvaluationTest, AProcessWhosePidWasReusedIsNeverSignalled) {
  auto gone = std::make_shared<FakeHandle>();
  gone->id = PinnedIdentity{{424242, 77}, kUserUid, 0, 0};
  auto g = Group("alice", "/home/alice/ghost.php", {Proc(gone)});
  g->Evidence->located = true;
  g->Evidence->file.state = ScriptFile::State::Deleted;
  gone->gone = true;  // what the handle's identity check finds at the response
  LogCapture log;
  ev_->EvaluateResult(Map(g));
  EXPECT_THAT(gone->Signals(), IsEmpty());
  EXPECT_TRUE(log.Contains("Process [424242] is gone or is no longer the listed process; it is not killed"));
  EXPECT_FALSE(log.Contains("Killing process"));
  EXPECT_THAT(Incidents(), IsEmpty());

  // A php process that no longer holds the script it was listed with.
  Child php({"sleep", "300"});
  auto moved = Group("alice", "/home/alice/m.php", {Proc(php.Pin(), "php", Interpreter::PhpCli)});
  WithScript(moved, "m.php", "<?php moved();");
  SetVerdict(moved, 2);
  ev_->EvaluateResult(Map(moved));
  EXPECT_TRUE(php.Running());
  EXPECT_TRUE(log.Contains(fmt::format("Process [{}] does not run {}; it is not killed", php.pid(), moved->FullPath)));
}

// A kill that fails is counted with its error; one that works names its
// user, script and rule on one line beside the usual ones.
TEST_F(EvaluationTest, KillsNameTheirUserScriptAndRuleAndFailuresAreCounted) {
  auto opts = Options(codesDir_.string());
  const auto counters = opts.counters;
  ev_ = NewResultEvaluation(*store_, *handler_, std::move(opts));
  auto refused = std::make_shared<FakeHandle>();
  refused->id = PinnedIdentity{{424243, 78}, kUserUid, 0, 0};
  refused->refuseSignal = true;
  auto g = Group("alice", "/home/alice/gone.php", {Proc(refused)});
  g->Evidence->located = true;
  g->Evidence->file.state = ScriptFile::State::Deleted;
  LogCapture log;
  ev_->EvaluateResult(Map(g));
  EXPECT_TRUE(log.Contains("Error: Failed to kill process: signal process 424243: Operation not permitted"));
  const LastError e = counters->errors.Get(ErrorKind::kKillFailed);
  EXPECT_EQ(e.count, 1u);
  EXPECT_EQ(e.text,
            "process [424243] of alice running /home/alice/gone.php: signal process 424243: Operation not "
            "permitted");
  EXPECT_GT(e.atUnix, 0);

  Child proc({"sleep", "300"});
  auto killed = Group("bob", "/home/bob/m.php", {Proc(proc.Pin())});
  killed->ProcessInfos[0].RuleName = "php-script";
  WithScript(killed, "m.php", "<?php /*m*/");
  SetVerdict(killed, 2);
  ev_->EvaluateResult(Map(killed));
  EXPECT_TRUE(proc.WaitKilled());
  EXPECT_TRUE(log.Contains(fmt::format("Killing process [{}]", proc.pid())));
  EXPECT_TRUE(log.Contains(fmt::format("Killed process [{}] of bob running {} (rule php-script): Malware detected",
                                       proc.pid(), killed->Script)));
}

TEST_F(EvaluationTest, ValidatingGroupIsEvaluatedOncePerProcess) {
  cli_.Answer("ok\n");
  Child a({"sleep", "300"});
  Child b({"sleep", "301"});
  auto make = [&](const Child& c) {
    auto g = Group("val", "/home/val/v.php", {Proc(c.Pin(), "validating")});
    WithScript(g, "v.php", "<?php validate();");
    return g;
  };
  SetVerdict(make(a), 4);
  ev_->EvaluateResult(Map(make(a)));
  ev_->EvaluateResult(Map(make(a)));
  EXPECT_EQ(cli_.Calls().size(), 1u);
  ev_->EvaluateResult(Map(make(b)));
  EXPECT_EQ(cli_.Calls().size(), 2u);
  ASSERT_EQ(Incidents().size(), 2u);
  EXPECT_EQ(Incidents()[0]["IncidentType"], "Inspecting");
}

std::shared_ptr<GroupProcessInfo> CodeGroup(const std::shared_ptr<ProcessHandle>& h, const std::string& code,
                                            const std::string& createdAt, const fs::path& codesDir) {
  auto g = Group("alice", (codesDir / (Md5HashFromByte(code) + ".php")).string(), {Proc(h)});
  g->FullPath = "Not Found";
  g->FileMissing = true;
  g->RunningCode = code;
  g->CreatedAt = createdAt;
  return g;
}

// Report-only: every decision is made as usual, but each act is only logged
// and counted: nothing killed, signed, touched, written out or reported.
TEST_F(EvaluationTest, ReportOnlyLogsAndCountsWhatWouldBeDone) {
  ManualTickers tickers;
  auto opts = Options(codesDir_.string());
  opts.tickers = tickers.Factory();
  opts.reportOnly = true;
  auto ev = NewResultEvaluation(*store_, *handler_, opts);
  ModuleCounters& c = *opts.counters;
  cli_.Answer("ok\n");
  const Clock::time_point old = Clock::now() - std::chrono::hours(1);

  Child malware({"sleep", "300"});
  Child deleted({"sleep", "301"});
  Child inspected({"sleep", "302"});
  Child code({"sleep", "303"});
  auto gm = Group("u_malware", "/home/u/m.php", {Proc(malware.Pin())});
  WithScript(gm, "m.php", "<?php /*malware*/");
  SetMTime(gm->FullPath, old);
  SetVerdict(gm, 2);
  auto gd = Group("u_deleted", "/home/u/d.php", {Proc(deleted.Pin())});
  WithScript(gd, "d.php", "<?php /*deleted*/");
  gd->Evidence->file.state = ScriptFile::State::Deleted;
  auto gi = Group("u_inspected", "/home/u/i.php", {Proc(inspected.Pin())});
  WithScript(gi, "i.php", "<?php /*inspected*/");
  SetVerdict(gi, 4);
  auto gc = CodeGroup(code.Pin(), "sleep(300);", FormatDateTime(::time(nullptr)), codesDir_);
  GroupedMap all = Map(gm);
  for (const auto& g : std::vector{gd, gi, gc}) all[g->UserName][g->Script] = g;
  LogCapture log;
  const auto heldBefore = logging::RepeatsHeldBack();

  // The next scans find the same processes: each is reported and counted once.
  for (int scan = 0; scan < 3; ++scan) ev->EvaluateResult(all);

  // The lines that lead to an act are said once per group; the repeats are counted.
  EXPECT_EQ(log.Count("Malware detected. UserName: [u_malware]"), 1);
  EXPECT_EQ(log.Count("No process of /home/u/m.php was killed; no incident is sent"), 1);
  EXPECT_EQ(log.Count("No process of /home/u/d.php was killed; no incident is sent"), 1);
  const auto held = logging::RepeatsHeldBack();
  auto delta = [&](const char* line) {
    auto before = heldBefore.find(line);
    auto after = held.find(line);
    return (after == held.end() ? 0 : after->second) - (before == heldBefore.end() ? 0 : before->second);
  };
  EXPECT_EQ(delta("malware_detected"), 2u);
  EXPECT_EQ(delta("nothing_killed"), 2u);  // the second and third scans; the first kills (would)

  for (Child* p : {&malware, &deleted, &inspected, &code}) EXPECT_TRUE(p->Running());
  EXPECT_THAT(Incidents(), IsEmpty());
  EXPECT_THAT(cli_.Calls(), IsEmpty());
  EXPECT_EQ(MTime(gm->FullPath), MTimeSeconds(old));
  EXPECT_TRUE(fs::is_empty(codesDir_));
  EXPECT_TRUE(ev->ObservedGroups().empty());
  EXPECT_TRUE(log.Contains(
      fmt::format("Would kill process [{}] of u_malware running /home/u/m.php: Malware detected", malware.pid())));
  EXPECT_TRUE(log.Contains(
      fmt::format("Would kill process [{}] of u_deleted running /home/u/d.php: File is missing, but directory matched",
                  deleted.pid())));
  EXPECT_TRUE(
      log.Contains(fmt::format("Would create signature of {} (MD5 {}) run by u_inspected", gi->FullPath, gi->Md5)));
  EXPECT_TRUE(log.Contains(fmt::format("Would watch the running code of process [{}]", code.pid())));
  EXPECT_FALSE(log.Contains("Killing process"));
  EXPECT_EQ(log.Count("Would kill process"), 2);
  EXPECT_EQ(c.wouldKill, 2u);
  EXPECT_EQ(c.wouldSign, 1u);
  EXPECT_EQ(c.wouldWatch, 1u);
  EXPECT_EQ(c.kills + c.signatures + c.incidentsSent + c.incidentsFailed, 0u);
  EXPECT_EQ(c.groupsKill, 6u);
  EXPECT_EQ(c.groupsInspect, 3u);
  EXPECT_EQ(c.groupsWatch, 3u);
}

TEST_F(EvaluationTest, RunningCodeIsWrittenOnceForRootAloneAndWatchedForThreeHours) {
  Child proc({"sleep", "300"});
  const auto created = Clock::to_time_t(Clock::now());
  {
    std::lock_guard lock(clockMu_);
    now_ = Clock::from_time_t(created);
  }
  const std::string code = "echo 'hi'; sleep(300);";
  const fs::path file = codesDir_ / (Md5HashFromByte(code) + ".php");
  LogCapture log;

  ev_->EvaluateResult(Map(CodeGroup(proc.Pin(), code, FormatDateTime(created), codesDir_)));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(ReadFile(file), "<?php\n" + code + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(log.Contains("Created running code file: " + file.string()));
  ASSERT_EQ(ev_->ObservedGroups().size(), 1u);
  EXPECT_EQ(ev_->ObservedGroups()[0].RunningCodeFilePath, file.string());

  // The same code again while its file exists: not observed twice.
  ev_->EvaluateResult(Map(CodeGroup(proc.Pin(), code, FormatDateTime(created), codesDir_)));
  EXPECT_EQ(ev_->ObservedGroups().size(), 1u);
  EXPECT_EQ(log.Count("Created running code file: "), 1);

  // Exactly three hours still counts as young: the file's times are renewed.
  const auto old = Clock::now() - std::chrono::hours(1);
  SetMTime(file, old);
  Advance(std::chrono::hours(3));
  ASSERT_TRUE(CheckTicker()->TickAndWait());
  EXPECT_GT(MTime(file), old + std::chrono::minutes(30));
  EXPECT_EQ(ev_->ObservedGroups().size(), 1u);
  EXPECT_THAT(cli_.Calls(), IsEmpty());

  // One second more: a signature from the file, then it is dropped.
  cli_.Answer("ok\n");
  Advance(std::chrono::seconds(1));
  ASSERT_TRUE(CheckTicker()->TickAndWait());
  EXPECT_TRUE(log.Contains("Send file to API [" + file.string() + "]"));
  ASSERT_EQ(cli_.Calls().size(), 1u);
  EXPECT_EQ(cli_.Calls()[0].back(), "--path=" + file.string());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(ev_->ObservedGroups(), IsEmpty());
  EXPECT_TRUE(proc.Running());
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  const auto& g = incidents[0]["GroupProcessInfo"];
  EXPECT_EQ(incidents[0]["IncidentType"], "Inspecting");
  EXPECT_EQ(g["reason"], "Running code file is older than 3 hours");
  EXPECT_EQ(g["running_code"], code);
  EXPECT_EQ(g["script"], file.string());
  EXPECT_EQ(g["running_code_file_path"], file.string());
  EXPECT_EQ(g["process_infos"][0]["path"], file.string());
}

// A scratch directory taken from the daemon before a use (here its own,
// opened to all, with a link planted in it) is moved aside unchanged and a
// private one made in its place: running code is written and watched as usual.
TEST_F(EvaluationTest, AScratchDirectoryOthersMayWriteToIsTakenBackBeforeUse) {
  Child proc({"sleep", "300"});
  ASSERT_EQ(::chmod(codesDir_.c_str(), 01777), 0);
  fs::create_symlink(dir_ / "elsewhere", codesDir_ / "planted");
  const std::string code = "echo 'planted dir';";
  LogCapture log;
  ev_->EvaluateResult(Map(CodeGroup(proc.Pin(), code, FormatDateTime(::time(nullptr)), codesDir_)));
  EXPECT_TRUE(fs::exists(codesDir_ / (Md5HashFromByte(code) + ".php")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(codesDir_ / "planted")));
  EXPECT_EQ(fs::status(codesDir_).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(log.Contains("moved aside unchanged to " + codesDir_.string() + "."));
  EXPECT_EQ(ev_->ObservedGroups().size(), 1u);
  EXPECT_TRUE(proc.Running());
}

TEST_F(EvaluationTest, RemovedRunningCodeFileGetsTheProcessesKilled) {
  Child proc({"sleep", "300"});
  ev_->EvaluateResult(Map(CodeGroup(proc.Pin(), "system('id');", FormatDateTime(::time(nullptr)), codesDir_)));
  ASSERT_EQ(ev_->ObservedGroups().size(), 1u);
  const std::string file = ev_->ObservedGroups()[0].RunningCodeFilePath;
  fs::remove(file);
  // A scan before the check does not write it again.
  ev_->EvaluateResult(Map(CodeGroup(proc.Pin(), "system('id');", FormatDateTime(::time(nullptr)), codesDir_)));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(CheckTicker()->TickAndWait());
  EXPECT_TRUE(proc.WaitKilled());
  EXPECT_THAT(ev_->ObservedGroups(), IsEmpty());
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["IncidentType"], "Killed");
  EXPECT_EQ(incidents[0]["GroupProcessInfo"]["reason"], "Running code file is missing");
}

// Only a file proven gone counts as removed by the scanner: one the check
// cannot look at (no permission, an I/O error, a loop) keeps its processes
// running.
TEST_F(EvaluationTest, ARunningCodeFileThatCannotBeLookedAtIsNotMissing) {
  struct Files : HostFiles {
    std::atomic<int> lstatError{0};
    int Lstat(const std::string& path, struct stat& st) const override {
      if (const int err = lstatError.load(); err != 0 && path.ends_with(".php")) return err;
      return HostFiles::Lstat(path, st);
    }
  } files;
  EvaluationOptions opts = Options(codesDir_.string());
  opts.files = &files;
  auto ev = NewResultEvaluation(*store_, *handler_, std::move(opts));
  Child proc({"sleep", "300"});
  ev->EvaluateResult(Map(CodeGroup(proc.Pin(), "system('id');", FormatDateTime(::time(nullptr)), codesDir_)));
  ASSERT_EQ(ev->ObservedGroups().size(), 1u);
  for (const int err : {EACCES, EIO, ELOOP}) {
    files.lstatError = err;
    ev->CheckRunningCodes();
    EXPECT_TRUE(proc.Running()) << ErrnoText(err);
    EXPECT_EQ(ev->ObservedGroups().size(), 1u) << ErrnoText(err);
  }
  files.lstatError = ENOENT;
  ev->CheckRunningCodes();
  EXPECT_TRUE(proc.WaitKilled());
  EXPECT_THAT(ev->ObservedGroups(), IsEmpty());
}

TEST_F(EvaluationTest, UnreadableCreationTimeDropsTheFileSilently) {
  Child proc({"sleep", "300"});
  ev_->EvaluateResult(Map(CodeGroup(proc.Pin(), "echo 2;", "yesterday noon", codesDir_)));
  ASSERT_EQ(ev_->ObservedGroups().size(), 1u);
  const std::string file = ev_->ObservedGroups()[0].RunningCodeFilePath;
  LogCapture log;
  ASSERT_TRUE(CheckTicker()->TickAndWait());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(ev_->ObservedGroups(), IsEmpty());
  EXPECT_THAT(log.messages(), IsEmpty());
  EXPECT_TRUE(proc.Running());
}

std::string RunCall(const std::string& program) {
  return "$x = '%3C%3Fphp%20%20%20run%28%22" + program + "%20%26%20%3E%20';";
}

// A program that a hosting user's running code started, and the processes
// that use it, of that user and of root.
class StartedProgramTest : public EvaluationTest {
 protected:
  void SetUp() override {
    EvaluationTest::SetUp();
    fs::create_directories(dir_ / "bin");
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod((dir_ / "bin").c_str(), 0755);
    fs::copy_file("/bin/sleep", miner_);
    ASSERT_EQ(::chown(miner_.c_str(), kUserUid, kUserUid), 0);
    fs::copy_file("/bin/sleep", rootTool_);
  }
  fs::path miner_ = dir_ / "bin/miner";
  fs::path rootTool_ = dir_ / "bin/root-tool";
};

TEST_F(StartedProgramTest, ProgramIsSignedAndItsUsersOfThatUserKilled) {
  Child php({"sleep", "300"}, "", kUserUid);
  Child miner({"miner", "300"}, miner_.string(), kUserUid);
  Child rootMiner({"miner", "301"}, miner_.string());  // root runs the same file: not the user's process
  cli_.Answer("published\n");
  LogCapture log;
  auto g = CodeGroup(php.Pin(), RunCall(miner_.string()), FormatDateTime(::time(nullptr)), codesDir_);

  ev_->EvaluateResult(Map(g));

  EXPECT_EQ(g->Reason, "Running code contains binary code");
  EXPECT_EQ(g->EmbeddedBinary, miner_.string());
  const auto calls = cli_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  ASSERT_EQ(call.size(), 8u);
  // A private copy is signed, under the name the program's path gives.
  EXPECT_THAT(call[2], ::testing::MatchesRegex("--path=" + codesDir_.string() + "/signing-[a-z0-9]+"));
  EXPECT_EQ(call[4], "--name=ProcessAnalysis." + Md5HashFromByte(miner_.string()));
  EXPECT_TRUE(log.Contains("Signature created successfully: published"));
  EXPECT_TRUE(php.WaitKilled());
  EXPECT_TRUE(miner.WaitKilled());
  EXPECT_TRUE(rootMiner.Running());
  EXPECT_TRUE(log.Contains("Killed processes using file: " + miner_.string()));
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["IncidentType"], "Killed");
  EXPECT_EQ(incidents[0]["GroupProcessInfo"]["embedded_binary"], miner_.string());
  EXPECT_THAT(ev_->ObservedGroups(), IsEmpty());

  // Five seconds later the program's times are renewed through the descriptor.
  const auto old = Clock::now() - std::chrono::hours(1);
  SetMTime(miner_, old);
  auto delayed = tickers_.Get(2);
  ASSERT_NE(delayed, nullptr);
  EXPECT_EQ(delayed->interval(), std::chrono::seconds(5));
  delayed->Tick();
  for (int i = 0; i < 500 && MTime(miner_) < old + std::chrono::minutes(30); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(MTime(miner_), old + std::chrono::minutes(30));
  EXPECT_EQ(fs::file_size(miner_), fs::file_size("/bin/sleep"));
}

TEST_F(StartedProgramTest, FailedSignatureLeavesEverythingRunning) {
  Child php({"sleep", "300"}, "", kUserUid);
  Child miner({"miner", "300"}, miner_.string(), kUserUid);
  cli_.Answer("no license\n", 1);
  LogCapture log;
  auto g = CodeGroup(php.Pin(), RunCall(miner_.string()), FormatDateTime(::time(nullptr)), codesDir_);
  ev_->EvaluateResult(Map(g));
  EXPECT_TRUE(log.Contains("Error: while creating signature: exit status 1"));
  EXPECT_TRUE(php.Running());
  EXPECT_TRUE(miner.Running());
  EXPECT_THAT(Incidents(), IsEmpty());
  EXPECT_EQ(g->EmbeddedBinary, "");
}

TEST_F(StartedProgramTest, ProgramsNotOwnedByTheUserAreNeverActedOn) {
  // Running code may name anything; a system program, "/" or a link to a
  // file of root must not get a published signature or have its users killed.
  fs::create_symlink(rootTool_, dir_ / "bin/link");
  Child rootUser({"root-tool", "300"}, rootTool_.string());
  const auto old = Clock::now() - std::chrono::hours(1);
  SetMTime(rootTool_, old);
  for (const std::string& program : {std::string("/bin/sleep"), std::string("/"), (dir_ / "bin/link").string()}) {
    SCOPED_TRACE(program);
    Child php({"sleep", "300"}, "", kUserUid);
    LogCapture log;
    auto g = CodeGroup(php.Pin(), RunCall(program), FormatDateTime(::time(nullptr)), codesDir_);
    ev_->EvaluateResult(Map(g));
    EXPECT_THAT(cli_.Calls(), IsEmpty());
    EXPECT_TRUE(php.Running());
    EXPECT_FALSE(log.Contains("using file"));
    EXPECT_THAT(Incidents(), IsEmpty());
    // Watched like any other running code instead.
    EXPECT_TRUE(fs::exists(g->RunningCodeFilePath));
  }
  EXPECT_EQ(ev_->ObservedGroups().size(), 3u);
  EXPECT_TRUE(rootUser.Running());
  EXPECT_EQ(MTime(rootTool_), MTimeSeconds(old));
}

// Running code may name a device or a pipe of its user: root never opens it
// (opening some devices acts: a watchdog, a tape), and says so once, not on
// every scan.
TEST_F(StartedProgramTest, APipeItNamesIsNeverOpenedAndTheRefusalLoggedOnce) {
  const fs::path fifo = dir_ / "bin/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kUserUid, kUserUid), 0);
  // A writer waits until someone opens the pipe for reading.
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    opened = true;
    if (fd >= 0) ::close(fd);
  });
  Child php({"sleep", "300"}, "", kUserUid);
  LogCapture log;
  for (int scan = 0; scan < 3; ++scan) {
    auto g = CodeGroup(php.Pin(), RunCall(fifo.string()), FormatDateTime(::time(nullptr)), codesDir_);
    ev_->EvaluateResult(Map(g));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened);
  EXPECT_EQ(log.Count(fmt::format("started program [{}] is not a regular file of the process's user; it is left "
                                  "alone (not a regular file)",
                                  fifo.string())),
            1);
  EXPECT_THAT(cli_.Calls(), IsEmpty());
  EXPECT_TRUE(php.Running());
  // Let the writer go.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();
}

// The name is swapped for a link to a file of root after the program was
// opened and checked, right before the response: the response acts on what
// was opened, never on the link's target.
TEST_F(StartedProgramTest, ALinkSwappedInBeforeTheResponseIsNeverFollowed) {
  Child php({"sleep", "300"}, "", kUserUid);
  Child miner({"miner", "300"}, miner_.string(), kUserUid);
  Child rootUser({"root-tool", "300"}, rootTool_.string());
  auto g = CodeGroup(php.Pin(), RunCall(miner_.string()), FormatDateTime(::time(nullptr)), codesDir_);
  auto program = OpenStartedProgram(*g, {miner_.string()});
  ASSERT_TRUE(program);

  const auto old = Clock::now() - std::chrono::hours(1);
  SetMTime(rootTool_, old);
  fs::rename(miner_, dir_ / "bin/miner.moved");
  fs::create_symlink(rootTool_, miner_);

  cli_.Answer("published\n");
  Responder responder(*handler_, ResponderOptions{codesDir_.string(), "/proc", NoSystemFiles(), nullptr, nullptr});
  auto out = responder.SignStartedProgram(*program);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(responder.KillUsersOfFile(program->st, kUserUid, program->name), 1u);
  responder.Touch(program->fd->get(), program->name);

  EXPECT_TRUE(miner.WaitKilled());
  EXPECT_TRUE(rootUser.Running());
  EXPECT_TRUE(php.Running());  // not a user of the program file
  EXPECT_EQ(MTime(rootTool_), MTimeSeconds(old));
  ASSERT_EQ(cli_.Calls().size(), 1u);
  EXPECT_THAT(cli_.Calls()[0][2], ::testing::StartsWith("--path=" + codesDir_.string() + "/signing-"));
}

// A hosting user copies a system program into their home and starts it from
// running code: its content is the host's own (the real package lists and
// system directories here), so no signature is published; the processes are
// answered as for any other started program.
TEST_F(StartedProgramTest, ACopyOfASystemProgramIsNeverPublished) {
  const fs::path copy = dir_ / "bin/mysleep";
  fs::copy_file("/bin/sleep", copy);
  ASSERT_EQ(::chown(copy.c_str(), kUserUid, kUserUid), 0);
  ManualTickers tickers;
  auto opts = Options(codesDir_.string());
  opts.tickers = tickers.Factory();
  opts.systemFiles = SystemFilesOptions{};
  auto ev = NewResultEvaluation(*store_, *handler_, opts);
  Child php({"sleep", "300"}, "", kUserUid);
  Child running({"mysleep", "300"}, copy.string(), kUserUid);
  cli_.Answer("published\n");
  LogCapture log;
  auto g = CodeGroup(php.Pin(), RunCall(copy.string()), FormatDateTime(::time(nullptr)), codesDir_);

  ev->EvaluateResult(Map(g));

  EXPECT_THAT(cli_.Calls(), IsEmpty());
  EXPECT_TRUE(log.Contains(fmt::format("No signature is made of [{}]: its content is identical to", copy.string())));
  EXPECT_FALSE(log.Contains("Signature created successfully"));
  EXPECT_EQ(opts.counters->signaturesRefused, 1u);
  EXPECT_EQ(opts.counters->signatures, 0u);
  EXPECT_TRUE(php.WaitKilled());
  EXPECT_TRUE(running.WaitKilled());
  EXPECT_EQ(g->EmbeddedBinary, copy.string());
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["IncidentType"], "Killed");
  for (const auto& e : fs::directory_iterator(codesDir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("signing-")) << e.path();
  }
}

// With a signing queue the tool runs off the detecting thread: one that
// hangs holds neither the pass that asked for it nor the next kill, and a
// started program is still killed only once its signature is made.
TEST_F(StartedProgramTest, ASignatureToolThatHangsHoldsNoKill) {
  const fs::path gate = dir_ / "gate";
  WriteFile(cli_.path(), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" + (dir_ / "calls").string() +
                             "'\nprintf '\\0' >> '" + (dir_ / "calls").string() + "'\nwhile [ ! -e '" + gate.string() +
                             "' ]; do sleep 0.05; done\necho published\n");
  ManualTickers tickers;
  auto opts = Options(codesDir_.string());
  opts.tickers = tickers.Factory();
  opts.signing = std::make_shared<SignatureQueue>();
  auto ev = NewResultEvaluation(*store_, *handler_, opts);

  Child inspected({"sleep", "300"});
  auto gi = Group("u_inspected", "/home/u/i.php", {Proc(inspected.Pin())});
  WithScript(gi, "i.php", "<?php /*inspected*/");
  SetVerdict(gi, 4);
  Child php({"sleep", "300"}, "", kUserUid);
  Child miner({"miner", "300"}, miner_.string(), kUserUid);
  auto gs = CodeGroup(php.Pin(), RunCall(miner_.string()), FormatDateTime(::time(nullptr)), codesDir_);
  Child malware({"sleep", "300"});
  auto gm = Group("u_malware", "/home/u/m.php", {Proc(malware.Pin())});
  WithScript(gm, "m.php", "<?php /*malware*/");
  SetVerdict(gm, 2);

  const auto t0 = std::chrono::steady_clock::now();
  ev->EvaluateResult(Map(gi));
  ev->EvaluateResult(Map(gs));
  ev->EvaluateResult(Map(gi));  // the next scan: not asked again while it waits
  ev->EvaluateResult(Map(gm));
  EXPECT_TRUE(malware.WaitKilled());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3 * vx::testing::kSanitizerTimeScale));
  for (int i = 0; i < 500 && cli_.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(cli_.Calls().size(), 1u);
  // The started program waits for its signature.
  EXPECT_TRUE(php.Running());
  EXPECT_TRUE(miner.Running());

  WriteFile(gate, "");
  EXPECT_TRUE(php.WaitKilled());
  EXPECT_TRUE(miner.WaitKilled());
  ASSERT_TRUE(opts.signing->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(cli_.Calls().size(), 2u);
  EXPECT_TRUE(inspected.Running());
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 3u);
  EXPECT_EQ(incidents[0]["IncidentType"], "Killed");
  EXPECT_EQ(incidents[0]["GroupProcessInfo"]["user_name"], "u_malware");
  EXPECT_EQ(incidents[1]["IncidentType"], "Inspecting");
  EXPECT_EQ(incidents[1]["GroupProcessInfo"]["user_name"], "u_inspected");
  EXPECT_EQ(incidents[2]["IncidentType"], "Killed");
  EXPECT_EQ(incidents[2]["GroupProcessInfo"]["embedded_binary"], miner_.string());
  for (const auto& e : fs::directory_iterator(codesDir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("signing-")) << e.path();
  }
}

// Bytes of the regular files below `dir`.
uint64_t DirBytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// A code of `bytes` bytes that no other `n` gives.
std::string FloodCode(int n, size_t bytes) {
  std::string code = fmt::format("/* {} */ ", n);
  while (code.size() < bytes) code += "$a[] = str_repeat('x', 64); ";
  code.resize(bytes);
  return code;
}

std::shared_ptr<GroupProcessInfo> FloodGroup(const std::string& user, int64_t uid, int n, const std::string& code,
                                             const fs::path& codesDir) {
  auto h = std::make_shared<FakeHandle>();
  h->id = PinnedIdentity{{100000 + n, static_cast<uint64_t>(5000 + n)}, uid, 0, 0};
  auto g = CodeGroup(h, code, FormatDateTime(::time(nullptr)), codesDir);
  g->UserName = user;
  for (auto& p : g->ProcessInfos) p.UserName = user;
  return g;
}

// One hosting user starts 400 processes with distinct 100 KB codes within two
// minutes, each seen again by every later scan: the watch keeps the user's
// share (the newest codes), drops and counts the rest, never writes a dropped
// code again, and another user's code keeps its place.
TEST_F(EvaluationTest, OneUsersFloodOfCodesStaysWithinTheWatchsBounds) {
  ManualTickers tickers;
  auto opts = Options(codesDir_.string());
  opts.tickers = tickers.Factory();
  auto ev = NewResultEvaluation(*store_, *handler_, opts);
  const WatchLimits limits = opts.watch;
  constexpr int kCodes = 400;
  constexpr size_t kBytes = size_t{100} * 1000;
  LogCapture log;

  const std::string bobCode = "echo 'bob';";
  ev->EvaluateResult(Map(FloodGroup("bob", 1600, -1, bobCode, codesDir_)));
  int arrived = 0;
  for (int second = 0; second < 120; second += 5) {
    arrived = std::min(kCodes, arrived + 17);
    for (int n = 0; n < arrived; ++n) {
      ev->EvaluateResult(Map(FloodGroup("alice", kUserUid, n, FloodCode(n, kBytes), codesDir_)));
    }
    if (second % 10 == 5) {
      ASSERT_TRUE(tickers.Get(0)->TickAndWait());
    }
  }
  ASSERT_EQ(arrived, kCodes);

  const size_t fileBytes = kBytes + 7;
  const size_t share = std::min<size_t>(limits.perUserCodes, limits.perUserBytes / fileBytes);
  const auto [kept, bytes] = ev->WatchedSize();
  EXPECT_EQ(kept, share + 1);
  EXPECT_LE(bytes, 16u << 20);
  EXPECT_EQ(DirBytes(codesDir_), bytes);
  EXPECT_LE(DirBytes(codesDir_), 16u << 20);
  EXPECT_EQ(opts.counters->codesDropped, kCodes - share);
  // Each code written once: a dropped code seen again is not written again.
  EXPECT_EQ(log.Count("Created running code file: "), kCodes + 1);
  EXPECT_EQ(log.Count("Running code watch is full for this user: stopped watching "), kCodes - share);
  // The flood is said once, and counted once.
  EXPECT_EQ(log.Count("User alice floods the running code watch"), 1);
  EXPECT_EQ(opts.counters->watchFlooders, 1u);
  const auto observed = ev->ObservedGroups();
  ASSERT_EQ(observed.size(), share + 1);
  EXPECT_EQ(observed[0].UserName, "bob");
  EXPECT_EQ(observed[0].RunningCode, bobCode);
  // Alice's first code stays however many came after it; of the others the newest are kept.
  auto fileOf = [&](int n) { return (codesDir_ / (Md5HashFromByte(FloodCode(n, kBytes)) + ".php")).string(); };
  EXPECT_EQ(observed[1].RunningCodeFilePath, fileOf(0));
  EXPECT_EQ(observed[2].RunningCodeFilePath, fileOf(kCodes - static_cast<int>(share) + 1));
  EXPECT_EQ(observed.back().RunningCodeFilePath, fileOf(kCodes - 1));
  EXPECT_TRUE(observed[1].RunningCode.empty());  // read back from its file when needed
  EXPECT_THAT(Incidents(), IsEmpty());

  // A code longer than one argument may be is never written, and said once.
  const std::string huge = FloodCode(-2, limits.maxCodeBytes + 1);
  for (int i = 0; i < 2; ++i) ev->EvaluateResult(Map(FloodGroup("alice", kUserUid, -2, huge, codesDir_)));
  EXPECT_FALSE(fs::exists(codesDir_ / (Md5HashFromByte(huge) + ".php")));
  EXPECT_EQ(opts.counters->codesTooLarge, 1u);
  EXPECT_EQ(log.Count(fmt::format("bytes, above the limit of {}; it is not written to a file", limits.maxCodeBytes)),
            1);
}

// Past the total, the oldest code of anyone goes, whoever brought the new
// one, but for each user's first.
TEST_F(EvaluationTest, PastTheTotalTheOldestCodeOfAnyUserButTheirFirstIsDropped) {
  ManualTickers tickers;
  auto opts = Options(codesDir_.string());
  opts.tickers = tickers.Factory();
  opts.watch.perUserCodes = 3;
  opts.watch.totalCodes = 4;
  auto ev = NewResultEvaluation(*store_, *handler_, opts);
  LogCapture log;
  int n = 0;
  for (const std::string user : {"u1", "u1", "u2", "u2", "u3"}) {
    ev->EvaluateResult(Map(FloodGroup(user, 1600 + n, n, FloodCode(n, 100), codesDir_)));
    ++n;
  }
  const auto observed = ev->ObservedGroups();
  ASSERT_EQ(observed.size(), 4u);
  EXPECT_EQ(observed[0].RunningCode, FloodCode(0, 100));
  EXPECT_EQ(observed[1].RunningCode, FloodCode(2, 100));
  EXPECT_EQ(observed[3].UserName, "u3");
  EXPECT_TRUE(log.Contains(fmt::format("Running code watch is full: stopped watching {} of user u1, the oldest;",
                                       (codesDir_ / (Md5HashFromByte(FloodCode(1, 100)) + ".php")).string())));
  EXPECT_EQ(opts.counters->codesDropped, 1u);
  // Nobody went over their own share.
  EXPECT_EQ(opts.counters->watchFlooders, 0u);
}

// Real `php -r` processes: over the user's share, the oldest code after the
// user's first is dropped with its file, and its process is left running (a
// dropped file is not the scanner's finding); the first code, which the user
// cannot push out with later ones, and any watched code whose file
// disappears get their processes killed through the stamps kept, and the
// incident carries the code.
TEST_F(EvaluationTest, ADroppedCodeLeavesItsProcessRunningAWatchedOneIsStillKilled) {
  ManualTickers tickers;
  auto opts = Options(codesDir_.string());
  opts.tickers = tickers.Factory();
  opts.watch.perUserCodes = 2;
  auto ev = NewResultEvaluation(*store_, *handler_, opts);
  std::vector<std::string> codes;
  std::vector<std::unique_ptr<Child>> php;
  for (int i = 0; i < 3; ++i) {
    codes.push_back(fmt::format("sleep(300); /* {} */", i));
    php.push_back(std::make_unique<Child>(std::vector<std::string>{"php", "-r", codes.back()}));
  }
  auto group = [&](int i) { return CodeGroup(php[i]->Pin(), codes[i], FormatDateTime(::time(nullptr)), codesDir_); };
  auto file = [&](int i) { return codesDir_ / (Md5HashFromByte(codes[i]) + ".php"); };
  LogCapture log;
  for (int i = 0; i < 3; ++i) ev->EvaluateResult(Map(group(i)));
  EXPECT_TRUE(fs::exists(file(0)));
  EXPECT_FALSE(fs::exists(file(1)));
  EXPECT_TRUE(fs::exists(file(2)));
  EXPECT_EQ(opts.counters->codesDropped, 1u);
  EXPECT_TRUE(
      log.Contains(fmt::format("stopped watching {} of user alice, the oldest after their first", file(1).string())));

  ev->EvaluateResult(Map(group(1)));
  EXPECT_FALSE(fs::exists(file(1)));
  ASSERT_TRUE(tickers.Get(0)->TickAndWait());
  for (auto& p : php) EXPECT_TRUE(p->Running());
  EXPECT_EQ(ev->ObservedGroups().size(), 2u);

  fs::remove(file(2));
  ASSERT_TRUE(tickers.Get(0)->TickAndWait());
  EXPECT_TRUE(php[2]->WaitKilled());
  EXPECT_TRUE(php[0]->Running());
  EXPECT_TRUE(php[1]->Running());
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["IncidentType"], "Killed");
  const auto& g = incidents[0]["GroupProcessInfo"];
  EXPECT_EQ(g["reason"], "Running code file is missing");
  EXPECT_EQ(g["running_code"], codes[2]);
  EXPECT_EQ(g["process_infos"][0]["pid"], php[2]->pid());
  EXPECT_EQ(ev->ObservedGroups().size(), 1u);

  // The first code, kept though more came after it, still has its process killed.
  fs::remove(file(0));
  ASSERT_TRUE(tickers.Get(0)->TickAndWait());
  EXPECT_TRUE(php[0]->WaitKilled());
  EXPECT_TRUE(php[1]->Running());
  EXPECT_TRUE(ev->ObservedGroups().empty());
}

TEST(CheckRegexContentTest, NamesTheWholeMatchThenTheShortestCapture) {
  const std::string call = "%3C%3Fphp%20%20%20run%28%22";
  const std::string tail = "%20%26%20%3E%20";
  EXPECT_THAT(ResultEvaluation::CheckRegexContent("<?php\necho 1;\n"), IsEmpty());
  EXPECT_THAT(ResultEvaluation::CheckRegexContent(call + "/x/prog" + tail),
              ElementsAre(call + "/x/prog" + tail, "/x/prog"));
  EXPECT_THAT(ResultEvaluation::CheckRegexContent(call + "/x/prog" + tail + "y" + tail),
              ElementsAre(call + "/x/prog" + tail, "/x/prog"));
}

TEST(TouchTest, RenewsTimesThroughTheDescriptorWithoutWriting) {
  TempDir dir;
  const auto old = Clock::now() - std::chrono::hours(2);
  WriteFile(dir / "a.php", "<?php evil();");
  ::chmod((dir / "a.php").c_str(), 0444);
  SetMTime(dir / "a.php", old);
  struct stat before{};
  ASSERT_EQ(::stat((dir / "a.php").c_str(), &before), 0);
  UniqueFd fd(::open((dir / "a.php").c_str(), O_RDONLY | O_CLOEXEC));
  LogCapture log;
  Responder::Touch(fd.get(), (dir / "a.php").string(), RealFiles());
  struct stat after{};
  ASSERT_EQ(::stat((dir / "a.php").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(dir / "a.php"), "<?php evil();");
  EXPECT_GT(MTime(dir / "a.php"), old + std::chrono::hours(1));
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(EvaluationTest, CleanerRemovesIdleFilesButNoDirectoriesOrLinkTargets) {
  fs::create_directories(codesDir_ / "sub");
  WriteFile(codesDir_ / "idle.php", "1");
  WriteFile(codesDir_ / "fresh.php", "2");
  WriteFile(codesDir_ / "sub/idle2.php", "3");
  WriteFile(dir_ / "outside.txt", "keep");
  fs::create_symlink(dir_ / "outside.txt", codesDir_ / "link");
  const auto now = Clock::now();
  {
    std::lock_guard lock(clockMu_);
    now_ = now;
  }
  for (const auto& p : {codesDir_ / "idle.php", codesDir_ / "sub/idle2.php", codesDir_ / "link", codesDir_ / "sub"}) {
    SetMTime(p, now - std::chrono::seconds(602));
  }
  SetMTime(codesDir_ / "fresh.php", now - std::chrono::seconds(599));
  SetMTime(dir_ / "outside.txt", now - std::chrono::hours(5));

  ASSERT_TRUE(CleanTicker()->TickAndWait());
  EXPECT_FALSE(fs::exists(codesDir_ / "idle.php"));
  EXPECT_FALSE(fs::exists(codesDir_ / "sub/idle2.php"));
  EXPECT_FALSE(fs::is_symlink(codesDir_ / "link"));
  EXPECT_TRUE(fs::exists(codesDir_ / "fresh.php"));
  EXPECT_TRUE(fs::is_directory(codesDir_ / "sub"));
  EXPECT_EQ(ReadFile(dir_ / "outside.txt"), "keep");
}

}  // namespace
}  // namespace vx::processanalysis
