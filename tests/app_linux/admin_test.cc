// The options an administrator runs by hand: the real binary in a private
// namespace, standard input through the command's own entry.

#include <sstream>

#include <gtest/gtest.h>

#include "app_linux/admin.h"
#include "internal/modules/processanalysis/rules/default_rules.h"
#include "support/daemon_harness.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

TEST(TestRulesOption, BuiltInRulesAreValidAndBrokenFilesAreNot) {
  struct Case {
    std::string rules;
    int status;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {std::string(processanalysis::DefaultRulesJson()),
       0,
       {"4 rules, 4 compiled\n",
        "lsphp:/home/u/x.php\n  rule 'lsphp-script', action extract_path, type lsphp, "
        "path /home/u/x.php\n",
        "/usr/bin/php8.2 -r echo 1;\n  rule 'php-inline-code', action skip, type inline_code, path (none)\n",
        "/usr/sbin/apache2\n  refused: "}},
      {R"({"rules": [{"name": "a", "regex": "(php", "action": "skip"}]})",
       1,
       {"1 rules, 0 compiled\n", "Error: rule 1 'a': does not compile: "}},
      {"{\"rules\": [", 1, {"Not a rules file: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    DaemonProcess d;
    d.Put("/etc/vx-test/rules.json", c.rules);
    d.Start({"-test-rules", "/etc/vx-test/rules.json", "lsphp:/home/u/x.php", "/usr/bin/php8.2 -r echo 1;",
             "/usr/sbin/apache2"});
    EXPECT_EQ(d.WaitExit(30s), c.status) << d.Stderr();
    const std::string out = d.Stdout();
    for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    // Nothing of the daemon started.
    EXPECT_FALSE(std::filesystem::exists(d.Host("/run/vantrixo-process-analysis.pid")));
  }
}

TEST(TestRulesOption, TitlesFromStandardInputOnePerLine) {
  TempDir dir;
  WriteFile(dir / "rules.json", std::string(processanalysis::DefaultRulesJson()));
  std::istringstream in("lsphp:/home/u/a.php\r\n\n/usr/bin/python3 run.py\n");
  std::ostringstream out;
  EXPECT_EQ(app::TestRulesCommand((dir / "rules.json").string(), {}, in, true, out), 0);
  EXPECT_NE(out.str().find("lsphp:/home/u/a.php\n  rule 'lsphp-script'"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("/usr/bin/python3 run.py\n  rule 'python-script'"), std::string::npos) << out.str();
  EXPECT_EQ(CountOf(out.str(), "\n  "), 2);

  std::ostringstream missing;
  EXPECT_EQ(app::TestRulesCommand((dir / "none.json").string(), {}, in, true, missing), 1);
  EXPECT_NE(missing.str().find("Cannot read "), std::string::npos);
}

}  // namespace
}  // namespace vx::testing
