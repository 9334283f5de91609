// Replay of recorded traffic: real audit records through the real parse, the
// rules, the exclusions and the decision, with nothing of the host touched.

#include "internal/modules/processanalysis/replay/replay.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/modules/processanalysis/audit/execve_capture.h"
#include "internal/modules/processanalysis/rules/default_rules.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

// The recording is located through the VX_SOURCE_DIR macro rather than by a bare relative path,
// and it is read only by the test of exclusions, which needs launch forms that the other capture
// is not used for.
const std::string kLaunchForms =
    std::string(VX_SOURCE_DIR) + "/tests/internal/modules/processanalysis/audit/testdata/execve-launch-forms.txt";

// Builds the analyzer that a replay decides with. The two lists are the excluded users and the
// excluded command patterns; an empty list excludes nobody, which the tests rely on because the
// audit capture runs as root.
std::shared_ptr<ProcessAnalyzerValidating> Validator(std::vector<std::string> users,
                                                     std::vector<std::string> commands) {
  auto v = std::make_shared<ProcessAnalyzerValidating>(std::move(users), std::move(commands), std::string(), nullptr,
                                                       nullptr);
  // The rules come from the built-in defaults, so the rule names, modes and types the tests
  // expect, such as 'php-script' (skip, type php), are tied to that JSON and change with it.
  RulesLoad load = LoadRules(DefaultRulesJson());
  v->SetValidationRules(std::move(load.rules));
  return v;
}

// Collects the report in memory and returns it beside the summary, so a test can check the
// counters and the wording from the same run. The text is taken only after Replay has returned,
// when the report is complete.
std::pair<ReplaySummary, std::string> ReplayText(const std::string& input, const ProcessAnalyzerValidating& v) {
  std::ostringstream out;
  ReplaySummary s = Replay(input, v, out);
  return {s, out.str()};
}

