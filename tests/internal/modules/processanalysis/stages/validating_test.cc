/*
 * Checks how a listed process is turned into a record of what it runs, or refused, without looking
 * at real processes. A test installs compiled rules and exclusions on the validator, adds
 * processes to a fake host, and asks either for the decision on a plain title or for the whole
 * record. The record tests go through the executable, the exact arguments, the open files and the
 * ini files, and compare the path, code, rule and evidence that come out. Refusals often differ
 * only in what was logged, so many tests capture the log and look for a line. The last tests cover
 * loading rules from disk and replacing the lists while another thread reads them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/rules/default_rules.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "internal/modules/processanalysis/stages/analyzer_fakes.h"
#include "internal/modules/processanalysis/stages/validating.h"
#include "pkg/common/files.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using testing::CompiledRules;
using ::testing::ElementsAre;
using testing::FakeFd;
using testing::FakeHost;
using testing::kPhpRulesJson;

// Gives a test its own fake host and a validator bound to it, with no exclusions and a rules path
// that names no file. A test therefore installs rules itself: Decide does it on each call, while
// Listed works with whatever SetValidationRules was given last.
class ValidatingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_v_ = FLAGS_v;
    // Verbosity is raised so that the detailed log lines the tests look for are written. FLAGS_v
    // is global to the process, so the old value is put back in TearDown; otherwise later tests in
    // the same binary would run at level 2.
    FLAGS_v = 2;
    host_ = std::make_shared<FakeHost>();
    v_ = std::make_shared<ProcessAnalyzerValidating>(std::vector<std::string>{}, std::vector<std::string>{},
                                                     "/nonexistent/rules.json", nullptr, host_);
  }
  void TearDown() override { FLAGS_v = saved_v_; }

  // Decides `title` with `rules` for a process working in `cwd_`.
  Result<RuleDecision> Decide(std::string_view rulesJson, std::string_view title,
                              const std::vector<std::string>& files = {}) {
    // Replaces the rules left by the previous call, so cases in a loop do not affect one another.
    v_->SetValidationRules(CompiledRules(rulesJson));
    // The working directory is handed over as a callable that reads cwd_ only when it is asked
    // for. A test can thus change cwd_, even to an error, just before calling Decide.
    return v_->ValidatingProcTitleByRegex(title, files, [this] { return cwd_; });
  }

  // The record for process `pid` of the fake host, listed with its columns.
  std::optional<ProcessInfo> Listed(int64_t pid, const ProcessDataRow* row = nullptr) {
    // A reference into the fake host, so changes a test makes to the snapshot between two calls
    // are seen by the next one. The pid must have been added first, since at() throws for an
    // unknown key.
    const auto& snap = host_->procs.at(pid).snapshot;
    // The same columns serve for any pid. Their "alice" is not what decides the record's user: a
    // process of uid 1500 is expected as "vxuser", which comes from the lookup on the next line.
    const PsColumns columns{"alice", 1.5, 0.2, 1000, 200, "?", "S", "02:13", "0:01", "php"};
    // Dereferenced without a check, so the fake host must know a name for the uid; the tests here
    // use 1000 and 1500.
    const std::string user = *host_->users.NameOf(snap.uid);
    // Passing a row makes this an audit event and marks the record as such; without one the
    // process counts as found by ps.
    return v_->GetProcessInfo(
        ListedProcess{snap, columns, user, "raw line", row ? kMonitoringToolAuditD : kMonitoringToolPs, row});
  }

  int saved_v_ = 0;
  // Either a directory or an error. Relative paths in the title tests are resolved against it.
  Result<std::string> cwd_ = std::string("/home/u/www");
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<ProcessAnalyzerValidating> v_;
};

// Rules are tried in list order until one decides. A skip decides by matching alone and leaves the
// path empty; an extract_path decides only when its capture group really holds text, and otherwise
// the next rule gets its turn.
TEST_F(ValidatingTest, TheFirstDecidingRuleWins) {
  struct Case {
    const char* what;
    std::string rules;
    std::string title;
    std::string rule;  // "" when no rule decides
    std::string path;
    std::string log;  // a line that must have been logged
  };
  // The raw strings need the j delimiter because the expressions contain a parenthesis followed by
  // a quote, which would end a plain raw string. The doubled backslashes reach the JSON parser and
  // become single there. In the "opt" case the expression matches the "php" of "php -v" while
  // group 1 stays unset, so rule "s" decides. In the last case "php" itself has no ".php" after
  // it, so the leftmost match is /var/a.php.
  const std::vector<Case> cases = {
      {"earlier extract beats later skip",
       R"j({"rules":[{"name":"x","regex":"php (\\S+)","action":"extract_path","path_capture_group":1},
                    {"name":"s","regex":"php","action":"skip"}]})j",
       "php /var/www/a.php", "x", "/var/www/a.php", ""},
      {"earlier skip beats later extract",
       R"j({"rules":[{"name":"s","regex":"php","action":"skip","type":"t"},
                    {"name":"x","regex":"php (\\S+)","action":"extract_path","path_capture_group":1}]})j",
       "php /var/www/a.php", "s", "", ""},
      {"capture group 0 lets the next rule decide",
       R"j({"rules":[{"name":"zero","regex":"php (\\S+)","action":"extract_path"},
                    {"name":"s","regex":"php","action":"skip"}]})j",
       "php a.php", "s", "", "Error: Rule 'zero' has invalid path_capture_group: 0"},
      {"capture group beyond the expression lets the next rule decide",
       R"j({"rules":[{"name":"far","regex":"php (\\S+)","action":"extract_path","path_capture_group":2},
                    {"name":"s","regex":"php","action":"skip"}]})j",
       "php a.php", "s", "", "Warning:Rule 'far' matched, but capture group 2 not found in result: php a.php"},
      {"a group that took no part lets the next rule decide",
       R"j({"rules":[{"name":"opt","regex":"php(?: (\\S+\\.php))?","action":"extract_path","path_capture_group":1},
                    {"name":"s","regex":"php","action":"skip"}]})j",
       "php -v", "s", "", ""},
      {"other actions never decide",
       R"j({"rules":[{"name":"odd","regex":"php","action":"kill"},{"name":"none","regex":"php"}]})j", "php a.php", "",
       "", ""},
      {"search is unanchored and leftmost",
       R"j({"rules":[{"name":"x","regex":"(\\S+\\.php)","action":"extract_path","path_capture_group":1}]})j",
       "php /var/a.php /var/b.php", "x", "/var/a.php", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created inside the loop, so a line logged by an earlier case cannot satisfy a later one.
    vx::testing::LogCapture logs;
    auto d = Decide(c.rules, c.title);
    if (c.rule.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), "skipped, unknown process pattern (no matching rule): " + c.title);
      // Nothing more to compare without a decision, so a case's `log` counts only when a rule
      // decides.
      continue;
    }
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->rule.Name, c.rule);
    EXPECT_EQ(d->path, c.path);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << c.log;
    }
  }
}

// The finder is static and works from the captured text and the list of open files alone, so no
// rules are set. Some absolute paths are accepted as they stand; others need an open file that
// shares a beginning with them.
TEST_F(ValidatingTest, ThePathFinderCompletesCapturedPaths) {
  struct Case {
    std::string captured;
    std::vector<std::string> files;
    std::string want;  // "" for a refusal
  };
  // For "b/x.php" and the open file "/one/b/y.php" the shared part is "b/". What stands before it
  // in the file, "/one/", is put in front of the captured path, giving "/one/b/x.php". When
  // "/two/b/x.php" is open too, it shares the whole captured text and wins although it is listed
  // second. "q.php" shares not even its first letter with the open file and is refused.
  const std::vector<Case> cases = {
      {"/home/u/x.php", {}, "/home/u/x.php"},
      {"/tmp/x.php", {}, "/tmp/x.php"},
      {"/variable/x.php", {}, "/variable/x.php"},  // a plain text prefix
      {"/srv/x.php", {}, ""},
      {"x.php", {}, ""},
      {"x.php", {"/home/u/www/x.php"}, "/home/u/www/x.php"},
      {"/srv/x.php", {"/home/u/www/x.php"}, "/srv/x.php"},
      {"www/x.php", {"/var/a.php", "/home/u/www/x.php"}, "/home/u/www/x.php"},
      // The longest prefix wins before the order of the files.
      {"b/x.php", {"/one/b/y.php", "/two/b/x.php"}, "/two/b/x.php"},
      {"b/x.php", {"/one/b/y.php"}, "/one/b/x.php"},
      {"q.php", {"/home/u/www/x.php"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.captured);
    auto got = ProcessAnalyzerValidating::LsPhpFindPath(c.captured, c.files);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      // The message quotes the captured path, whereas the refusal for a title that no rule decides
      // quotes the whole title.
      EXPECT_EQ(got.error().message(), "skipped, unknown process pattern (no matching rule): " + c.captured);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Unlike an unusable capture group, which passes the title on, a captured path that cannot be
// completed ends the decision. Rule "s" would match "php /srv/x.php" too, yet the result is an
// error and not a skip.
TEST_F(ValidatingTest, AFailedPathCheckRefusesWithoutTryingLaterRules) {
  const char* rules = R"j({"rules":[
    {"name":"x","regex":"php (\\S+)","action":"extract_path","path_capture_group":1,"validate_path_exists":true},
    {"name":"s","regex":"php","action":"skip"}]})j";
  auto d = Decide(rules, "php /srv/x.php");
  ASSERT_FALSE(d);
  // Quoting only "/srv/x.php" and not the title shows that the refusal came from the path check of
  // rule "x" rather than from running out of rules.
  EXPECT_EQ(d.error().message(), "skipped, unknown process pattern (no matching rule): /srv/x.php");
  d = Decide(rules, "php x.php", {"/home/u/www/x.php"});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->path, "/home/u/www/x.php");
}

TEST_F(ValidatingTest, DotSlashPathsAreResolvedAgainstTheWorkingDirectory) {
  const char* rules =
      R"j({"rules":[{"name":"x","regex":"php (\\S+)","action":"extract_path","path_capture_group":1}]})j";
  // The result is normalised as text: doubled slashes and "." vanish and ".." removes one
  // directory. From /home/u/www three ".." reach the root, and the fourth in the last title stays
  // there, giving /x.php.
  for (const auto& [title, want] :
       std::vector<std::pair<std::string, std::string>>{{"php ./index.php", "/home/u/www/index.php"},
                                                        {"php ./../x.php", "/home/u/x.php"},
                                                        {"php .//a/./b//c.php", "/home/u/www/a/b/c.php"},
                                                        {"php ./../../../../x.php", "/x.php"}}) {
    auto d = Decide(rules, title);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->path, want) << title;
  }
  // When the working directory cannot be read, a relative path has no meaning, so the decision
  // fails and passes on the reader's own error text unchanged.
  cwd_ = Fail("readlink /fakeproc/100/cwd: no such file or directory");
  auto d = Decide(rules, "php ./index.php");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "readlink /fakeproc/100/cwd: no such file or directory");
}

// Follows one process through a plain listing, an audit event, a reused pid and three refusals.
// The same process is changed in place between the calls, so the order of the steps matters.
TEST_F(ValidatingTest, GetProcessInfoBuildsTheRecordOrRefuses) {
  v_->SetValidationRules(CompiledRules(kPhpRulesJson));
  auto& p = host_->Add(100, 1000, "/usr/bin/php8.2", {"php", "x.php"}, "/home/u/www");
  // A device, the script itself and a deleted file are open. The script is named only as "x.php"
  // in the arguments.
  p.handle->fds = {FakeFd(0, "/dev/null", S_IFCHR | 0666), FakeFd(3, "/home/u/www/x.php"),
                   FakeFd(4, "/home/u/www/inc (deleted)")};
  auto info = Listed(100);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UserName, "alice");
  EXPECT_EQ(info->Uid, 1000);
  EXPECT_EQ(info->Path, "/home/u/www/x.php");
  EXPECT_EQ(p.handle->listings, 1);  // the open files, for the rule that completes its path from them
  EXPECT_EQ(info->ProcessLine, "raw line");
  // The open files are used to find the path but are not copied into the record.
  EXPECT_TRUE(info->FileList.empty());
  ASSERT_NE(info->Evidence, nullptr);
  EXPECT_EQ(info->Evidence->script.inRoot, "/home/u/www/x.php");
  // False for a plain listing; the same flag is expected to be true below, where the path comes
  // from an audit event.
  EXPECT_FALSE(info->Evidence->script.startCwd);

  // The audit path stays even though the arguments name another script.
  ProcessDataRow row{100, "/var/www/real.php", "", std::nullopt};
  info = Listed(100, &row);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Path, "/var/www/real.php");
  EXPECT_EQ(info->RuleName, "php-script");
  EXPECT_EQ(info->MonitoringTool, "auditd");
  EXPECT_TRUE(info->Evidence->script.startCwd);
  // An event from before the process started was another process's: its
  // PID was taken over after the event.
  const auto bootTime = std::chrono::system_clock::to_time_t(host_->now) - 1000;
  // The event lies at boot + 400.25 s. A start at 40,000 ticks, or 400 s, is earlier, so the audit
  // path is kept. A start at 40,500 ticks, or 405 s, is later, so the audit path is dropped and
  // the script is read from the arguments.
  row.time = static_cast<double>(bootTime + 400) + 0.25;
  p.snapshot.id.startTicks = 40'000;  // boot + 400 s, before the event
  EXPECT_EQ(Listed(100, &row)->Path, "/var/www/real.php");
  p.snapshot.id.startTicks = 40'500;  // boot + 405 s
  EXPECT_EQ(Listed(100, &row)->Path, "/home/u/www/x.php");
  p.snapshot.id.startTicks = 50'000;

  // `breakIt` spoils one thing about the process, and `log` is the line that tells this refusal
  // from the others.
  struct Case {
    std::function<void()> breakIt;
    std::string log;
  };
  // The last case must also clear the open files: with any absolute path open, "/srv/x.php" would
  // share at least the leading slash with it, and the finder test above accepts that path when a
  // file is open.
  const std::vector<Case> cases = {
      {[&] { p.snapshot.exe = "/usr/bin/sleep"; }, "Process [100] runs /usr/bin/sleep, which is no interpreter"},
      {[&] { p.handle->gone = true; }, "Error: in pinning the process: process 100 has exited"},
      {[&] {
         p.snapshot.argv = {"php", "/srv/x.php"};
         p.handle->fds.clear();
       },
       "skipped, unknown process pattern (no matching rule): /srv/x.php"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // Copies, not references, because `breakIt` writes to the live process. Without restoring them
    // a later case would be refused for an earlier case's reason.
    const auto savedSnap = p.snapshot;
    const auto savedFds = p.handle->fds;
    c.breakIt();
    vx::testing::LogCapture logs;
    EXPECT_FALSE(Listed(100, nullptr));
    EXPECT_TRUE(logs.Contains(c.log));
    p.snapshot = savedSnap;
    p.handle->fds = savedFds;
    // Not covered by the two saved copies, so it is reset by hand.
    p.handle->gone = false;
  }
}

// With the built-in rules: what each command line runs, read from its exact
// arguments, and which exclusions it earns.
TEST_F(ValidatingTest, WhatAnInterpreterRunsIsReadFromItsExactArguments) {
  v_->SetValidationRules(CompiledRules(DefaultRulesJson()));
  // Patterns are regular expressions. The first ends in a space, so it needs an argument after
  // "artisan". The (?m) one would match a single line inside an argument, which a case below tries
  // with "x\ngood.php". The last is anchored to a directory and can only fit the path of the
  // interpreter.
  v_->SetExcludedCommands({"php.*artisan ", "magento .*cron:run", "wp-cron.php", "crons/cron.php", "(?m)^good\\.php$",
                           "^/opt/cpanel/ea-php99/"});
  // Declares that this path holds the php program under another name, so the process is recognised
  // although neither its path nor its first argument says php.
  host_->copies["/var/www/vxuser/zz"] = {Interpreter::PhpCli, "/usr/bin/php8.2"};
  // The loader started php: its arguments begin after the loader's.
  host_->copies["/lib64/ld-linux-x86-64.so.2"] = {Interpreter::PhpCli, "/usr/bin/php8.2", 1};
  using R = Invocation::Runs;
  struct Case {
    std::string exe;
    std::vector<std::string> argv;
    // False means no record is returned; the fields after it are then not compared.
    bool listed;
    R runs = R::Nothing;
    std::string path;  // the record's Path
    std::string code;
    std::string rule;
  };
  const std::string home = "/var/www/vxuser";
  // Relative scripts are expected under `home`, the working directory. Options that take a value
  // swallow the next argument, so "memory_limit=256M" is not mistaken for the script. Pieces given
  // with -B, -R and -E are joined by line feeds. "php evilmagento cron:run" contains text that the
  // magento pattern would find in a plain search of the line, but the name does not begin there,
  // so the process stays listed. Python's -c is listed with its rule but with nothing to run
  // recorded.
  const std::vector<Case> cases = {
      {"/usr/bin/php8.2",
       {"php", "/var/www/vxuser/my site/cron.php"},
       true,
       R::Script,
       "/var/www/vxuser/my site/cron.php",
       "",
       "php-script"},
      {"/usr/bin/php8.2", {"php", "uploads/a.ico"}, true, R::Script, home + "/uploads/a.ico", "", "php-script"},
      {"/usr/bin/php8.2", {"/usr/bin/php", "./backdoor"}, true, R::Script, home + "/backdoor", "", "php-script"},
      {"/usr/bin/php8.2", {"php", "-f", "x.php", "--", "-a"}, true, R::Script, home + "/x.php", "", "php-script"},
      {"/usr/bin/php8.2",
       {"php", "-d", "memory_limit=256M", "-c", "/etc/php.ini", "-n", "-q", "x.php"},
       true,
       R::Script,
       home + "/x.php",
       "",
       "php-script"},
      {"/usr/bin/php8.2", {"php8.2", "-r", "echo 6;"}, true, R::InlineCode, "", "echo 6;", "php-inline-code"},
      {"/usr/bin/php8.2",
       {"php-cli", "-n", "-r", "usleep(1);"},
       true,
       R::InlineCode,
       "",
       "usleep(1);",
       "php-inline-code"},
      {"/usr/bin/php8.2",
       {"php", "-d", "k=v", "-r", "a(); b();"},
       true,
       R::InlineCode,
       "",
       "a(); b();",
       "php-inline-code"},
      {"/usr/bin/php8.2",
       {"php", "-B", "$n=0;", "-R", "$n++;", "-E", "echo $n;"},
       true,
       R::InlineCode,
       "",
       "$n=0;\n$n++;\necho $n;",
       "php-inline-code"},
      // A "-r" after the script is an argument of the script.
      {"/usr/bin/php8.2", {"php", "x.php", "-r", "y"}, true, R::Script, home + "/x.php", "", "php-script"},
      {"/usr/bin/python3.11",
       {"python3", "-W", "ignore", "bot.py"},
       true,
       R::Script,
       home + "/bot.py",
       "",
       "python-script"},
      {"/usr/bin/python3.11",
       {"python3", "-u", "-O", "-X", "dev", "-B", "-E", "-s", "-I", "/srv/b.py"},
       true,
       R::Script,
       "/srv/b.py",
       "",
       "python-script"},
      {"/usr/bin/python3.11", {"python3", "-c", "print(8)"}, true, R::Nothing, "", "", "python-script"},
      // Known by the program it runs, not by its name.
      {"/var/www/vxuser/zz", {"/var/www/vxuser/zz", "evil.php"}, true, R::Script, home + "/evil.php", "", "php-script"},
      {"/usr/bin/php8.2", {"other", "evil.php"}, true, R::Script, home + "/evil.php", "", "php-script"},
      {"/usr/bin/sleep", {"php", "evil.php"}, false, R::Nothing, "", "", ""},
      // The shipped exclusions still hold for what they were written for ...
      {"/usr/bin/php8.2", {"php", "wp-cron.php"}, false, R::Nothing, "", "", ""},
      {"/usr/bin/php8.2", {"php", "/var/www/vxuser/public_html/wp-cron.php"}, false, R::Nothing, "", "", ""},
      {"/usr/bin/php8.2", {"php", "bin/magento", "cron:run"}, false, R::Nothing, "", "", ""},
      {"/usr/bin/php8.2", {"php", "artisan", "schedule:run"}, false, R::Nothing, "", "", ""},
      {"/usr/bin/php8.2", {"php", "/home/u/crons/cron.php"}, false, R::Nothing, "", "", ""},
      // ... and are not earned with an extra argument or a similar name.
      {"/usr/bin/php8.2",
       {"php", "/var/www/vxuser/evil.php", "wp-cron.php"},
       true,
       R::Script,
       home + "/evil.php",
       "",
       "php-script"},
      {"/usr/bin/php8.2",
       {"php", "evil.php", "bin/magento", "cron:run"},
       true,
       R::Script,
       home + "/evil.php",
       "",
       "php-script"},
      {"/usr/bin/php8.2", {"php", "evilmagento", "cron:run"}, true, R::Script, home + "/evilmagento", "", "php-script"},
      {"/usr/bin/php8.2",
       {"php", "/x/artisan/../evil.php", "artisan", "x"},
       true,
       R::Script,
       "/x/evil.php",
       "",
       "php-script"},
      {"/usr/bin/php8.2", {"php", "evil-wp-cron.php"}, true, R::Script, home + "/evil-wp-cron.php", "", "php-script"},
      {"/usr/bin/php8.2",
       {"php", "-r", "evil(); /* wp-cron.php */"},
       true,
       R::InlineCode,
       "",
       "evil(); /* wp-cron.php */",
       "php-inline-code"},
      {"/usr/bin/php8.2",
       {"php", "-d", "x=wp-cron.php", "evil.php"},
       true,
       R::Script,
       home + "/evil.php",
       "",
       "php-script"},
  };
  // What runs and which rule is named are separate results: code given with --run or "-r=" is
  // still InlineCode, but carries the name "php-script" instead of "php-inline-code". The equals
  // sign after -f or -r is dropped, so "-f=evil.php" names evil.php. With --repeat the "1" is its
  // value and the script follows. After "--" or a lone "-" the program comes from standard input,
  // and a later "wp-cron.php" is merely an argument to it.
  const std::vector<Case> launches = {
      // A line feed in any argument hides neither the interpreter nor its script.
      {"/usr/bin/php8.2", {"php", "evil.php", "\n"}, true, R::Script, home + "/evil.php", "", "php-script"},
      {"/usr/bin/python3.11", {"python3", "bot.py", "\n"}, true, R::Script, home + "/bot.py", "", "python-script"},
      {"/usr/bin/php8.2", {"php", "--run", "a();\nb();"}, true, R::InlineCode, "", "a();\nb();", "php-script"},
      {"/usr/bin/php8.2",
       {"php", "--define", "a=b", "-r", "a();\nb();"},
       true,
       R::InlineCode,
       "",
       "a();\nb();",
       "php-script"},
      {"/usr/bin/php8.2", {"php", "\xff", "evil.php"}, true, R::Script, home + "/\xff", "", "php-script"},
      // ... nor can it make a pattern match what it should not.
      {"/usr/bin/php8.2",
       {"php", "evil.php\nwp-cron.php"},
       true,
       R::Script,
       home + "/evil.php\nwp-cron.php",
       "",
       "php-script"},
      {"/usr/bin/php8.2", {"php", "--", "x\ngood.php"}, true, R::Stdin, "", "", "php-script"},
      // Launch forms php reads its own way.
      {"/usr/bin/php8.2", {"php", "-f=evil.php"}, true, R::Script, home + "/evil.php", "", "php-script"},
      {"/usr/bin/php8.2", {"php", "-r=evil();"}, true, R::InlineCode, "", "evil();", "php-script"},
      {"/usr/bin/php8.2", {"php", "--repeat", "1", "evil.php"}, true, R::Script, home + "/evil.php", "", "php-script"},
      {"/usr/bin/php8.2", {"php"}, true, R::Stdin, "", "", "php-script"},
      {"/usr/bin/python3.11", {"python3"}, true, R::Stdin, "", "", "python-script"},
      {"/lib64/ld-linux-x86-64.so.2",
       {"/lib64/ld-linux-x86-64.so.2", "/usr/bin/php8.2", "evil.php"},
       true,
       R::Script,
       home + "/evil.php",
       "",
       "php-script"},
      // Code on standard input earns no exclusion from the program's arguments ...
      {"/usr/bin/php8.2", {"php", "-d", "display_errors=0", "--", "wp-cron.php"}, true, R::Stdin, "", "", "php-script"},
      {"/usr/bin/python3.11", {"python3", "-u", "-", "wp-cron.php"}, true, R::Stdin, "", "", "python-script"},
      {"/usr/bin/php8.2", {"php", "-d", "x=wp-cron.php"}, true, R::Stdin, "", "", "php-script"},
      // ... only from the interpreter itself.
      {"/opt/cpanel/ea-php99/root/usr/bin/php", {"php", "-q"}, false, R::Nothing, "", "", ""},
  };
  // Incremented before use, so each case adds a process of its own and nothing carries over from
  // the one before.
  int64_t pid = 200;
  std::vector<Case> all = cases;
  all.insert(all.end(), launches.begin(), launches.end());
  for (const auto& c : all) {
    SCOPED_TRACE(c.argv.back());
    host_->Add(++pid, 1500, c.exe, c.argv, home);
    auto info = Listed(pid);
    // Fatal on purpose: going on after a mismatch could dereference an empty record.
    ASSERT_EQ(info.has_value(), c.listed);
    if (!info) continue;
    EXPECT_EQ(info->Path, c.path);
    EXPECT_EQ(info->Evidence->invocation.runs, c.runs);
    EXPECT_EQ(info->Evidence->invocation.code, c.code);
    EXPECT_EQ(info->RuleName, c.rule);
    EXPECT_EQ(info->UserName, "vxuser");
  }
}

