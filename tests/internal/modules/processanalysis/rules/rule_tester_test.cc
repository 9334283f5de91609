#include "internal/modules/processanalysis/rules/rule_tester.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vx::processanalysis {
namespace {

std::string Printed(const RulesTest& test) {
  std::ostringstream out;
  PrintRulesTest(test, out);
  return out.str();
}

// A file the daemon would load with rules left out or dead: each is named, the
// survivors still decide in file order, and only an expression that does not
// compile makes the file invalid.
TEST(RuleTester, ReportsBrokenAndDeadRulesAndDecidesWithTheRest) {
  const char* rules = R"j({"rules": [
    {"name": "broken", "regex": "php(", "action": "skip"},
    {"name": "unknown-action", "regex": "php", "action": "kill"},
    {"name": "group-0", "regex": "php (\\S+)", "action": "extract_path"},
    {"name": "group-beyond", "regex": "php (\\S+)", "action": "extract_path", "path_capture_group": 2},
    {"name": "script", "regex": "php (\\S+\\.php)", "action": "extract_path", "path_capture_group": 1,
     "type": "script"},
    {"name": "inline", "regex": "php -r", "action": "skip", "type": "inline_code"}
  ]})j";
  const RulesTest test = TestRules(rules, {"php ./www/x.php", "php -r echo", "perl x.pl"}, "/home/u");
  EXPECT_FALSE(test.Valid());
  EXPECT_EQ(test.ruleCount, 6u);
  ASSERT_EQ(test.problems.size(), 4u);
  EXPECT_EQ(test.problems[0].name, "broken");
  EXPECT_TRUE(test.problems[0].fatal);
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(test.problems[i].fatal) << test.problems[i].name;

  ASSERT_EQ(test.titles.size(), 3u);
  ASSERT_TRUE(test.titles[0].decision.has_value());
  EXPECT_EQ(test.titles[0].decision->rule.Name, "script");
  EXPECT_EQ(test.titles[0].decision->path, "/home/u/www/x.php");
  ASSERT_TRUE(test.titles[1].decision.has_value());
  EXPECT_EQ(test.titles[1].decision->rule.Name, "inline");
  EXPECT_FALSE(test.titles[2].decision.has_value());

  const std::string out = Printed(test);
  EXPECT_NE(out.find("6 rules, 5 compiled"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: rule 1 'broken': does not compile: "), std::string::npos) << out;
  EXPECT_NE(out.find("Warning: rule 2 'unknown-action': action \"kill\" never decides"), std::string::npos) << out;
  EXPECT_NE(out.find("Warning: rule 4 'group-beyond': path_capture_group 2"), std::string::npos) << out;
  EXPECT_NE(out.find("php ./www/x.php\n  rule 'script', action extract_path, type script, path /home/u/www/x.php\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("php -r echo\n  rule 'inline', action skip, type inline_code, path (none)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("perl x.pl\n  refused: skipped, unknown process pattern (no matching rule): perl x.pl\n"),
            std::string::npos)
      << out;
}

TEST(RuleTester, FilesThatAreNotRulesAreInvalid) {
  for (const char* bytes : {"", "{", "[]", R"({"rules": {}})", R"({"rules": [{"regex": 1}]})"}) {
    SCOPED_TRACE(bytes);
    const RulesTest test = TestRules(bytes, {"php x.php"}, "/");
    EXPECT_FALSE(test.Valid());
    EXPECT_TRUE(test.titles.empty());
    EXPECT_EQ(Printed(test).rfind("Not a rules file: ", 0), 0u) << Printed(test);
  }
  // An empty list is a valid file that refuses every process.
  const RulesTest empty = TestRules(R"({"rules": []})", {"php x.php"}, "/");
  EXPECT_TRUE(empty.Valid());
  EXPECT_NE(Printed(empty).find("no usable rule"), std::string::npos);
  ASSERT_EQ(empty.titles.size(), 1u);
  EXPECT_FALSE(empty.titles[0].decision.has_value());
}

}  // namespace
}  // namespace vx::processanalysis
