#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/scan/evidence.h"
#include "internal/modules/processanalysis/stages/analyzer.h"
#include "internal/modules/processanalysis/stages/analyzer_fakes.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using testing::CompiledRules;
using ::testing::ElementsAre;
using testing::FakeFd;
using testing::FakeHost;
using testing::kPhpRulesJson;

const std::string kTestData = std::string(VX_SOURCE_DIR) + "/tests/internal/modules/processanalysis/stages/testdata/";

TEST(ParsePsLineTest, NamesColumnsAndRebuildsTheCommand) {
  struct Case {
    std::string line;
    bool parsed;
    std::string start, time, command;
  };
  const std::vector<Case> cases = {
      {"USER       PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND", false, "", "", ""},
      {"", false, "", "", ""},
      // Ten fields: the command column is missing.
      {"root 1 0.0 0.0 100 10 ? S 02:13 0:00", false, "", "", ""},
      {"root 1 0.0 0.0 100 10 ? S 02:13 0:00 init", true, "02:13", "0:00", "init"},
      {"www  7  1.5 0.2 1000 200 pts/0 S+ 02:13 0:01 php   -f\t /var/www/a.php   x", true, "02:13", "0:01",
       "php -f /var/www/a.php x"},
      // A user name printed as USER... looks like the header.
      {"USERNAME 7 0.0 0.0 100 10 ? S 02:13 0:00 php a.php", false, "", "", ""},
      // A start time printed as month and day pushes the later names one on.
      {"alice 100 0.0 0.1 1000 200 ? S Dec 15 0:00 php x.php", true, "Dec", "15", "0:00 php x.php"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = ParsePsLine(c.line);
    ASSERT_EQ(f.has_value(), c.parsed);
    if (!f) continue;
    EXPECT_EQ(f->Start, c.start);
    EXPECT_EQ(f->Time, c.time);
    EXPECT_EQ(f->Command, c.command);
  }
  auto f = ParsePsLine("www  7  1.5 0.2 1000 200 pts/0 S+ 02:13 0:01 php");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->User, "www");
  EXPECT_EQ(f->Pid, "7");
  EXPECT_EQ(f->Cpu, "1.5");
  EXPECT_EQ(f->Mem, "0.2");
  EXPECT_EQ(f->Vsz, "1000");
  EXPECT_EQ(f->Rss, "200");
  EXPECT_EQ(f->Tty, "pts/0");
  EXPECT_EQ(f->Stat, "S+");
  const auto c = ColumnsOf(*f);
  ASSERT_TRUE(c) << c.error();
  EXPECT_DOUBLE_EQ(c->Cpu, 1.5);
  EXPECT_EQ(c->Rss, 200);
  // A printed line names the column that is no number.
  for (auto [field, text, error] :
       {std::tuple{&PsFields::Cpu, "a.b", "converting cpu: strconv.ParseFloat: parsing \"a.b\": invalid syntax"},
        std::tuple{&PsFields::Rss, "1e3", "converting rss: strconv.Atoi: parsing \"1e3\": invalid syntax"}}) {
    PsFields bad = *f;
    bad.*field = text;
    EXPECT_EQ(ColumnsOf(bad).error().message(), error);
  }
  // A reader takes the title's words, one blank between them.
  EXPECT_EQ(CommandWords("  php\t -f  a.php \n"), "php -f a.php");
  EXPECT_EQ(CommandWords(" \t "), "");
}

TEST(SplitOutputLinesTest, KeepsTheTextAfterTheLastNewline) {
  EXPECT_THAT(SplitOutputLines("a\nb\n"), ElementsAre("a", "b", ""));
  EXPECT_THAT(SplitOutputLines(""), ElementsAre(""));
  EXPECT_THAT(SplitOutputLines("a\n\nb"), ElementsAre("a", "", "b"));
}

