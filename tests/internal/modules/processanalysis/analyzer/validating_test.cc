#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/analyzer/analyzer_fakes.h"
#include "internal/modules/processanalysis/analyzer/validating.h"
#include "pkg/common/files.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using ::testing::ElementsAre;
using testing::CompiledRules;
using testing::FakeFacts;
using testing::FakeProcess;
using testing::kPhpRulesJson;

// Gives each test a new analyzer and one fake process, 100, owned by uid 1000 with no open files
// and /home/u/www as working directory. Tests that need open files or a broken process edit facts_
// before calling the analyzer.
class ValidatingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verbosity flag is global to the test binary, so its old value is kept here and put back
    // in TearDown; otherwise level 2 would leak into later tests.
    saved_v_ = FLAGS_v;
    FLAGS_v = 2;
    facts_ = std::make_shared<FakeFacts>();
    facts_->procs[100] = FakeProcess::Running(1000, {}, "/home/u/www");
    // The rules path does not exist, so a test must call SetValidationRules, directly or through
    // Decide, before it expects a rule to match.
    v_ = std::make_shared<ProcessAnalyzerValidating>(std::vector<std::string>{}, std::vector<std::string>{},
                                                     "/nonexistent/rules.json", nullptr, facts_);
  }
  void TearDown() override { FLAGS_v = saved_v_; }

  // Decides `title` for process 100 with `rules`.
  Result<RuleDecision> Decide(std::string_view rulesJson, std::string_view title,
                              const std::vector<std::string>& files = {}) {
    // Replaces the whole rule list on each call, so nothing carries over from an earlier call in
    // the same test.
    v_->SetValidationRules(CompiledRules(rulesJson));
    return v_->ValidatingProcTitleByRegex(title, files, 100);
  }

  int saved_v_ = 0;
  std::shared_ptr<FakeFacts> facts_;
  std::shared_ptr<ProcessAnalyzerValidating> v_;
};

TEST_F(ValidatingTest, TheFirstDecidingRuleWins) {
  struct Case {
    const char* what;
    std::string rules;
    std::string title;
    std::string rule;  // "" when no rule decides
    std::string path;
    // Empty means the log is not checked, not that it must be silent. It is also not looked at
    // when no rule decides, because the loop moves on before that check.
    std::string log;   // a line that must have been logged
  };
  // A matching extract rule without a usable capture does not end the search. For example, "php(?:
  // (\S+\.php))?" matches only "php" in "php -v", so group 1 is unset and the skip rule after it
  // decides. Leaving out path_capture_group gives 0, which is rejected in the same way, although
  // group 0 is the whole match in regex terms.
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
       R"j({"rules":[{"name":"odd","regex":"php","action":"kill"},{"name":"none","regex":"php"}]})j",
       "php a.php", "", "", ""},
      {"search is unanchored and leftmost",
       R"j({"rules":[{"name":"x","regex":"(\\S+\\.php)","action":"extract_path","path_capture_group":1}]})j",
       "php /var/a.php /var/b.php", "x", "/var/a.php", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Captured anew for each case, so a line logged by an earlier case cannot satisfy this one.
    vx::testing::LogCapture logs;
    auto d = Decide(c.rules, c.title);
    if (c.rule.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), "skipped, unknown process pattern (no matching rule): " + c.title);
      continue;
    }
    // The streamed d.error() is evaluated only when the assertion fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->rule.Name, c.rule);
    EXPECT_EQ(d->path, c.path);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << c.log;
    }
  }
}