bool Shows(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST(Replay, RealAuditRecordsAreDecidedEventByEvent) {
  // No user is excluded here, so the root events reach the rules. Each of the 8 then ends in one
  // of two actions, 4 cache lookups and 4 code watches, matching the 4 and 4 counted per rule.
  const auto v = Validator({}, {"wp-cron.php"});
  auto [sum, out] = ReplayText(vx::testing::ReadFile(kExecveCapture), *v);
  EXPECT_TRUE(sum.audit);
  EXPECT_EQ(sum.events, 8u) << out;
  EXPECT_EQ(sum.unreadableLines, 0u);
  // A script, read from the arguments and the directory the process started in.
  EXPECT_TRUE(Shows(out,
                    "event 1797299692.103:13: pid 7424, user root (uid 0): /usr/bin/php8.2 index.php\n"
                    "  rule 'php-script' (skip, type php), path /tmp/site/index.php\n"))
      << out;
  // The replay has no verdict for the script, so the report must list the outcome for every
  // possible one instead of choosing.
  EXPECT_TRUE(Shows(out,
                    "would read /tmp/site/index.php and look up its MD5 and size for user root in the scan result "
                    "cache; no verdict is guessed here:\n    malware (2): kill; 3 to 6: sign and report; "
                    "clean (1), seen (0) or whitelisted (7): nothing; not in the cache: nothing; "
                    "the script deleted while it runs: kill\n"))
      << out;
  // Inline code is watched, a directory with a blank decoded.
  EXPECT_TRUE(Shows(out, "path (none: inline code)\n  would watch the code for 3 hours")) << out;
  EXPECT_TRUE(Shows(out, "path /tmp/site/sub dir/x.php\n")) << out;
  EXPECT_EQ(sum.byAction["look up the script in the cache"], 4u) << out;
  EXPECT_EQ(sum.byAction["watch the running code"], 4u) << out;
  EXPECT_EQ(sum.byRule["php-script"], 4u);
  EXPECT_EQ(sum.byRule["php-inline-code"], 4u);
  // Pins the end of the report: the totals line must be followed directly by the list of actions.
  EXPECT_TRUE(Shows(out, "Summary: 8 audit events decided, 0 events of other audit rules left out\nBy action:\n"))
      << out;
}

TEST(Replay, ExclusionsAndRefusalsAreNamed) {
  // The capture runs as root, which the defaults exclude.
  auto [sum, out] = ReplayText(vx::testing::ReadFile(kExecveCapture), *Validator({"root"}, {}));
  // An excluded event still counts as decided: it is tallied under its own action, here for all 8.
  EXPECT_EQ(sum.byAction["left out: excluded user"], 8u) << out;
  EXPECT_TRUE(Shows(out, "  left out: excluded by the excluded user 'root'\n")) << out;

  // Python, a shebang script, a program that is no interpreter, an excluded command.
  auto [forms, formsOut] = ReplayText(vx::testing::ReadFile(kLaunchForms), *Validator({}, {"cron\\.php"}));
  EXPECT_GE(forms.events, 10u) << formsOut;
  // The pattern is a regular expression with an escaped dot, and the report must quote it as
  // configured, with its single backslash.
  EXPECT_TRUE(Shows(formsOut, "excluded by the excluded command pattern 'cron\\.php'")) << formsOut;
  EXPECT_TRUE(Shows(formsOut, "rule 'python-script' (skip, type python), path /tmp/site/bot.py")) << formsOut;
  EXPECT_TRUE(Shows(formsOut, "path /tmp/site/bin/backdoor")) << formsOut;
  EXPECT_TRUE(Shows(formsOut, "path /tmp/site/uploads/a.ico")) << formsOut;
}

TEST(Replay, ProcessLinesAndOtherRulesEvents) {
  const std::string lines =
      "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n"
      "alice      31337  0.0  0.1  10000  2000 ?        S    10:00   0:00 /usr/bin/php8.2 /home/alice/x.php\n"
      "root         400  0.0  0.1  10000  2000 ?        S    10:00   0:00 /usr/bin/php8.2 /root/cron.php\n"
      "bob         4242  0.0  0.1  10000  2000 ?        S    10:00   0:00 /usr/bin/php8.2 -r echo 1;\n"
      "carol       4243  0.0  0.1  10000  2000 ?        S    10:00   0:00 /usr/sbin/apache2 -k start\n"
      "/usr/bin/php8.2 -d x=1 relative.php\n";
  auto [sum, out] = ReplayText(lines, *Validator({"root"}, {}));
  // ReplayText passes no format, so Replay has to tell from the text itself that these are not
  // audit records.
  EXPECT_FALSE(sum.audit);
  // Six lines give five events: the header is not one, while the excluded root process and the
  // apache2 line, though left out, are.
  EXPECT_EQ(sum.events, 5u) << out;
  EXPECT_TRUE(Shows(out, "line 2: pid 31337, user alice: /usr/bin/php8.2 /home/alice/x.php\n")) << out;
  EXPECT_TRUE(Shows(out,
                    "line 3: pid 400, user root: /usr/bin/php8.2 /root/cron.php\n  left out: excluded by the "
                    "excluded user 'root'\n"))
      << out;
  EXPECT_TRUE(Shows(out, "/usr/sbin/apache2 -k start\n  left out: its program is no php or python interpreter")) << out;
  // A relative script of a recorded line: the working directory is not known.
  EXPECT_TRUE(Shows(out,
                    "line 6: pid ?, user ?: /usr/bin/php8.2 -d x=1 relative.php\n"
                    "  rule 'php-script' (skip, type php), path relative.php\n"))
      << out;

  // Events of someone else's audit rules carry no arguments and are counted only.
  std::string foreign = vx::testing::ReadFile(kExecveCapture);
  // The search position need not move past a replacement: the new key no longer matches, so the
  // next find goes on to the following record and the loop ends.
  for (size_t at = 0; (at = foreign.find("key=\"vx_processmon\"", at)) != std::string::npos;) {
    // 19 is the length of key="vx_processmon" with both quotes; it must change together with the
    // searched text, or the record is cut wrongly.
    foreign.replace(at, 19, "key=\"other_rule\"");
  }
  auto [other, otherOut] = ReplayText(foreign, *Validator({}, {}));
  EXPECT_EQ(other.events, 0u) << otherOut;
  // The same 8 events as in the untouched capture, now all on the foreign side and none decided,
  // which shows that the key alone separates them.
  EXPECT_EQ(other.foreignEvents, 8u) << otherOut;
}

}  // namespace
}  // namespace vx::processanalysis
