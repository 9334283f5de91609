#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/modules/processanalysis/rules/default_rules.h"
#include "internal/modules/processanalysis/rules/rule_tester.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

// Which rule decides each command line (as MakeCommandTitle writes it: the
// interpreter's path first), through the rule tester an administrator runs.
// What a php or python line runs is read from its arguments afterwards
// (validating_test); only a LiteSpeed title's path comes from the rule.
TEST(DefaultRules, DecideTheTitlesOfCommonInterpreters) {
  struct Case {
    std::string title;
    std::string rule;  // "" when the process is refused
    std::string path;  // checked for the LiteSpeed rule only
  };
  const std::vector<Case> cases = {
      {"/usr/bin/php8.2 -r echo 1;", "php-inline-code", ""},
      {"/usr/bin/php8.2 -d memory_limit=1G -r while(1){}", "php-inline-code", ""},
      {"/usr/bin/php8.2 -n -q -R echo $argn;", "php-inline-code", ""},
      {"/usr/bin/php-cli -dfoo=1 -nr echo 1;", "php-inline-code", ""},
      {"/usr/bin/php8.2 /home/u/www/x.php", "php-script", ""},
      {"/usr/bin/php8.2 uploads/a.ico", "php-script", ""},
      {"/usr/bin/php8.2 ./backdoor", "php-script", ""},
      {"/opt/plesk/php/8.2/bin/php-cgi -d x=y index.php arg", "php-script", ""},
      {"/usr/local/bin/php -f ./cron.php", "php-script", ""},
      {"/usr/bin/php8.2 x.php -r later-argument", "php-script", ""},
      {"/usr/local/bin/ea-php82 cron.php", "php-script", ""},
      {"lsphp:/home/u/public_html/wp-cron.php", "lsphp-script", "/home/u/public_html/wp-cron.php"},
      {"/usr/bin/python3.11 -u /home/u/app/run.py --serve", "python-script", ""},
      {"/usr/bin/python3.11 -W ignore bot.py", "python-script", ""},
      // Interpreters without arguments read their program from standard input.
      {"/usr/bin/php8.2", "php-script", ""},
      {"/usr/bin/python3.11", "python-script", ""},
      {"lsphp", "php-script", ""},
      // A line feed in an argument cuts no title short.
      {"/usr/bin/php8.2 evil.php \n", "php-script", ""},
      {"/usr/bin/python3.11 bot.py \n", "python-script", ""},
      {"/usr/bin/php8.2 -r \necho 1;", "php-inline-code", ""},
      // Nothing else.
      {"php-fpm: master process (/etc/php/8.2/fpm/php-fpm.conf)", "", ""},
      {"php-fpm: pool www", "", ""},
      {"/usr/sbin/apache2 -k start", "", ""},
      {"phpunit tests/x.php", "", ""},
      {"bash -c php x.php", "", ""},
  };
  std::vector<std::string> titles;
  for (const auto& c : cases) titles.push_back(c.title);
  const RulesTest test = TestRules(DefaultRulesJson(), titles, "/home/u/www");
  ASSERT_TRUE(test.Valid());
  EXPECT_EQ(test.ruleCount, 4u);
  EXPECT_TRUE(test.problems.empty());
  ASSERT_EQ(test.titles.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& d = test.titles[i].decision;
    SCOPED_TRACE(c.title);
    if (c.rule.empty()) {
      EXPECT_NE(d.outcome, RecordedDecision::Outcome::Decided) << d.rule.Name;
      continue;
    }
    ASSERT_EQ(d.outcome, RecordedDecision::Outcome::Decided) << d.refusal;
    EXPECT_EQ(d.rule.Name, c.rule);
    if (!c.path.empty()) {
      EXPECT_EQ(d.script, c.path);
    }
  }
}

// A rules file of the form served so far (the script captured up to the end
// of the title) keeps deciding titles whose arguments hold line feeds: the
// rules read a title as ps shows it, not the raw bytes.
TEST(DefaultRules, ARulesFileOfTheServedFormReadsTitlesWithLineFeeds) {
  constexpr std::string_view kServed = R"json({"rules": [
    {"name": "php-script", "regex": "^(?:\\S*/)?php[0-9.]*\\s+(\\S.*)$", "action": "extract_path",
     "path_capture_group": 1, "type": "php"}]})json";
  const RulesTest test = TestRules(kServed, {"/usr/bin/php8.2 evil.php \n", "/usr/bin/php8.2 \x01\xff"}, "/");
  ASSERT_TRUE(test.Valid());
  ASSERT_EQ(test.titles.size(), 2u);
  ASSERT_EQ(test.titles[0].decision.outcome, RecordedDecision::Outcome::Decided) << test.titles[0].decision.refusal;
  EXPECT_EQ(test.titles[0].decision.script, "/evil.php");
  EXPECT_EQ(test.titles[0].decision.title, "/usr/bin/php8.2 evil.php  ");
  ASSERT_EQ(test.titles[1].decision.outcome, RecordedDecision::Outcome::Decided) << test.titles[1].decision.refusal;
  EXPECT_EQ(test.titles[1].decision.script, "/\x01\xff");
}

TEST(DefaultRules, WrittenOnlyWhereNoFileIsAndNeverThroughALink) {
  vx::testing::TempDir dir;
  const std::string path = (dir / "rules.json").string();
  ASSERT_TRUE(WriteDefaultRulesIfMissing(path));
  EXPECT_EQ(vx::testing::ReadFile(path), DefaultRulesJson());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  vx::testing::WriteFile(path, R"({"rules":[]})");
  ASSERT_TRUE(WriteDefaultRulesIfMissing(path));
  EXPECT_EQ(vx::testing::ReadFile(path), R"({"rules":[]})");

  // A planted link (even a dangling one) counts as a file there and is never
  // written through.
  const std::string link = (dir / "linked.json").string();
  const std::string target = (dir / "target").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(WriteDefaultRulesIfMissing(link));
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace vx::processanalysis