// LsPhpFindPath gets by on its arguments alone, so no process or rule is set up here.
TEST_F(ValidatingTest, ThePathFinderCompletesCapturedPaths) {
  struct Case {
    std::string captured;
    std::vector<std::string> files;
    std::string want;  // "" for a refusal
  };
  // With no open files, a path is accepted only if it starts with text such as /home, /tmp or
  // /var. Otherwise the longest beginning of the captured path found in an open file decides, and
  // the text before it is put in front. For "b/x.php" and "/one/b/y.php", the shared part is "b/",
  // so "/one/" is prepended and the result is "/one/b/x.php", a path that is not itself in the
  // list.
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
      EXPECT_EQ(got.error().message(), "skipped, unknown process pattern (no matching rule): " + c.captured);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Unlike an unusable capture group, a path that cannot be confirmed ends the decision: the skip
// rule would match "php /srv/x.php" but is not reached. The error then quotes the captured path
// instead of the whole title.
TEST_F(ValidatingTest, AFailedPathCheckRefusesWithoutTryingLaterRules) {
  const char* rules = R"j({"rules":[
    {"name":"x","regex":"php (\\S+)","action":"extract_path","path_capture_group":1,"validate_path_exists":true},
    {"name":"s","regex":"php","action":"skip"}]})j";
  auto d = Decide(rules, "php /srv/x.php");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "skipped, unknown process pattern (no matching rule): /srv/x.php");
  d = Decide(rules, "php x.php", {"/home/u/www/x.php"});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->path, "/home/u/www/x.php");
}

// Resolution is textual: "." and doubled slashes drop out and each ".." removes one directory. The
// working directory is three levels deep, so the fourth ".." in "./../../../../x.php" has nothing
// left to remove and the result stays at the root, "/x.php".
TEST_F(ValidatingTest, DotSlashPathsAreResolvedAgainstTheWorkingDirectory) {
  const char* rules = R"j({"rules":[{"name":"x","regex":"php (\\S+)","action":"extract_path","path_capture_group":1}]})j";
  for (auto [title, want] : std::vector<std::pair<std::string, std::string>>{
           {"php ./index.php", "/home/u/www/index.php"},
           {"php ./../x.php", "/home/u/x.php"},
           {"php .//a/./b//c.php", "/home/u/www/a/b/c.php"},
           {"php ./../../../../x.php", "/x.php"}}) {
    auto d = Decide(rules, title);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->path, want) << title;
  }
  // With no working directory to read, the readlink error itself is returned, not the "no matching
  // rule" message.
  facts_->procs[100].cwd.clear();
  auto d = Decide(rules, "php ./index.php");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "readlink /fakeproc/100/cwd: no such file or directory");
}