// php runs auto_prepend_file and auto_append_file around the program: each
// such file, named with -d or in the ini file given with -c, is analysed for
// the process as a script of its own, and earns its exclusion on its own.
TEST_F(ValidatingTest, FilesPhpRunsAroundTheProgramAreAnalysedOnTheirOwn) {
  v_->SetValidationRules(CompiledRules(DefaultRulesJson()));
  v_->SetExcludedCommands({"clean\\.php"});
  // Stands in for the root directory of the process, so "root/www/user.ini" on disk is
  // "/www/user.ini" to the process and in the expected paths.
  vx::testing::TempDir root;
  std::filesystem::create_directories(root / "www/conf");
  vx::testing::WriteFile((root / "www/user.ini").string(), "memory_limit=1G\nauto_prepend_file = /www/evil.php\n");
  // Used with -c naming the directory, where php-cli.ini is the file looked up. Its quoted,
  // relative value is expected as /www/tail.php, under the working directory and not beside the
  // ini file.
  vx::testing::WriteFile((root / "www/conf/php-cli.ini").string(), "auto_append_file = \"tail.php\"\n");
  vx::testing::WriteFile((root / "www/private.ini").string(), "auto_prepend_file = /www/secret.php\n");
  ASSERT_EQ(::chmod((root / "www/private.ini").c_str(), 0600), 0);  // root's, not the user's
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo((root / "www/fifo.ini").c_str(), 0666), 0);
  for (const char* f : {"www/user.ini", "www/conf/php-cli.ini"}) {
    // Uid 1500 is the user of the processes added below. Giving files to another user needs the
    // privilege to do so; without it the test stops at this line.
    ASSERT_EQ(::chown((root / f).c_str(), 1500, 1500), 0);
  }

  struct Case {
    std::vector<std::string> argv;
    std::string path;                 // the record's Path ("" : the program is excluded)
    std::vector<std::string> around;  // the files run around it
  };
  // A setting given with -d overrides the same one in the ini file, and "none" switches it off,
  // while different settings add up: user.ini supplies the prepended file and -d the appended one.
  // A file that is prepended, appended and also the program is reported once, as the program. An
  // excluded file is left out of `around` without affecting the program.
  const std::vector<Case> cases = {
      {{"php", "-d", "auto_prepend_file=evil.php", "index.php"}, "/www/index.php", {"/www/evil.php"}},
      {{"php", "-c", "user.ini", "index.php"}, "/www/index.php", {"/www/evil.php"}},
      {{"php", "-c", "/www/conf", "index.php"}, "/www/index.php", {"/www/tail.php"}},
      {{"php", "-c", "user.ini", "-d", "auto_append_file=/www/t.php", "index.php"},
       "/www/index.php",
       {"/www/evil.php", "/www/t.php"}},
      {{"php", "-c", "user.ini", "-d", "auto_prepend_file=none", "index.php"}, "/www/index.php", {}},
      {{"php", "-d", "auto_prepend_file=evil.php", "-d", "auto_append_file=evil.php", "evil.php"}, "/www/evil.php", {}},
      {{"php", "-c", "user.ini"}, "", {"/www/evil.php"}},  // a program on standard input
      // The excluded program does not exclude what runs around it.
      {{"php", "-d", "auto_prepend_file=evil.php", "clean.php"}, "", {"/www/evil.php"}},
      {{"php", "-c", "user.ini", "clean.php"}, "", {"/www/evil.php"}},
      {{"php", "-d", "auto_prepend_file=clean.php", "index.php"}, "/www/index.php", {}},
      // Never read: another's private file, a pipe, a missing file.
      {{"php", "-c", "private.ini", "index.php"}, "/www/index.php", {}},
      {{"php", "-c", "fifo.ini", "index.php"}, "/www/index.php", {}},
      {{"php", "-c", "none.ini", "index.php"}, "/www/index.php", {}},
      // php -r runs no such file.
      {{"php", "-d", "auto_prepend_file=evil.php", "-r", "x();"}, "", {}},
  };
  int64_t pid = 700;
  for (const auto& c : cases) {
    std::string argv;
    for (const auto& a : c.argv) argv += "[" + a + "]";
    SCOPED_TRACE(argv);
    auto& p = host_->Add(++pid, 1500, "/usr/bin/php8.2", c.argv, "/www");
    p.handle->rootDir = root.path().string();
    auto info = Listed(pid);
    // A record comes back even when the program is excluded, because the files around it still
    // need analysis. In the previous test an excluded program with nothing around it gave no
    // record.
    ASSERT_TRUE(info.has_value());
    const ProcessEvidence& ev = *info->Evidence;
    // An empty expected path also goes with standard input and -r, where there is no script to
    // exclude, so the flag may be set only when a script runs.
    EXPECT_EQ(ev.programExcluded, c.path.empty() && ev.invocation.runs == Invocation::Runs::Script);
    if (ev.invocation.runs == Invocation::Runs::Script) {
      // An excluded program still reports its own path; clean.php is the only program excluded in
      // these cases.
      EXPECT_EQ(info->Path, c.path.empty() ? "/www/clean.php" : c.path);
    }
    std::vector<std::string> around;
    for (const auto& a : ev.around) {
      around.push_back(a.path);
      EXPECT_TRUE(a.evidence->script.aroundProgram);
      EXPECT_EQ(a.evidence->invocation.runs, Invocation::Runs::Script);
      // The extra files share the handle of the main evidence, so they are examined through the
      // same process and not through a second lookup.
      EXPECT_EQ(a.evidence->handle, ev.handle);
    }
    // Order counts: a prepended file comes before an appended one.
    EXPECT_EQ(around, c.around);
  }
}