// The captured listings hold three php processes started in /tmp/capt/www:
// 27103 "php index.php", 27104 "php -r sleep(20);", 27105 "php -f /tmp/capt/www/index.php".
class CapturedListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeHost>();
    // Every other listed process runs a program that is no interpreter.
    for (const auto& line : SplitOutputLines(vx::testing::ReadFile(kTestData + "ps_aux.txt"))) {
      if (auto f = ParsePsLine(line)) host_->Add(*ParseDecimal(f->Pid), 0, "/usr/bin/other", {"other"});
    }
    // The line the table gives each of them is the one ps printed.
    auto withLines = [this] {
      for (const auto& line : SplitOutputLines(vx::testing::ReadFile(kTestData + "ps_aux.txt"))) {
        if (auto f = ParsePsLine(line)) testing::ListAs(host_->procs[*ParseDecimal(f->Pid)].snapshot, line);
      }
    };
    host_->Add(27103, 33, "/usr/bin/php8.2", {"php", "index.php"}, "/tmp/capt/www").handle->fds = {
        FakeFd(0, "/dev/null", S_IFCHR | 0666), FakeFd(3, "/tmp/capt/www/index.php")};
    host_->Add(27104, 0, "/usr/bin/php8.2", {"php", "-r", "sleep(20);"}, "/tmp/capt/www").handle->fds = {
        FakeFd(0, "/dev/null", S_IFCHR | 0666)};
    host_->Add(27105, 0, "/usr/bin/php8.2", {"php", "-f", "/tmp/capt/www/index.php"}, "/tmp/capt/www").handle->fds = {
        FakeFd(3, "/tmp/capt/www/index.php")};
    withLines();
    validating_ = std::make_shared<ProcessAnalyzerValidating>(std::vector<std::string>{}, std::vector<std::string>{},
                                                              "/nonexistent/rules.json", nullptr, host_);
    validating_->SetValidationRules(CompiledRules(kPhpRulesJson));
  }

  std::vector<int64_t> Pids(const std::vector<ProcessInfo>& infos) {
    std::vector<int64_t> out;
    for (const auto& i : infos) out.push_back(i.Pid);
    return out;
  }
  int Listings() const {
    int n = 0;
    for (const auto& [pid, p] : host_->procs) n += p.handle->listings;
    return n;
  }

  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<ProcessAnalyzerValidating> validating_;
};

TEST_F(CapturedListingTest, FullListingGivesOneRecordPerPhpProcess) {
  const auto lines = SplitOutputLines(vx::testing::ReadFile(kTestData + "ps_aux.txt"));
  ProcessAnalyzerPs ps(validating_);
  auto infos = ps.Analyzing(lines, {});
  ASSERT_THAT(Pids(infos), ElementsAre(27103, 27104, 27105));
  // Open files were listed only for the two whose rule completes the path
  // from them; not for the -r code, nor for the other processes of the table.
  EXPECT_EQ(Listings(), 2);

  // The user comes from the process's real uid, not from the ps column.
  EXPECT_EQ(infos[0].UserName, "www-data");
  EXPECT_EQ(infos[0].Uid, 33);
  EXPECT_EQ(infos[0].Path, "/tmp/capt/www/index.php");
  EXPECT_EQ(infos[0].RuleName, "php-script");

  const ProcessInfo& code = infos[1];
  EXPECT_EQ(code.UserName, "root");
  EXPECT_DOUBLE_EQ(code.Cpu, 4.1);
  EXPECT_DOUBLE_EQ(code.Mem, 0.0);
  EXPECT_EQ(code.Vsz, 67164);
  EXPECT_EQ(code.Rss, 17708);
  EXPECT_EQ(code.Tty, "?");
  EXPECT_EQ(code.Stat, "S");
  EXPECT_EQ(code.Start, "02:50");
  EXPECT_EQ(code.Time, "0:00");
  EXPECT_EQ(code.Command, "php -r sleep(20);");
  EXPECT_EQ(code.Path, "");
  EXPECT_EQ(code.ProcessLine, "root     27104  4.1  0.0  67164 17708 ?        S    02:50   0:00 php -r sleep(20);");
  EXPECT_EQ(code.MonitoringTool, "ps aux");
  EXPECT_EQ(code.RuleName, "php-running-code");
  EXPECT_EQ(code.RuleType, "running_code");

  EXPECT_EQ(infos[2].Path, "/tmp/capt/www/index.php");
  EXPECT_EQ(infos[2].RuleName, "php-file-option");
  for (const auto& info : infos) {
    nlohmann::ordered_json j = info;
    EXPECT_TRUE(j.at("file_list").is_null());
  }
}