TEST_F(ValidatingTest, GetProcessInfoBuildsTheRecordOrRefuses) {
  v_->SetValidationRules(CompiledRules(kPhpRulesJson));
  facts_->procs[100].fds = {"/dev/null", "/home/u/www/x.php", "/home/u/www/inc (deleted)"};
  // Builds ps fields with a replaceable cpu and pid. Both must still parse when malformed, such as
  // "a.b" or "1x", because it is GetProcessInfo that has to reject them.
  auto fields = [](std::string cpu = "1.5", std::string pid = "100") {
    return *ParsePsLine("alice " + pid + " " + cpu + " 0.2 1000 200 ? S 02:13 0:01 php x.php");
  };
  auto info = v_->GetProcessInfo("", "raw line", fields(), kMonitoringToolPs);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UserName, "alice");
  EXPECT_EQ(info->Uid, 1000);
  EXPECT_EQ(info->Path, "/home/u/www/x.php");
  EXPECT_EQ(facts_->listings, 1);  // the open files, for the rule that completes its path from them
  // The raw line is stored as passed in, not rebuilt from the fields. FileList stays empty even
  // though the open files were consulted for the path.
  EXPECT_EQ(info->ProcessLine, "raw line");
  EXPECT_TRUE(info->FileList.empty());

  // The audit path stays even though the rule would extract another one.
  auto absolute = *ParsePsLine("alice 100 0.0 0.0 1 1 ? S 02:13 0:01 php /home/u/www/x.php");
  // The script path starts with /home, so the rule can confirm it without any open files.
  info = v_->GetProcessInfo("/var/www/real.php", "raw", absolute, kMonitoringToolAuditD);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Path, "/var/www/real.php");
  EXPECT_EQ(info->RuleName, "php-script");
  EXPECT_EQ(info->MonitoringTool, "auditd");
  // The rules see no open files for an audit-reported process, so a relative
  // script that a rule wants confirmed is refused.
  EXPECT_FALSE(v_->GetProcessInfo("/var/www/real.php", "raw", fields(), kMonitoringToolAuditD));
  // ... but no deciding rule still refuses it.
  auto other = *ParsePsLine("alice 100 0.0 0.0 1 1 ? S 02:13 0:01 python3 x.py");
  EXPECT_FALSE(v_->GetProcessInfo("/var/www/real.php", "raw", other, kMonitoringToolAuditD));

  struct Case {
    std::function<void()> breakIt;
    PsFields f;
    std::string log;
  };
  // Each case breaks one input. A missing user, a status without a Uid line and a non-numeric pid
  // all surface under the same username prefix, since the user is looked up by way of the pid.
  const std::vector<Case> cases = {
      {[&] { facts_->users.erase(1000); }, fields(), "Error: in getting username from uid: user: unknown userid 1000"},
      {[&] { facts_->procs[100].status = "Name:\tphp\n"; }, fields(), "Error: in getting username from uid:"},
      {[] {}, fields("1.5", "1x"), "Error: in getting username from uid:"},
      {[] {}, fields("a.b"), "Error: in converting cpu: strconv.ParseFloat: parsing \"a.b\": invalid syntax"},
      {[&] { facts_->procs[100].fdUnreadable = true; }, fields(), "Error: in listing open files:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // A full copy of the fake, written back into the same object after the case because the
    // analyzer holds a pointer to it. Without this, the user erased in the first case would make
    // the later ones fail for the wrong reason.
    const auto saved = *facts_;
    c.breakIt();
    vx::testing::LogCapture logs;
    EXPECT_FALSE(v_->GetProcessInfo("", "raw", c.f, kMonitoringToolPs));
    EXPECT_TRUE(logs.Contains(c.log));
    *facts_ = saved;
  }
}

TEST_F(ValidatingTest, GetProcessUserReadsTheRealUid) {
  // A Uid line with no number after it counts as not found.
  facts_->procs[7] = FakeProcess::WithStatus("Name:\tphp\nUid:\n");
  vx::testing::LogCapture logs;
  auto user = v_->GetProcessUser(7);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), "Uid not found in /fakeproc/7/status");
  EXPECT_TRUE(logs.Contains("Uid not found in /fakeproc/7/status"));

  // Real uid is the first of the four.
  facts_->procs[7].status = "Uid:\t33\t0\t0\t0\n";
  EXPECT_EQ(v_->GetProcessUser(7).value_or(""), "www-data");
  EXPECT_FALSE(v_->GetProcessUser(8));

  // No facts are passed, so this analyzer reads the running system. The test process looks itself
  // up and must get the name belonging to its own real uid.
  ProcessAnalyzerValidating real({}, {}, "/nonexistent", nullptr);
  auto self = real.GetProcessUser(::getpid());
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(*self, *LookupUserName(::getuid()));
}

TEST_F(ValidatingTest, LoadAndGetCompiledRulesReportsEveryBrokenFile) {
  vx::testing::TempDir dir;
  const std::string path = (dir / "rules.json").string();
  ProcessAnalyzerValidating v({}, {}, path, nullptr, facts_);
  struct Case {
    std::string content;  // "-" for no file
    size_t rules;
    std::string log;
  };
  // Order matters: the last case's file stays on disk and is loaded again after the loop. One bad
  // regex costs only its own rule, while a wrongly typed field, such as "1" for a capture group,
  // rejects the whole file. An empty rule list is valid and logs nothing, unlike a list in which
  // no rule compiles.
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
    // Clears the previous case's file so that the "-" case really finds none. Removing a file that
    // does not exist is not an error.
    std::filesystem::remove(path);
    if (c.content != "-") vx::testing::WriteFile(path, c.content);
    vx::testing::LogCapture logs;
    auto rules = v.LoadAndGetCompiledRules();
    EXPECT_EQ(rules.size(), c.rules);
    // Here an empty expectation does demand silence, unlike in the rule table above.
    if (c.log.empty()) {
      EXPECT_TRUE(logs.messages().empty());
    } else {
      EXPECT_TRUE(logs.Contains(c.log));
    }
  }
  std::vector<std::string> names;
  for (const auto& r : v.LoadAndGetCompiledRules()) names.push_back(r.Name);
  EXPECT_THAT(names, ElementsAre("a", "c"));
}

