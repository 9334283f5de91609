/*
 * Runs rules files and process titles through TestRules and checks both the result it returns and
 * the text PrintRulesTest makes of it. The result holds the rule count, the problems found in the
 * file and one decision per title, so most tests look at those fields first and then search the
 * printed text for whole lines. TestRules also takes a directory against which relative script
 * paths are resolved, and optionally exclusions by user and command. Problems in the file and
 * decisions on titles are separate: an invalid file can still yield decisions, as long as it can
 * be read as rules.
 */
#include "internal/modules/processanalysis/rules/rule_tester.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vx::processanalysis {
namespace {

// Collects the output in a string so that tests can search it for fragments; callers also stream
// the whole text into a failed check, which shows what was printed instead.
std::string Printed(const RulesTest& test) {
  std::ostringstream out;
  PrintRulesTest(test, out);
  return out.str();
}

// A file the daemon would load with rules left out or dead: each is named, the
// survivors still decide in file order, and only an expression that does not
// compile makes the file invalid.
TEST(RuleTester, ReportsBrokenAndDeadRulesAndDecidesWithTheRest) {
  // Four rules cannot decide: one has an unclosed group, one an action that never decides, one
  // asks for a path without naming a capture group, and one names group 2 where the expression has
  // a single group. Only the last two rules are usable.
  const char* rules = R"j({"rules": [
    {"name": "broken", "regex": "php(", "action": "skip"},
    {"name": "unknown-action", "regex": "php", "action": "kill"},
    {"name": "group-0", "regex": "php (\\S+)", "action": "extract_path"},
    {"name": "group-beyond", "regex": "php (\\S+)", "action": "extract_path", "path_capture_group": 2},
    {"name": "script", "regex": "php (\\S+\\.php)", "action": "extract_path", "path_capture_group": 1,
     "type": "script"},
    {"name": "inline", "regex": "php -r", "action": "skip", "type": "inline_code"}
  ]})j";
  // The first title's relative path is joined to the given directory and its "./" dropped, so
  // ./www/x.php under /home/u becomes /home/u/www/x.php.
  const RulesTest test = TestRules(rules, {"php ./www/x.php", "php -r echo", "perl x.pl"}, "/home/u");
  EXPECT_FALSE(test.Valid());
  EXPECT_EQ(test.ruleCount, 6u);
  ASSERT_EQ(test.problems.size(), 4u);
  EXPECT_EQ(test.problems[0].name, "broken");
  EXPECT_TRUE(test.problems[0].fatal);
  // Problems come in file order, so index 0 is the rule that does not compile and the other three
  // are only warnings.
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(test.problems[i].fatal) << test.problems[i].name;

  ASSERT_EQ(test.titles.size(), 3u);
  using Outcome = RecordedDecision::Outcome;
  ASSERT_EQ(test.titles[0].decision.outcome, Outcome::Decided);
  EXPECT_EQ(test.titles[0].decision.rule.Name, "script");
  EXPECT_EQ(test.titles[0].decision.script, "/home/u/www/x.php");
  ASSERT_EQ(test.titles[1].decision.outcome, Outcome::Decided);
  // The 'script' rule needs a word ending in .php, which "php -r echo" lacks, so the decision
  // falls to the next rule. Its action is skip, yet that counts as decided, with the text after -r
  // as the code.
  EXPECT_EQ(test.titles[1].decision.rule.Name, "inline");
  EXPECT_EQ(test.titles[1].decision.code, "echo");
  EXPECT_EQ(test.titles[2].decision.outcome, Outcome::NotInterpreter);

  const std::string out = Printed(test);
  // Only 'broken' is missing from the compiled count; the three dead rules have sound expressions
  // and still count.
  EXPECT_NE(out.find("6 rules, 5 compiled"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: rule 1 'broken': does not compile: "), std::string::npos) << out;
  EXPECT_NE(out.find("Warning: rule 2 'unknown-action': action \"kill\" never decides"), std::string::npos) << out;
  EXPECT_NE(out.find("Warning: rule 4 'group-beyond': path_capture_group 2"), std::string::npos) << out;
  EXPECT_NE(out.find("php ./www/x.php\n  rule 'script', action extract_path, type script, path /home/u/www/x.php\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("php -r echo\n  rule 'inline', action skip, type inline_code, path (none: inline code)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("perl x.pl\n  refused: its program is no php or python interpreter by its name\n"),
            std::string::npos)
      << out;
}

// The path shown is the file the daemon would read, from the arguments as php
// reads them: never an option or its value, whatever the rule's capture.
TEST(RuleTester, PathIsWhatRunsAndExclusionsAreNamed) {
  const char* rules = R"j({"rules": [
    {"name": "first-word", "regex": "php (\\S+)", "action": "extract_path", "path_capture_group": 1},
    {"name": "lsphp", "regex": "^lsphp:(/\\S+)", "action": "extract_path", "path_capture_group": 1}
  ]})j";
  // Command exclusions are regular expressions, hence the escaped dot, while users are given as
  // plain names.
  const TestExclusions exclusions{.users = {"root"}, .commands = {"wp-cron\\.php"}};
  // For the first title the rule captures "-d" and for the second "-c", so the expected paths can
  // only come from reading the arguments. The last two titles are whole ps lines, whose first
  // column gives the user that the exclusion is compared with.
  const RulesTest test = TestRules(
      rules,
      {"/usr/bin/php -d memory_limit=1G /home/u/a.php", "/usr/bin/php -c /etc/x.ini b.php", "lsphp:/home/u/c.php",
       "/usr/bin/php /home/u/wp-cron.php", "root  4242  0.0  0.1 1000 200 ?  S  10:00  0:00 /usr/bin/php /root/d.php",
       "alice 4243  0.0  0.1 1000 200 ?  S  10:00  0:00 /usr/bin/php /home/a/e.php"},
      "/srv", exclusions);
  ASSERT_TRUE(test.Valid());
  const std::string out = Printed(test);
  // Each text spans the end of a title and the line below it, so a right verdict printed under the
  // wrong title fails too.
  for (const char* shown : {
           "/usr/bin/php -d memory_limit=1G /home/u/a.php\n  rule 'first-word', action extract_path, type (none), "
           "path /home/u/a.php\n",
           "/usr/bin/php -c /etc/x.ini b.php\n  rule 'first-word', action extract_path, type (none), path /srv/b.php\n",
           "lsphp:/home/u/c.php\n  rule 'lsphp', action extract_path, type (none), path /home/u/c.php\n",
           "/usr/bin/php /home/u/wp-cron.php\n  excluded by the excluded command pattern 'wp-cron\\.php'\n",
           "/root/d.php\n  excluded by the excluded user 'root'\n",
           "/home/a/e.php\n  rule 'first-word', action extract_path, type (none), path /home/a/e.php\n",
       }) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
  }
  EXPECT_EQ(out.find("path -"), std::string::npos) << out;
}