// The scan reads the table itself: only the interpreters are read in full,
// and their records are the ones the ps lines gave, field by field.
TEST_F(CapturedListingTest, TableListingGivesTheRecordsOfThePsLines) {
  ProcessAnalyzerPs ps(validating_);
  const auto listing = ps.GetProcessLines();
  ASSERT_TRUE(listing) << listing.error();
  std::vector<int64_t> listed;
  for (const auto& s : *listing) listed.push_back(s.id.pid);
  EXPECT_THAT(listed, ElementsAre(27103, 27104, 27105));

  const auto fromTable = ps.Analyzing(*listing, {27105});
  const auto fromLines = ps.Analyzing(SplitOutputLines(vx::testing::ReadFile(kTestData + "ps_aux.txt")), {27105});
  // The scan's own pass, each process read and decided in turn, gives the same.
  const auto scanned = ps.Scan({27105});
  ASSERT_THAT(Pids(fromTable), ElementsAre(27103, 27104));
  ASSERT_EQ(fromTable.size(), fromLines.size());
  ASSERT_EQ(fromTable.size(), scanned.size());
  for (size_t i = 0; i < fromTable.size(); ++i) {
    nlohmann::ordered_json a = fromTable[i];
    nlohmann::ordered_json b = fromLines[i];
    nlohmann::ordered_json c = scanned[i];
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
  }
}

// Every interpreter is listed every 5 seconds: a process that is still the
// same, running the same program and arguments as the same user, keeps the
// record (and the handle) it was given, with the columns of the new listing.
TEST_F(CapturedListingTest, AProcessStillTheSameKeepsItsRecordWithNewColumns) {
  for (auto& [pid, p] : host_->procs) {
    p.snapshot.exeDev = 1;
    p.snapshot.exeIno = 100;
  }
  ProcessAnalyzerPs ps(validating_);
  const auto first = ps.Analyzing(*ps.GetProcessLines(), {});
  ASSERT_THAT(Pids(first), ElementsAre(27103, 27104, 27105));

  std::string line = host_->procs[27104].snapshot.line;
  line.replace(line.find(" 4.1 "), 5, " 9.5 ");
  testing::ListAs(host_->procs[27104].snapshot, line);
  auto again = ps.Analyzing(*ps.GetProcessLines(), {});
  ASSERT_THAT(Pids(again), ElementsAre(27103, 27104, 27105));
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].Evidence, first[i].Evidence);
  EXPECT_DOUBLE_EQ(again[1].Cpu, 9.5);
  EXPECT_EQ(again[1].ProcessLine, line);

  // Other arguments (executed again), another process under the PID, another
  // user, another program: decided anew. Excluded now: left out.
  host_->procs[27104].snapshot.argv = {"php", "-r", "sleep(21);"};
  host_->procs[27105].snapshot.id.startTicks += 1;
  host_->procs[27105].handle->id.id.startTicks += 1;
  host_->procs[27103].snapshot.exeIno = 101;
  again = ps.Analyzing(*ps.GetProcessLines(), {27105});
  ASSERT_THAT(Pids(again), ElementsAre(27103, 27104));
  EXPECT_NE(again[0].Evidence, first[0].Evidence);
  EXPECT_NE(again[1].Evidence, first[1].Evidence);
  EXPECT_EQ(again[1].Evidence->invocation.code, "sleep(21);");
  const auto third = ps.Analyzing(*ps.GetProcessLines(), {});
  EXPECT_EQ(third[0].Evidence, again[0].Evidence);
  EXPECT_NE(third[2].Evidence, first[2].Evidence);
  validating_->SetExcludedUsers({"www-data"});
  EXPECT_THAT(Pids(ps.Analyzing(*ps.GetProcessLines(), {})), ElementsAre(27104, 27105));
  validating_->SetExcludedUsers({});

  // New rules: every process is decided again.
  validating_->SetValidationRules(CompiledRules(kPhpRulesJson));
  const auto renewed = ps.Analyzing(*ps.GetProcessLines(), {});
  ASSERT_EQ(renewed.size(), 3u);
  EXPECT_NE(renewed[1].Evidence, third[1].Evidence);
}