TEST_F(ValidatingTest, NewValidatorLoadsTheInstalledRulesWhenTheServerIsDown) {
  vx::testing::TempDir dir;
  vx::testing::WriteFile(dir / "rules.json", kPhpRulesJson);
  vx::testing::LogCapture logs;
  ValidatingOptions opts;
  opts.facts = facts_;
  // Port 1 on the loopback address is expected to refuse the connection, so the download fails
  // without outside network access.
  opts.updater.baseUrl = "http://127.0.0.1:1";
  opts.updater.tempDir = dir.path().string();
  auto v = NewProcessAnalyzerValidating({"nobody"}, {"artisan"}, (dir / "rules.json").string(), opts);
  EXPECT_TRUE(logs.Contains("Initial rules update failed: failed to download meta file from "
                            "http://127.0.0.1:1/process_analysis_rules.meta.json"));
  // The download failed, so these rules can only come from the installed file; the count has to
  // follow kPhpRulesJson.
  EXPECT_EQ(v->ValidationRules()->size(), 4u);
  EXPECT_THAT(*v->ExcludedUsers(), ElementsAre("nobody"));
  EXPECT_THAT(v->ExcludedCommands()->texts, ElementsAre("artisan"));
  ASSERT_NE(v->GetRulesUpdater(), nullptr);
  EXPECT_EQ(v->GetRulesUpdater()->TargetDir, dir.path().string());
}

// Readers must see one whole list or the other, never a mix.
TEST_F(ValidatingTest, ListsArePublishedWhole) {
  // The two lists differ in length and names, so a mixture would be noticed. Both decide the title
  // "abc": list a through "a", list b through "b1", which comes before "b2".
  const std::vector<Rule> a = CompiledRules(R"j({"rules":[{"name":"a","regex":"a","action":"skip"}]})j");
  const std::vector<Rule> b =
      CompiledRules(R"j({"rules":[{"name":"b1","regex":"b","action":"skip"},{"name":"b2","regex":"c","action":"skip"}]})j");
  // Must happen before the reader starts, or its first pass could see a list that is neither a nor
  // b and count it as bad.
  v_->SetValidationRules(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      // The returned pointer keeps one list alive for all the checks below, even if the writer
      // publishes another meanwhile.
      auto rules = v_->ValidationRules();
      const bool isA = rules->size() == 1 && (*rules)[0].Name == "a";
      const bool isB = rules->size() == 2 && (*rules)[0].Name == "b1" && (*rules)[1].Name == "b2";
      if (!isA && !isB) ++bad;
      auto users = v_->ExcludedUsers();
      // Empty is valid, both before the first write and on odd rounds. Users and rules are
      // published separately, so no pairing between them is checked.
      if (!users->empty() && (users->size() != 3 || (*users)[2] != "z")) ++bad;
      auto d = v_->ValidatingProcTitleByRegex("abc", {}, 100);
      if (!d || (d->rule.Name != "a" && d->rule.Name != "b1")) ++bad;
    }
  });
  // Odd rounds publish list a with no users, even rounds list b with three, so every round changes
  // both.
  for (int i = 0; i < 2000; ++i) {
    v_->SetValidationRules(i % 2 ? a : b);
    v_->SetExcludedUsers(i % 2 ? std::vector<std::string>{} : std::vector<std::string>{"x", "y", "z"});
    v_->SetExcludedCommands({"p" + std::to_string(i)});
  }
  // The reader loops until this is set, so it must come before join. Nothing between starting and
  // joining the thread may return early, since destroying a joinable std::thread terminates the
  // program.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vx::processanalysis