// A command line longer than what is read (scan/process_table.h) is decided
// on what was read: a script named by an argument read whole, or inline code
// as far as it was read; when what runs lies beyond, the process is left
// alone, said and marked.
TEST_F(ValidatingTest, ACommandLineLongerThanWhatIsReadIsDecidedOnWhatWasRead) {
  v_->SetValidationRules(CompiledRules(DefaultRulesJson()));
  using R = Invocation::Runs;
  const std::string home = "/var/www/vxuser";
  const std::string pad(1000, 'a');
  struct Case {
    std::vector<std::string> argv;  // the last one cut
    R runs;
    std::string path;
    std::string code;
    // True when what runs could not be told from the part that was read, not merely when the
    // command line was too long.
    bool cut;
  };
  // In the first case evil.php is followed by more arguments, so it was read whole and can be
  // relied on. In the last, "/var/www/vxuser/ev" is the final argument and may be just the start
  // of a longer name, so no path is reported.
  const std::vector<Case> cases = {
      {{"php", "evil.php", pad, pad}, R::Script, home + "/evil.php", "", false},
      {{"php", "-r", "evil(); /* " + pad}, R::InlineCode, "", "evil(); /* " + pad, false},
      {{"php", "-d", "a=" + pad, "-d", "b=" + pad}, R::Nothing, "", "", true},
      {{"php", "-d", "a=" + pad, "/var/www/vxuser/ev"}, R::Nothing, "", "", true},
  };
  int64_t pid = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    auto& p = host_->Add(++pid, 1500, "/usr/bin/php8.2", c.argv, home);
    // The cut is declared by hand, along with the byte count, so the arguments of a case need not
    // really reach the limit.
    p.snapshot.argvCut = true;
    p.snapshot.cmdlineBytes = kMaxCmdlineBytes;
    vx::testing::LogCapture logs;
    auto info = Listed(pid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Evidence->invocation.runs, c.runs);
    EXPECT_EQ(info->Path, c.path);
    EXPECT_EQ(info->Evidence->invocation.code, c.code);
    EXPECT_EQ(info->Evidence->commandLineCut, c.cut);
    // Compared with `cut` in both directions: the line must appear when the process is left alone
    // and must be absent when a decision was possible.
    EXPECT_EQ(logs.Contains(fmt::format("Process [{}] of vxuser: its command line is longer than the {} bytes read",
                                        pid, kMaxCmdlineBytes)),
              c.cut);
  }
}