// Each record keeps its title and line, as long as ps prints them, until one
// user's records of the scan hold kTitleBytesPerUser of them; that user's
// further records keep their first kShortTitleBytes. Other users' are whole.
TEST_F(CapturedListingTest, OneUsersLongTitlesAreKeptOnlySoFarInAScan) {
  const std::string pad(100'000, 'x');
  for (int64_t pid = 30000; pid < 30060; ++pid) {
    auto& p = host_->Add(pid, 33, "/usr/bin/php8.2", {"php", "-r", "sleep(9);"}, "/tmp/capt/www");
    testing::ListAs(p.snapshot,
                    fmt::format("www-data {} 0.0 0.0 67164 17708 ? S 02:50 0:00 php -r sleep(9); /*{}*/", pid, pad));
  }
  auto& other = host_->Add(30100, 0, "/usr/bin/php8.2", {"php", "-r", "sleep(9);"}, "/tmp/capt/www");
  testing::ListAs(other.snapshot,
                  fmt::format("root 30100 0.0 0.0 67164 17708 ? S 02:50 0:00 php -r sleep(9); /*{}*/", pad));
  ProcessAnalyzerPs ps(validating_);
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    const auto infos = ps.Scan({});
    size_t whole = 0, shortened = 0, bytes = 0;
    for (const auto& i : infos) {
      if (i.Pid < 30000) continue;
      if (i.Pid == 30100) {
        EXPECT_GT(i.ProcessLine.size(), pad.size());
        continue;
      }
      bytes += i.Command.size() + i.ProcessLine.size();
      if (i.ProcessLine.size() > pad.size()) {
        ++whole;
      } else {
        ++shortened;
        EXPECT_EQ(i.ProcessLine.size(), kShortTitleBytes);
        EXPECT_TRUE(i.ProcessLine.starts_with(fmt::format("www-data {} ", i.Pid)));
      }
    }
    EXPECT_EQ(whole + shortened, 60u);
    // About 200 kB a record: five whole ones fit in the user's share.
    EXPECT_EQ(whole, 5u);
    EXPECT_LE(bytes, kTitleBytesPerUser + 60 * 2 * kShortTitleBytes);
  }
}

// The table hands the analysis its columns as values: a line a reader could
// not take apart (a user name printed as "USER...", which reads as the
// header; a title of blanks) is analysed all the same, and the title is
// recorded as a reader of the line takes it.
TEST_F(CapturedListingTest, TheTablesColumnsNeedNoReadingBack) {
  auto& named = host_->Add(30200, 1000, "/usr/bin/php8.2", {"php", "index.php"}, "/tmp/capt/www");
  named.handle->fds = {FakeFd(3, "/tmp/capt/www/index.php")};
  named.snapshot.columns = PsColumns{"USERNAME", 2.5, 0, 4096, 0, "?", "S", "02:50", "0:00", "php  index.php\t"};
  named.snapshot.line = "USERNAME 30200  2.5  0.0   4096     0 ?        S    02:50   0:00 php  index.php\t";
  auto& blank = host_->Add(30201, 1000, "/usr/bin/php8.2", {"php", "index.php"}, "/tmp/capt/www");
  blank.handle->fds = {FakeFd(3, "/tmp/capt/www/index.php")};
  blank.snapshot.columns = PsColumns{"alice", 0, 0, 0, 0, "?", "S", "02:50", "0:00", "   "};
  blank.snapshot.line = "alice    30201  0.0  0.0      0     0 ?        S    02:50   0:00    ";
  ProcessAnalyzerPs ps(validating_);
  const auto infos = ps.Scan({});
  ASSERT_THAT(Pids(infos), ElementsAre(27103, 27104, 27105, 30200, 30201));
  EXPECT_EQ(infos[3].UserName, "alice");  // the real user's name, not the column's
  EXPECT_DOUBLE_EQ(infos[3].Cpu, 2.5);
  EXPECT_EQ(infos[3].Vsz, 4096);
  EXPECT_EQ(infos[3].Command, "php index.php");
  EXPECT_EQ(infos[3].ProcessLine, named.snapshot.line);
  EXPECT_EQ(infos[3].Path, "/tmp/capt/www/index.php");
  EXPECT_EQ(infos[4].Command, "");
  EXPECT_EQ(infos[4].Path, "/tmp/capt/www/index.php");
}