// Keys the daemon does not read make the file invalid, each named with the
// key it was probably meant to be.
TEST(RuleTester, UnknownKeysAreErrors) {
  struct Case {
    const char* rules;
    const char* shown;
  };
  for (const Case& c : {
           // A top-level key is shown by its name alone, and a key inside a rule with the rule's
           // index counted from 0, unlike the printed rule numbers, which count from 1.
           Case{R"({"rule": [{"name": "a", "regex": "php", "action": "skip"}]})",
                "Error: rule: unknown key, ignored; the nearest known key is \"rules\""},
           Case{R"({"rules": [{"name": "a", "regx": "php", "action": "skip"}]})",
                "Error: rules[0].regx: unknown key, ignored; the nearest known key is \"regex\""},
           Case{R"({"rules": [{"name": "a", "regex": "php", "action": "skip", "path_capture": 1}]})",
                "Error: rules[0].path_capture: unknown key, ignored; the nearest known key is \"path_capture_group\""},
       }) {
    SCOPED_TRACE(c.rules);
    // No titles are passed, as unknown keys are found from the file alone.
    const RulesTest test = TestRules(c.rules, {}, "/");
    EXPECT_FALSE(test.Valid());
    EXPECT_NE(Printed(test).find(c.shown), std::string::npos) << Printed(test);
  }
}

TEST(RuleTester, FilesThatAreNotRulesAreInvalid) {
  for (const char* bytes : {"", "{", "[]", R"({"rules": {}})", R"({"rules": [{"regex": 1}]})"}) {
    SCOPED_TRACE(bytes);
    const RulesTest test = TestRules(bytes, {"php x.php"}, "/");
    EXPECT_FALSE(test.Valid());
    // A title was passed in, but without a readable rules file none gets a decision.
    EXPECT_TRUE(test.titles.empty());
    EXPECT_NE(Printed(test).find("Not a rules file: "), std::string::npos) << Printed(test);
  }
  // Where a key is of the wrong type, it is named as well.
  EXPECT_NE(Printed(TestRules(R"({"rules": [{"regex": 1}]})", {}, "/")).find("Error: rules[0].regex: must be text"),
            std::string::npos);
  // An empty list is a valid file that refuses every process.
  const RulesTest empty = TestRules(R"({"rules": []})", {"php x.php"}, "/");
  EXPECT_TRUE(empty.Valid());
  EXPECT_NE(Printed(empty).find("no usable rule"), std::string::npos);
  ASSERT_EQ(empty.titles.size(), 1u);
  // The title is php, so it passes the check on the program's name and is refused for want of a
  // rule, an outcome distinct from NotInterpreter.
  EXPECT_EQ(empty.titles[0].decision.outcome, RecordedDecision::Outcome::NoRule);
}

}  // namespace
}  // namespace vx::processanalysis