// An unreadable or malformed file gives no rules, and a wrong type in one field counts as
// malformed. An expression that does not compile costs only its own rule, unless no rule is left.
TEST_F(ValidatingTest, LoadAndGetCompiledRulesReportsEveryBrokenFile) {
  vx::testing::TempDir dir;
  const std::string path = (dir / "rules.json").string();
  ProcessAnalyzerValidating v({}, {}, path, nullptr, host_);
  struct Case {
    std::string content;  // "-" for no file
    size_t rules;
    std::string log;
  };
  // A valid but empty list is not an error and must log nothing, unlike a list whose only rule
  // fails to compile. The partly broken file stays last because the check after the loop reads it
  // again.
  const std::vector<Case> cases = {
      {"-", 0, "Error: while reading rules file: "},
      {"{not json", 0, "Error: while parsing rules file: "},
      {R"j({"rules":[{"name":"a","regex":"x","path_capture_group":"1"}]})j", 0, "Error: while parsing rules file: "},
      {R"j({"rules":[{"name":"bad","regex":"(x"}]})j", 0,
       "Error: no valid validation rules could be loaded/compiled from: " + path},
      {R"j({"rules":[]})j", 0, ""},
      {R"j({"rules":[{"name":"a","regex":"a"},{"name":"bad","regex":"(x"},{"name":"c","regex":"c"}]})j", 2,
       "Failed to compile regex for rule 'bad': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Clears the file of the previous case, so the "-" case really finds none. Removing a file
    // that does not exist is not an error for std::filesystem::remove.
    std::filesystem::remove(path);
    if (c.content != "-") vx::testing::WriteFile(path, c.content);
    vx::testing::LogCapture logs;
    auto rules = v.LoadAndGetCompiledRules();
    EXPECT_EQ(rules.size(), c.rules);
    if (c.log.empty()) {
      EXPECT_TRUE(logs.messages().empty());
    } else {
      EXPECT_TRUE(logs.Contains(c.log));
    }
  }
  std::vector<std::string> names;
  // The surviving rules keep their order from the file, which matters because the first deciding
  // rule wins.
  for (const auto& r : v.LoadAndGetCompiledRules()) names.push_back(r.Name);
  EXPECT_THAT(names, ElementsAre("a", "c"));
}

TEST_F(ValidatingTest, NewValidatorLoadsTheInstalledRulesWhenTheServerIsDown) {
  vx::testing::TempDir dir;
  vx::testing::WriteFile(dir / "rules.json", kPhpRulesJson);
  vx::testing::LogCapture logs;
  ValidatingOptions opts;
  opts.host = host_;
  // Points at a local port where no server is expected, so the download fails without leaving the
  // machine.
  opts.updater.baseUrl = "http://127.0.0.1:1";
  opts.updater.tempDir = dir.path().string();
  auto v = NewProcessAnalyzerValidating({"nobody"}, {"artisan"}, (dir / "rules.json").string(), opts);
  // The failed update is logged and construction goes on with the rules already on disk, as the
  // checks below show.
  EXPECT_TRUE(
      logs.Contains("Initial rules update failed: failed to download meta file from "
                    "http://127.0.0.1:1/process_analysis_rules.meta.json"));
  EXPECT_EQ(v->ValidationRules()->size(), 4u);
  EXPECT_THAT(*v->ExcludedUsers(), ElementsAre("nobody"));
  EXPECT_THAT(v->ExcludedCommands()->texts, ElementsAre("artisan"));
  ASSERT_NE(v->GetRulesUpdater(), nullptr);
  EXPECT_EQ(v->GetRulesUpdater()->TargetDir, dir.path().string());
}

// Readers must see one whole list or the other, never a mix.
TEST_F(ValidatingTest, ListsArePublishedWhole) {
  // The two lists differ in length and in their names, so a half-replaced one fits neither
  // description.
  const std::vector<Rule> a = CompiledRules(R"j({"rules":[{"name":"a","regex":"a","action":"skip"}]})j");
  const std::vector<Rule> b = CompiledRules(
      R"j({"rules":[{"name":"b1","regex":"b","action":"skip"},{"name":"b2","regex":"c","action":"skip"}]})j");
  // Set before the reader starts; an empty initial list would otherwise be counted as bad.
  v_->SetValidationRules(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      // The checks below use this one result, so a replacement in between does not change what
      // they compare.
      auto rules = v_->ValidationRules();
      const bool isA = rules->size() == 1 && (*rules)[0].Name == "a";
      const bool isB = rules->size() == 2 && (*rules)[0].Name == "b1" && (*rules)[1].Name == "b2";
      if (!isA && !isB) ++bad;
      auto users = v_->ExcludedUsers();
      if (!users->empty() && (users->size() != 3 || (*users)[2] != "z")) ++bad;
      // "abc" matches the expressions of "a", "b1" and "b2". With b whole, "b1" comes first and
      // decides, so an answer of "b2" would mean the list was seen in part.
      auto d = v_->ValidatingProcTitleByRegex("abc", {}, [] { return Result<std::string>(std::string("/")); });
      if (!d || (d->rule.Name != "a" && d->rule.Name != "b1")) ++bad;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds publish a and no users, even rounds publish b and three users, so both lists
    // change in each round while the reader runs.
    v_->SetValidationRules(i % 2 ? a : b);
    v_->SetExcludedUsers(i % 2 ? std::vector<std::string>{} : std::vector<std::string>{"x", "y", "z"});
    v_->SetExcludedCommands({"p" + std::to_string(i)});
  }
  // Must come before join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vx::processanalysis