TEST_F(CapturedListingTest, ExclusionsComeBeforeTheRules) {
  const auto lines = SplitOutputLines(vx::testing::ReadFile(kTestData + "ps_aux.txt"));
  ProcessAnalyzerPs ps(validating_);

  EXPECT_THAT(Pids(ps.Analyzing(lines, {27104})), ElementsAre(27103, 27105));

  // "ROOT" excludes root's processes whatever the case; www-data's stays.
  validating_->SetExcludedUsers({"ROOT"});
  EXPECT_THAT(Pids(ps.Analyzing(lines, {})), ElementsAre(27103));
  validating_->SetExcludedUsers({});

  // A pattern that does not compile is ignored; the others must cover the
  // script's name (index.php for both scripts, the code for 27104).
  validating_->SetExcludedCommands({"(unclosed", "www/index"});
  EXPECT_THAT(Pids(ps.Analyzing(lines, {})), ElementsAre(27103, 27104, 27105));
  validating_->SetExcludedCommands({"(unclosed", "-f /tmp/capt/www/index\\.php"});
  EXPECT_THAT(Pids(ps.Analyzing(lines, {})), ElementsAre(27103, 27104));
  EXPECT_TRUE(ProcessAnalyzerValidating::IsExcludedCommand("php -f /tmp/capt/x.php", {"(unclosed", "capt/x"}));
  EXPECT_FALSE(ProcessAnalyzerValidating::IsExcludedCommand("php -f /tmp/capt/x.php", {"(unclosed", "^capt"}));
}

TEST_F(CapturedListingTest, ProcessesThatVanishedAreDropped) {
  const auto lines = SplitOutputLines(vx::testing::ReadFile(kTestData + "ps_aux.txt"));
  ProcessAnalyzerPs ps(validating_);
  host_->procs.erase(27103);                // gone before it was read
  host_->procs[27105].handle->gone = true;  // gone before its descriptors were listed
  EXPECT_THAT(Pids(ps.Analyzing(lines, {})), ElementsAre(27104));
}

TEST_F(CapturedListingTest, AuditListingKeepsTheAuditPathAndStoresStimeAsTime) {
  const auto lines = SplitOutputLines(vx::testing::ReadFile(kTestData + "ps_audit.txt"));
  ProcessAnalyzerAuditD audit(validating_);

  ProcessDataMap pidData;
  pidData[27104] = ProcessDataRow{27104, "", "sleep(20);", std::nullopt};
  pidData[27105] = ProcessDataRow{27105, "/var/www/from-audit.php", "", std::nullopt};
  auto infos = audit.Analyzing(lines, pidData);
  ASSERT_THAT(Pids(infos), ElementsAre(27103, 27104, 27105));
  // No audit row: the process's own arguments and working directory.
  EXPECT_EQ(infos[0].Path, "/tmp/capt/www/index.php");
  EXPECT_EQ(infos[0].Start, "02:50:28");
  EXPECT_EQ(infos[0].Time, "02:50");
  EXPECT_EQ(infos[0].MonitoringTool, "auditd");
  EXPECT_EQ(infos[1].Path, "");
  EXPECT_EQ(infos[1].RuleName, "php-running-code");
  // The audit path stays, though the arguments name another.
  EXPECT_EQ(infos[2].Path, "/var/www/from-audit.php");
  EXPECT_EQ(infos[2].RuleName, "php-file-option");
}

