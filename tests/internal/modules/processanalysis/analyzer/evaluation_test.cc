/*
 * Checks what happens to a group of processes once its verdict is known: leave it, create a
 * signature, report an incident or kill. The fixture connects a real evaluator to a local server
 * that collects incidents, a fake command-line tool that records its arguments, and a SQLite
 * database that holds the verdicts. Time is in the test's hands: it moves the clock with Advance
 * and runs the periodic loops by ticking them. Kills are real, so the tests start child processes
 * and then look whether they live. Several tests change file owners, which needs root.
 */
#include "internal/modules/processanalysis/analyzer/evaluation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/api/fake_vantrixocli.h"
#include "pkg/auth/login.h"
#include "pkg/common/files.h"
#include "support/central_standin.h"
#include "support/test_util.h"

extern char** environ;

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vx::testing::CentralStandin;
using vx::testing::FakeVantrixoCli;
using vx::testing::LogCapture;
using vx::testing::ReadFile;
using vx::testing::TempDir;
using vx::testing::WriteFile;
using Clock = std::chrono::system_clock;

constexpr char kSavePath[] = "/v2/services/process-analysis/save";
// Above 1000 on purpose: processes with a user id of 1000 or below are spared, so a lower value
// would make the kill tests fail.
constexpr int64_t kUserUid = 1001;