TEST_F(CapturedListingTest, AuditListingTakesTheProcessesThatStillExist) {
  ProcessAnalyzerAuditD audit(validating_);
  auto none = audit.GetProcessLines({999999, -1});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsNotFound());
  EXPECT_EQ(none.error().message(), "exit status 1");
  EXPECT_FALSE(audit.GetProcessLines({}));
  EXPECT_FALSE(audit.GetProcessLines({}).error().IsNotFound());
  auto some = audit.GetProcessLines({27105, 999999, 27103, 27105});
  ASSERT_TRUE(some) << some.error();
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].id.pid, 27103);
  EXPECT_EQ((*some)[1].id.pid, 27105);
}

TEST(RealPsTest, VanishedProcessesGiveExitStatusOne) {
  auto validating = std::make_shared<ProcessAnalyzerValidating>(std::vector<std::string>{}, std::vector<std::string>{},
                                                                "/nonexistent", nullptr, std::make_shared<RealHost>());
  ProcessAnalyzerAuditD audit(validating);
  // Far above any pid_max this machine allows.
  auto lines = audit.GetProcessLines({2147483640});
  ASSERT_FALSE(lines);
  EXPECT_TRUE(lines.error().IsNotFound());
}

// A child that runs a program in a directory and is killed when the test ends.
class Child {
 public:
  Child(const std::filesystem::path& dir, std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until the process has the file open (php keeps its script open).
bool WaitForOpenFile(pid_t pid, const std::string& file) {
  for (int i = 0; i < 100; ++i) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == file) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(RealPsTest, RunningPhpProcessesAreListedWithTheirScripts) {
  vx::testing::TempDir dir;
  const std::string script = (dir / "wait.php").string();
  vx::testing::WriteFile(script, "<?php sleep(30);\n");
  Child byName(dir.path(), {"php", "wait.php"});
  Child code(dir.path(), {"php", "-r", "sleep(30);"});
  ASSERT_TRUE(WaitForOpenFile(byName.pid(), script));

  auto validating = std::make_shared<ProcessAnalyzerValidating>(std::vector<std::string>{}, std::vector<std::string>{},
                                                                "/nonexistent", nullptr, std::make_shared<RealHost>());
  validating->SetValidationRules(CompiledRules(kPhpRulesJson));
  ProcessAnalyzerPs ps(validating);
  auto lines = ps.GetProcessLines();
  ASSERT_TRUE(lines) << lines.error();
  auto infos = ps.Analyzing(*lines, {});
  auto find = [&](const std::vector<ProcessInfo>& list, pid_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessInfo& i) { return i.Pid == pid; });
    return it == list.end() ? nullptr : &*it;
  };
  const ProcessInfo* s = find(infos, byName.pid());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Path, script);
  EXPECT_EQ(s->Command, "php wait.php");
  EXPECT_EQ(s->Uid, static_cast<int64_t>(::getuid()));
  EXPECT_EQ(s->RuleName, "php-script");
  const ProcessInfo* c = find(infos, code.pid());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Path, "");
  EXPECT_EQ(c->Command, "php -r sleep(30);");
  EXPECT_EQ(c->RuleName, "php-running-code");
  // Pinned at listing: the handle answers for exactly that process.
  ASSERT_NE(c->Evidence, nullptr);
  EXPECT_TRUE(c->Evidence->handle->Check());
  EXPECT_EQ(c->Evidence->invocation.code, "sleep(30);");

  // The same processes through the audit listing, one ps call for both.
  ProcessAnalyzerAuditD audit(validating);
  auto auditLines = audit.GetProcessLines({byName.pid(), code.pid()});
  ASSERT_TRUE(auditLines) << auditLines.error();
  ProcessDataMap pidData;
  pidData[code.pid()] = ProcessDataRow{code.pid(), "", "sleep(30);", std::nullopt};
  auto auditInfos = audit.Analyzing(*auditLines, pidData);
  ASSERT_EQ(auditInfos.size(), 2u);
  const ProcessInfo* a = find(auditInfos, byName.pid());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Path, script);
  EXPECT_EQ(a->MonitoringTool, "auditd");
  // The tenth column of this listing is the start time, HH:MM.
  EXPECT_THAT(a->Time, ::testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]"));
}

}  // namespace
}  // namespace vx::processanalysis