// A real child process, killed and reaped at the end if still there.
class Child {
 public:
  // `program` lets the process show another name than the file it runs: argv[0] is what /proc
  // lists, `program` is what is executed.
  explicit Child(const std::vector<std::string>& argv, const std::string& program = "") {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const std::string& path = program.empty() ? argv[0] : program;
    // -1 marks a failed start. The wait below and the destructor then do nothing; kill with -1
    // would signal every process it may reach.
    if (::posix_spawnp(&pid_, path.c_str(), nullptr, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    // The child must have exec'ed before its /proc entry shows the command.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      // Until exec the child shows the command line of the test itself. The NUL ends the first
      // argument, so "sleep" does not match a longer name. The wait lasts about one second at
      // most.
      if (ReadFile(fmt::format("/proc/{}/cmdline", pid_)).starts_with(argv[0] + '\0')) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Child() {
    // A reaped PID may already belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same PID a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] int64_t pid() const { return pid_; }
  // True when the child ended through SIGKILL within a few seconds.
  bool WaitKilled() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      // WNOHANG returns 0 while the child runs, and the loop allows 500 rounds of 10 ms, five
      // seconds. Ending in any other way than by SIGKILL counts as a failure.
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
    // A killed child stays as a zombie until it is reaped, and a probe with signal 0 would still
    // find it. waitpid tells the two apart: 0 means that it really runs.
    return !reaped_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// For a kill to happen, `command` has to match the command line of the real process. The user id
// defaults to an ordinary user.
ProcessInfo Proc(int64_t pid, const std::string& command, const std::string& ruleType = "php",
                 int64_t uid = kUserUid) {
  ProcessInfo p;
  p.UserName = "alice";
  p.Uid = uid;
  p.Pid = pid;
  p.Command = command;
  p.ProcessLine = "alice " + std::to_string(pid) + " ... " + command;
  p.MonitoringTool = "ps aux";
  p.RuleName = "php script";
  p.RuleType = ruleType;
  return p;
}

std::shared_ptr<GroupProcessInfo> Group(const std::string& user, const std::string& script,
                                        std::vector<ProcessInfo> procs) {
  auto g = std::make_shared<GroupProcessInfo>();
  g->UserName = user;
  g->Script = script;
  // Taken before the list is moved into the group at the end, when `procs` can no longer be relied
  // on.
  g->Count = static_cast<int64_t>(procs.size());
  for (auto& p : procs) {
    // Overwrites what Proc filled in, so that group and processes agree on user and script.
    p.UserName = user;
    p.Path = script;
  }
  g->ProcessInfos = std::move(procs);
  return g;
}

GroupedMap Map(const std::shared_ptr<GroupProcessInfo>& g) { return GroupedMap{{g->UserName, {{g->Script, g}}}}; }

// Uses lstat, so for a symlink this is the time of the link and not of its target. Nanoseconds are
// kept, which lets a comparison notice a rewrite within the same second.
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
  // Access and modification time are both set, in whole seconds. The no-follow flag below lets the
  // cleaner test age a link without touching its target.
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
    // Logging in causes requests of its own. They are cleared afterwards, so the tests count just
    // what the evaluator sends.
    ASSERT_TRUE(auth::Login(*api_, "KEY-1", false));
    standin_.ClearRequests();
    handler_ = std::make_unique<CommunicationHandler>(*api_, Signature(cli_.path()));
    db_ = cache::DatabaseManager::Create((dir_ / "filesystem.db").string(), container_);
    db_->setup();
    store_ = std::make_unique<DatabaseScanResultStore>(*db_);
    fs::create_directories(codesDir_);
    // Put there before the evaluator exists, so the first test can see that creation empties the
    // directory.
    WriteFile(codesDir_ / "leftover.php", "<?php old");
    // Set before the evaluator is created, because its clock reads this value from then on.
    now_ = Clock::now();
    ev_ = NewResultEvaluation(*store_, *handler_, Options(codesDir_.string()));
  }

  EvaluationOptions Options(const std::string& dir, const std::string& procRoot = "/proc") {
    return EvaluationOptions{.runningCodesDir = dir,
                             .procRoot = procRoot,
                             .killCommand = {"kill", "-9"},
                             .tickers = tickers_.Factory(),
                             .clock = [this] {
                               std::lock_guard lock(clockMu_);
                               return now_;
                             }};
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(clockMu_);
    now_ += d;
  }

  // Gives the file of `g` the verdict `code`, as the suite's scanner would.
  void SetVerdict(const std::shared_ptr<GroupProcessInfo>& g, int64_t code) {
    // The row has to exist before the update can give it a verdict. The update selects by user
    // alone and so reaches all rows of that user, which is why cases with different verdicts use
    // different user names.
    ASSERT_TRUE(store_->BulkInsertProcessInfos({g}));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "filesystem.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        fmt::format("UPDATE process_info SET scan_result = {} WHERE user = '{}'", code, g->UserName);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // A script file with its facts filled into the group, as enrichment does.
  void WithScript(const std::shared_ptr<GroupProcessInfo>& g, const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    WriteFile(p, content);
    g->FullPath = p.string();
    // Hash and size come from the content just written, so they agree with both the file and the
    // row that SetVerdict stores.
    g->Md5 = Md5HashFromByte(content);
    g->Size = static_cast<int64_t>(content.size());
    g->CreatedAt = FormatDateTime(::time(nullptr));
    for (auto& proc : g->ProcessInfos) proc.Path = p.string();
  }

  std::vector<nlohmann::json> Incidents() const {
    std::vector<nlohmann::json> out;
    // A save request carries a list of incidents. They are flattened in the order in which the
    // requests arrived, so tests can index them by time.
    for (const auto& r : standin_.Requests(kSavePath)) {
      const auto body = r.Json();
      for (const auto& i : body["incidents"]) out.push_back(i);
    }
    return out;
  }

  // Tickers are numbered in the order of creation: 0 checks the observed code files, 1 cleans the
  // directory. A delayed rewrite of a program file gets number 2.
  std::shared_ptr<ManualTicker> CheckTicker() { return tickers_.Get(0); }
  std::shared_ptr<ManualTicker> CleanTicker() { return tickers_.Get(1); }

  // Members are destroyed in reverse order. The directory comes first because others are built
  // from its path; the evaluator comes last, so it goes while the store, handler, tickers and
  // clock it was given still exist.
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
  // A default-constructed iterator is the end iterator, so equality means that the directory has
  // no entries.
  EXPECT_THAT(fs::directory_iterator(codesDir_) == fs::directory_iterator(), true);
  ASSERT_NE(CheckTicker(), nullptr);
  ASSERT_NE(CleanTicker(), nullptr);
  EXPECT_EQ(CheckTicker()->interval(), std::chrono::seconds(10));
  EXPECT_EQ(CleanTicker()->interval(), std::chrono::seconds(600));

  LogCapture log;
  const fs::path blocked = dir_ / "file-in-the-way";
  // A regular file where a parent directory is needed makes creation fail even for root, whom
  // permissions would not stop. The evaluator is created all the same and keeps the configured
  // path.
  WriteFile(blocked, "x");
  // Separate tickers, so that this second evaluator does not shift the numbering of the fixture's
  // own.
  ManualTickers other;
  auto opts = Options((blocked / "codes").string());
  opts.tickers = other.Factory();
  auto ev = NewResultEvaluation(*store_, *handler_, opts);
  EXPECT_TRUE(log.Contains("Error: while getting running codes directory: "));
  EXPECT_EQ(ev->RunningCodesDir(), (blocked / "codes").string());
}

TEST_F(EvaluationTest, VerdictTable) {
  enum class File { Regular, NotFound, MissingInDir };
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
  // Verdicts 4 and 5 stand for files that are neither settled as harmless nor killed. For these
  // the tool is called, and its output decides whether an incident follows: "ok" reports one,
  // "Signature already created!" does not.
  const std::vector<Case> cases{
      {"first_seen", File::Regular, std::nullopt, "", "Process is unknown. Skipping.", false, "", 0},
      {"clean", File::Regular, 1, "", "Process is clean. Skipping.", false, "", 0},
      {"whitelisted", File::Regular, 7, "", "Process is whitelisted. Skipping.", false, "", 0},
      {"not_found", File::NotFound, std::nullopt, "", "Script and directory match not found. Skipping.", false, "",
       0},
      {"malware", File::Regular, 2, "", "Malware detected", true, "Killed", 0},
      {"file_missing", File::MissingInDir, std::nullopt, "", "File is missing, but directory matched", true,
       "Killed", 0},
      {"other_verdict", File::Regular, 4, "ok\n", "", false, "Inspecting", 1},
      {"signature_refused", File::Regular, 5, "Signature already created!\n", "", false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.ClearRequests();
    cli_.Answer(c.toolOutput);
    // The recorded calls add up over the cases, so each case compares against the number before
    // it.
    const size_t callsBefore = cli_.Calls().size();
    Child proc({"sleep", "300"});
    ASSERT_GT(proc.pid(), 0);
    auto g = Group("u_" + c.name, "/home/u/" + c.name + ".php", {Proc(proc.pid(), "sleep 300")});
    // An hour back, so a rewrite by the evaluator stands out clearly from the time set here.
    const Clock::time_point old = Clock::now() - std::chrono::hours(1);
    switch (c.file) {
      case File::Regular:
        WithScript(g, c.name + ".php", "<?php /*" + c.name + "*/");
        SetMTime(g->FullPath, old);
        break;
      case File::NotFound:
        g->FullPath = "Not Found";
        break;
      case File::MissingInDir:
        // This is how enrichment leaves a script whose directory was found but whose file was not:
        // the path names the directory and the flag is set.
        g->FullPath = dir_.path().string();
        g->FileMissing = true;
        break;
    }
    // Without this step the store has no row for the user, which is what "first time seen" means.
    if (c.verdict) SetVerdict(g, *c.verdict);
    LogCapture log;

    ev_->EvaluateResult(Map(g));

    EXPECT_EQ(g->Reason, c.reason);
    if (c.killed) {
      EXPECT_TRUE(proc.WaitKilled());
      EXPECT_TRUE(log.Contains(fmt::format("Killing process [{}]", proc.pid())));
      EXPECT_TRUE(log.Contains("Process killed successfully"));
    } else {
      // Says something because the process is real and its command matches the listing, so nothing
      // but the verdict keeps it alive.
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
      EXPECT_EQ(calls.back().back(), "--path=" + g->FullPath);
    }
    if (c.name == "malware") {
      // Malware is rewritten in place, which moves its time from an hour ago to now; half an hour
      // is a wide margin between the two. The other files must keep their time exactly.
      EXPECT_GT(MTime(g->FullPath), old + std::chrono::minutes(30));
    } else if (c.file == File::Regular) {
      EXPECT_EQ(MTime(g->FullPath), MTimeSeconds(old));
    }
    if (c.name == "file_missing") {
      EXPECT_TRUE(log.Contains(fmt::format("\nIN-MEMORY PHP hack detected! Path from process title: {}. \nFile is "
                                           "missing, but directory matched. \nFull process line was: [{}]",
                                           g->Script, g->ProcessInfos[0].ProcessLine)));
    }
    if (c.name == "first_seen") {
      EXPECT_TRUE(log.Contains(fmt::format("Process is unknown. Skipping. UserName: [{}] Path: [{}] Size: [{}]",
                                           g->UserName, g->FullPath, g->Size)));
    }
  }
}

TEST_F(EvaluationTest, HostileScriptNamesReachTheToolAsOneWordAndIncidentsAsValidJson) {
  // Blanks, quotes, a line break, printf directives, invalid UTF-8, a command substitution and a
  // leading option. Each would break if the path went through a shell, a format string or an
  // unchecked JSON writer.
  const std::vector<std::string> names = {
      "a b.php", "q'\"uote.php", "new\nline.php", "100%_%s%n.php", std::string("bad\xff\xfeutf8.php"),
      "$(touch pwned).php", "--path=evil.php",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    standin_.ClearRequests();
    cli_.Answer("ok\n");
    const size_t callsBefore = cli_.Calls().size();
    Child proc({"sleep", "300"});
    auto g = Group("u" + std::to_string(i), "/home/u/" + names[i], {Proc(proc.pid(), "php " + names[i])});
    WithScript(g, names[i], "<?php /* hostile " + std::to_string(i) + " */");
    // Verdict 4 leads to both a tool call and an incident, so each name passes through both
    // outputs in one run.
    SetVerdict(g, 4);
    ev_->EvaluateResult(Map(g));
    const auto calls = cli_.Calls();
    ASSERT_EQ(calls.size() - callsBefore, 1u);
    EXPECT_EQ(calls.back().back(), "--path=" + g->FullPath);  // one word, byte for byte
    const auto incidents = Incidents();
    ASSERT_EQ(incidents.size(), 1u);  // the body parsed as JSON
    EXPECT_EQ(incidents[0]["IncidentType"], "Inspecting");
    EXPECT_TRUE(proc.Running());
  }
  // A shell would have run the substitution and left this file in the working directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(EvaluationTest, KillStopsAtAValidatingProcessAndSparesLowIds) {
  Child first({"sleep", "300"});
  Child validating({"sleep", "301"});
  Child after({"sleep", "302"});
  // The order matters: killing goes through the list and ends at the validating process, so the
  // third one survives although it would qualify by itself.
  auto g = Group("alice", "/home/alice/a.php",
                 {Proc(first.pid(), "sleep 300"), Proc(validating.pid(), "sleep 301", "validating"),
                  Proc(after.pid(), "sleep 302")});
  LogCapture log;
  // Stamps record which processes were seen, and KillProc compares them before it sends the
  // signal. They have to be taken first.
  ev_->KillProc(*g, ev_->TakeStamps(*g));
  EXPECT_TRUE(first.WaitKilled());
  EXPECT_TRUE(validating.Running());
  EXPECT_TRUE(after.Running());
  EXPECT_TRUE(log.Contains(fmt::format("Skipping process [{}] because it is a validating process", validating.pid())));
  EXPECT_EQ(Incidents().size(), 1u);

  // Ids and user ids of 1000 or below are left running, silently; the
  // incident is sent all the same.
  auto system = Group("root", "/srv/s.php", {Proc(999, "php s.php", "php", 0)});
  LogCapture quiet;
  ev_->KillProc(*system, ev_->TakeStamps(*system));
  EXPECT_FALSE(quiet.Contains("999"));
  ASSERT_EQ(Incidents().size(), 2u);
  EXPECT_EQ(Incidents()[1]["IncidentType"], "Killed");
}

// A fake /proc tells the evaluator about a real process, so the test can
// change what the evaluator sees without touching the process.
class RecycledPidTest : public EvaluationTest {
 protected:
  // Writes the two files by which the evaluator recognises a process: its command line and its
  // start time. Calling it again for the same PID replaces both.
  void FakeProc(int64_t pid, const std::string& cmdline, uint64_t startTicks) {
    const fs::path d = procRoot_ / std::to_string(pid);
    fs::create_directories(d);
    WriteFile(d / "cmdline", cmdline);
    std::string stat = fmt::format("{} (sleep) S 1 1 1 0 -1 4194560", pid);
    // The text so far holds fields 1 to 9 of the stat line. Zeros fill 10 to 21, so the start time
    // lands in field 22, where the kernel puts it.
    for (int field = 10; field <= 21; ++field) stat += " 0";
    stat += fmt::format(" {} 100 200 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n", startTicks);
    WriteFile(d / "stat", stat);
  }
  std::shared_ptr<ResultEvaluation> Evaluator() {
    // Has a directory of its own, because creating an evaluator empties the one it is given.
    auto opts = Options((dir_ / "other_codes").string(), procRoot_.string());
    opts.tickers = otherTickers_.Factory();
    return NewResultEvaluation(*store_, *handler_, opts);
  }
  fs::path procRoot_ = dir_ / "proc";
  ManualTickers otherTickers_;
};

TEST_F(RecycledPidTest, OnlyTheListedProcessIsKilled) {
  auto ev = Evaluator();
  Child proc({"sleep", "300"});
  auto g = Group("alice", "/home/alice/a.php", {Proc(proc.pid(), "sleep 300")});
  // The length is given because the string contains NULs: six bytes for "sleep" and four for
  // "300", each with its end. The literal is split since "\0300" would be read as one octal escape
  // followed by a zero.
  const std::string cmdline = std::string("sleep\0" "300\0", 10);

  LogCapture log;
  // Started anew after the listing: another process under the same id.
  FakeProc(proc.pid(), cmdline, 5000);
  // Taken at start time 5000. The change to 7000 that follows is what a reused PID looks like, and
  // the old stamps no longer fit it.
  const auto stamps = ev->TakeStamps(*g);
  FakeProc(proc.pid(), cmdline, 7000);
  ev->KillProc(*g, stamps);
  EXPECT_TRUE(proc.Running());
  EXPECT_TRUE(log.Contains(fmt::format("Process [{}] is gone or is no longer the listed process", proc.pid())));
  EXPECT_FALSE(log.Contains("Killing process"));

  // Runs another command than the listed one.
  FakeProc(proc.pid(), std::string("bash\0", 5), 7000);
  // Here the stamps are fresh, but the command is "bash" and not the listed "sleep 300", so the
  // process does not qualify.
  ev->KillProc(*g, ev->TakeStamps(*g));
  EXPECT_TRUE(proc.Running());

  // Unchanged: killed.
  FakeProc(proc.pid(), cmdline, 7000);
  ev->KillProc(*g, ev->TakeStamps(*g));
  EXPECT_TRUE(proc.WaitKilled());
}

TEST_F(EvaluationTest, ListedCommandMayCarryASpilledColumnAndPsEscapes) {
  Child proc({"php", "-r", "sleep(300); /*\tx*/"});
  // ps shows the tab as '?'; a start time printed with a blank leaves its
  // second half in front of the command.
  auto g = Group("alice", "/home/alice/a.php", {Proc(proc.pid(), "05 php -r sleep(300); /*?x*/")});
  // One stamp means that the process was recognised: the leading "05" is passed over and '?'
  // stands for the tab. The next group differs in one digit, 301 for 300, and gets none.
  EXPECT_EQ(ev_->TakeStamps(*g).size(), 1u);
  auto other = Group("alice", "/home/alice/a.php", {Proc(proc.pid(), "php -r sleep(301); /*?x*/")});
  EXPECT_THAT(ev_->TakeStamps(*other), IsEmpty());
}

TEST_F(EvaluationTest, ValidatingGroupIsEvaluatedOncePerPid) {
  cli_.Answer("ok\n");
  // Builds a new group for each call, so the memory of what was evaluated must lie in the
  // evaluator and be keyed by PID. The second 5001 is skipped and 5002 is handled.
  auto make = [&](int64_t pid) {
    auto g = Group("val", "/home/val/v.php", {Proc(pid, "php v.php", "validating")});
    WithScript(g, "v.php", "<?php validate();");
    return g;
  };
  SetVerdict(make(5001), 4);
  ev_->EvaluateResult(Map(make(5001)));
  ev_->EvaluateResult(Map(make(5001)));
  EXPECT_EQ(cli_.Calls().size(), 1u);
  ev_->EvaluateResult(Map(make(5002)));
  EXPECT_EQ(cli_.Calls().size(), 2u);
  ASSERT_EQ(Incidents().size(), 2u);
  EXPECT_EQ(Incidents()[0]["IncidentType"], "Inspecting");
}

// Running code has no script file, so the group carries the "Not Found" marker and the missing
// flag. The code and the creation time alone decide how it is watched.
std::shared_ptr<GroupProcessInfo> CodeGroup(int64_t pid, const std::string& code, const std::string& createdAt) {
  auto g = Group("alice", "php -r", {Proc(pid, "sleep 300")});
  g->FullPath = "Not Found";
  g->FileMissing = true;
  g->RunningCode = code;
  g->CreatedAt = createdAt;
  return g;
}

TEST_F(EvaluationTest, RunningCodeIsWrittenOnceAndWatchedForThreeHours) {
  Child proc({"sleep", "300"});
  const auto created = Clock::to_time_t(Clock::now());
  {
    std::lock_guard lock(clockMu_);
    // Clock and creation time are set to the same whole second. Advancing by three hours then
    // gives an age of exactly 10800 seconds, which the limit test needs.
    now_ = Clock::from_time_t(created);
  }
  const std::string code = "echo 'hi'; sleep(300);";
  // The file is named after the hash of the code, so the same code leads to the same file and can
  // be recognised as already written.
  const fs::path file = codesDir_ / (Md5HashFromByte(code) + ".php");
  LogCapture log;

  ev_->EvaluateResult(Map(CodeGroup(proc.pid(), code, FormatDateTime(created))));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(ReadFile(file), "<?php\n" + code + "\n");
  // The umask can be read just by setting it, so it is changed and put back at once. With 022 the
  // expected mode is 0755.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
  EXPECT_TRUE(log.Contains("Created running code file: " + file.string()));
  ASSERT_EQ(ev_->ObservedGroups().size(), 1u);
  EXPECT_EQ(ev_->ObservedGroups()[0].RunningCodeFilePath, file.string());

  // The same code again while its file exists: not observed twice.
  ev_->EvaluateResult(Map(CodeGroup(proc.pid(), code, FormatDateTime(created))));
  EXPECT_EQ(ev_->ObservedGroups().size(), 1u);
  EXPECT_EQ(log.Count("Created running code file: "), 1);

  // Exactly three hours still counts as young: the file is touched.
  const auto old = Clock::now() - std::chrono::hours(1);
  SetMTime(file, old);
  // 10800 seconds is still within the limit; the step to 10801 further down crosses it. Together
  // they fix the comparison as "older than", not "at least".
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
  // Removed after the signature was made, as the tool reads the file. The process is left running:
  // old code is reported for inspection, not killed.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(ev_->ObservedGroups(), IsEmpty());
  EXPECT_TRUE(proc.Running());
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  const auto& g = incidents[0]["GroupProcessInfo"];
  EXPECT_EQ(incidents[0]["IncidentType"], "Inspecting");
  EXPECT_EQ(g["reason"], "Running code file is older than 3 hours");
  EXPECT_EQ(g["running_code"], code);
  EXPECT_EQ(g["running_code_file_path"], file.string());
  // The process entry now names the code file as its path, so the incident leads to something that
  // could be read.
  EXPECT_EQ(g["process_infos"][0]["path"], file.string());
}

TEST_F(EvaluationTest, ADirectoryOthersMayWriteToGetsNoRunningCode) {
  Child proc({"sleep", "300"});
  // Anyone may write here, as in /tmp. Another user could plant a file or link under the
  // predictable name, so the evaluator writes nothing and observes nothing.
  ASSERT_EQ(::chmod(codesDir_.c_str(), 01777), 0);
  const std::string code = "echo 'planted dir';";
  LogCapture log;
  ev_->EvaluateResult(Map(CodeGroup(proc.pid(), code, FormatDateTime(::time(nullptr)))));
  EXPECT_FALSE(fs::exists(codesDir_ / (Md5HashFromByte(code) + ".php")));
  EXPECT_TRUE(log.Contains("is not a private directory of the daemon; it is not used"));
  EXPECT_THAT(ev_->ObservedGroups(), IsEmpty());
  EXPECT_TRUE(proc.Running());
}

TEST_F(EvaluationTest, RemovedRunningCodeFileGetsTheProcessesKilled) {
  Child proc({"sleep", "300"});
  ev_->EvaluateResult(Map(CodeGroup(proc.pid(), "system('id');", FormatDateTime(::time(nullptr)))));
  ASSERT_EQ(ev_->ObservedGroups().size(), 1u);
  // A code file that disappears while it is observed is taken as a reason to kill, unlike one that
  // merely gets old.
  fs::remove(ev_->ObservedGroups()[0].RunningCodeFilePath);

  ASSERT_TRUE(CheckTicker()->TickAndWait());
  EXPECT_TRUE(proc.WaitKilled());
  EXPECT_THAT(ev_->ObservedGroups(), IsEmpty());
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["IncidentType"], "Killed");
  EXPECT_EQ(incidents[0]["GroupProcessInfo"]["reason"], "Running code file is missing");
}

TEST_F(EvaluationTest, UnreadableCreationTimeDropsTheFileSilently) {
  Child proc({"sleep", "300"});
  // This text is no date, so no age can be worked out. The file and its observation end without a
  // signature, an incident or a kill.
  ev_->EvaluateResult(Map(CodeGroup(proc.pid(), "echo 2;", "yesterday noon")));
  ASSERT_EQ(ev_->ObservedGroups().size(), 1u);
  const std::string file = ev_->ObservedGroups()[0].RunningCodeFilePath;
  // Started after the file was created, because that step logs a message and the test expects none
  // from here on.
  LogCapture log;
  ASSERT_TRUE(CheckTicker()->TickAndWait());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(ev_->ObservedGroups(), IsEmpty());
  EXPECT_THAT(log.messages(), IsEmpty());
  EXPECT_TRUE(proc.Running());
}

// Wraps a program path in the percent-encoded text that CheckRegexContent searches for.
std::string RunCall(const std::string& program) {
  return "$x = '%3C%3Fphp%20%20%20run%28%22" + program + "%20%26%20%3E%20';";
}

class StartedProgramTest : public EvaluationTest {
 protected:
  void SetUp() override {
    EvaluationTest::SetUp();
    fs::create_directories(dir_ / "bin");
    // A copy of its own, so that killing everything that uses this file cannot hit other sleep
    // processes on the machine.
    fs::copy_file("/bin/sleep", miner_);
    // A program qualifies when it belongs to the user whose process started it, so the copy goes
    // to the user id that Proc assigns.
    ASSERT_EQ(::chown(miner_.c_str(), kUserUid, kUserUid), 0);
  }
  fs::path miner_ = dir_ / "bin/miner";
};

TEST_F(StartedProgramTest, ProgramIsSignedAndEveryUserOfItKilled) {
  Child php({"sleep", "300"});
  // Shows "miner" as its command but runs the copied file. It is not in the group, so it can be
  // found just through the file it executes.
  Child miner({"miner", "300"}, miner_.string());
  cli_.Answer("published\n");
  LogCapture log;
  auto g = CodeGroup(php.pid(), RunCall(miner_.string()), FormatDateTime(::time(nullptr)));

  ev_->EvaluateResult(Map(g));

  EXPECT_EQ(g->Reason, "Running code contains binary code");
  EXPECT_EQ(g->EmbeddedBinary, miner_.string());
  ASSERT_EQ(cli_.Calls().size(), 1u);
  EXPECT_THAT(cli_.Calls()[0],
              ElementsAre("--module=MalwareDetection", "--create-signature", "--path=" + miner_.string(),
                          "--non-interactive", "--name=ProcessAnalysis." + Md5HashFromByte(miner_.string()),
                          "--generated-by=ProcessAnalysis", "--force-md5", "--publish"));
  EXPECT_TRUE(log.Contains("Signature created successfully: published"));
  EXPECT_TRUE(php.WaitKilled());
  EXPECT_TRUE(miner.WaitKilled());
  EXPECT_TRUE(log.Contains("Killed processes using file: " + miner_.string()));
  const auto incidents = Incidents();
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["IncidentType"], "Killed");
  EXPECT_EQ(incidents[0]["GroupProcessInfo"]["embedded_binary"], miner_.string());
  // Code that starts a program is dealt with at once, so it is neither written to the directory
  // nor observed.
  EXPECT_THAT(ev_->ObservedGroups(), IsEmpty());
  EXPECT_THAT(fs::directory_iterator(codesDir_) == fs::directory_iterator(), true);

  // Five seconds later the program file is rewritten in place.
  const auto old = Clock::now() - std::chrono::hours(1);
  SetMTime(miner_, old);
  auto delayed = tickers_.Get(2);
  ASSERT_NE(delayed, nullptr);
  EXPECT_EQ(delayed->interval(), std::chrono::seconds(5));
  delayed->Tick();
  // Tick does not wait for the rewrite to finish, so the time is polled for up to five seconds.
  // The unchanged size shows that the rewrite did not cut the file.
  for (int i = 0; i < 500 && MTime(miner_) < old + std::chrono::minutes(30); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(MTime(miner_), old + std::chrono::minutes(30));
  EXPECT_EQ(fs::file_size(miner_), fs::file_size("/bin/sleep"));
}

TEST_F(StartedProgramTest, FailedSignatureLeavesEverythingRunning) {
  Child php({"sleep", "300"});
  Child miner({"miner", "300"}, miner_.string());
  // The tool fails with status 1. Killing depends on a successful signature, so both processes
  // stay and the group keeps no trace of the program.
  cli_.Answer("no license\n", 1);
  LogCapture log;
  auto g = CodeGroup(php.pid(), RunCall(miner_.string()), FormatDateTime(::time(nullptr)));
  ev_->EvaluateResult(Map(g));
  EXPECT_TRUE(log.Contains("Error: while creating signature: exit status 1"));
  EXPECT_TRUE(php.Running());
  EXPECT_TRUE(miner.Running());
  EXPECT_THAT(Incidents(), IsEmpty());
  EXPECT_EQ(g->EmbeddedBinary, "");
}

TEST_F(StartedProgramTest, ProgramsNotOwnedByTheUserAreNeverActedOn) {
  // Running code may name anything; a system program or "/" must not get a
  // published signature or have its users killed.
  for (const std::string& program : {std::string("/bin/sleep"), std::string("/")}) {
    SCOPED_TRACE(program);
    Child php({"sleep", "300"});
    LogCapture log;
    auto g = CodeGroup(php.pid(), RunCall(program), FormatDateTime(::time(nullptr)));
    ev_->EvaluateResult(Map(g));
    EXPECT_THAT(cli_.Calls(), IsEmpty());
    EXPECT_TRUE(php.Running());
    EXPECT_FALSE(log.Contains("using file"));
    EXPECT_THAT(Incidents(), IsEmpty());
    // Watched like any other running code instead.
    EXPECT_TRUE(fs::exists(g->RunningCodeFilePath));
  }
  EXPECT_EQ(ev_->ObservedGroups().size(), 2u);

  // Code run by root naming a root-owned file: system accounts never qualify.
  const fs::path rootProgram = dir_ / "bin/root-tool";
  fs::copy_file("/bin/sleep", rootProgram);
  Child php({"sleep", "300"});
  auto g = CodeGroup(php.pid(), RunCall(rootProgram.string()), FormatDateTime(::time(nullptr)));
  // Process and file now both belong to root, so ownership matches. The refusal must therefore
  // come from the user id.
  for (auto& p : g->ProcessInfos) p.Uid = 0;
  ev_->EvaluateResult(Map(g));
  EXPECT_THAT(cli_.Calls(), IsEmpty());
  EXPECT_TRUE(php.Running());
}

TEST(CheckRegexContentTest, FindsAnExistingStartedProgram) {
  TempDir dir;
  WriteFile(dir / "prog", "x");
  const std::string prog = (dir / "prog").string();
  const std::string call = "%3C%3Fphp%20%20%20run%28%22";
  const std::string tail = "%20%26%20%3E%20";
  using R = std::pair<bool, std::string>;
  EXPECT_EQ(ResultEvaluation::CheckRegexContent("<?php\necho 1;\n"), R(false, ""));
  EXPECT_EQ(ResultEvaluation::CheckRegexContent(call + prog + tail), R(true, prog));
  // The text has the right form but names no existing file, and then nothing is reported.
  EXPECT_EQ(ResultEvaluation::CheckRegexContent(call + prog + "-gone" + tail), R(false, ""));
  // The shortest capture wins.
  EXPECT_EQ(ResultEvaluation::CheckRegexContent(call + prog + tail + "x" + tail), R(true, prog));
}

TEST(HardTouchTest, RewritesInPlaceWithoutChangingContent) {
  TempDir dir;
  const auto old = Clock::now() - std::chrono::hours(2);
  WriteFile(dir / "a.php", "<?php evil();");
  SetMTime(dir / "a.php", old);
  const auto inode = fs::hard_link_count(dir / "a.php");
  struct stat before{};
  ASSERT_EQ(::stat((dir / "a.php").c_str(), &before), 0);
  // An empty file has no byte to write back, so its time stays as it is and nothing is logged.
  WriteFile(dir / "empty", "");
  SetMTime(dir / "empty", old);
  const auto emptyTime = MTime(dir / "empty");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  LogCapture log;
  ResultEvaluation::hardTouch((dir / "a.php").string());
  EXPECT_EQ(ReadFile(dir / "a.php"), "<?php evil();");
  struct stat after{};
  ASSERT_EQ(::stat((dir / "a.php").c_str(), &after), 0);
  // The same inode shows that the file was written in place. A copy renamed over it would bring a
  // new inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::hard_link_count(dir / "a.php"), inode);
  EXPECT_GT(MTime(dir / "a.php"), old + std::chrono::hours(1));

  ResultEvaluation::hardTouch((dir / "empty").string());
  EXPECT_EQ(MTime(dir / "empty"), emptyTime);
  EXPECT_THAT(log.messages(), IsEmpty());

  ResultEvaluation::hardTouch((dir / "missing").string());
  EXPECT_TRUE(log.Contains("Error: File not found: " + (dir / "missing").string()));
  // A user's link to a file of root is not followed.
  WriteFile(dir / "system.conf", "keep");
  SetMTime(dir / "system.conf", old);
  const auto systemTime = MTime(dir / "system.conf");
  // The daemon may run as root while users control the scripts. Following the link would let a
  // user make it rewrite a system file.
  fs::create_symlink(dir / "system.conf", dir / "link.php");
  ResultEvaluation::hardTouch((dir / "link.php").string());
  EXPECT_EQ(MTime(dir / "system.conf"), systemTime);
  EXPECT_TRUE(log.Contains("Error: while opening file: "));
  // A FIFO must not hang the caller.
  ResultEvaluation::hardTouch((dir / "fifo").string());
  EXPECT_TRUE(log.Contains("not a regular file"));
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
  // Idle for 602 seconds, past the limit of 600, while fresh.php stays just below it with 599. The
  // directory is aged too, so it survives because of its type and not its age.
  for (const auto& p : {codesDir_ / "idle.php", codesDir_ / "sub/idle2.php", codesDir_ / "link", codesDir_ / "sub"}) {
    SetMTime(p, now - std::chrono::seconds(602));
  }
  SetMTime(codesDir_ / "fresh.php", now - std::chrono::seconds(599));
  // The target is older than the limit as well, so it would be lost if the cleaner followed the
  // link.
  SetMTime(dir_ / "outside.txt", now - std::chrono::hours(5));

  ASSERT_TRUE(CleanTicker()->TickAndWait());
  EXPECT_FALSE(fs::exists(codesDir_ / "idle.php"));
  EXPECT_FALSE(fs::exists(codesDir_ / "sub/idle2.php"));
  // Asks about the link itself; fs::exists would follow it to the target, which is still there.
  EXPECT_FALSE(fs::is_symlink(codesDir_ / "link"));
  EXPECT_TRUE(fs::exists(codesDir_ / "fresh.php"));
  EXPECT_TRUE(fs::is_directory(codesDir_ / "sub"));
  EXPECT_EQ(ReadFile(dir_ / "outside.txt"), "keep");
}

}  // namespace
}  // namespace vx::processanalysis
