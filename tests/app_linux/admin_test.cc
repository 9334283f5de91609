// The options an administrator runs by hand: the real binary in a private
// namespace, standard input through the command's own entry.

#include <sys/file.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_linux/admin.h"
#include "internal/modules/processanalysis/rules/default_rules.h"
#include "support/daemon_harness.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each case puts one rules file in place, runs the binary with the same three titles as arguments,
// and checks the exit status and parts of standard output. The first case expects 0 although its
// third title is refused, so a refused title does not fail the command. A rule that does not
// compile, or text that is not JSON, gives 1.
TEST(TestRulesOption, BuiltInRulesAreValidAndBrokenFilesAreNot) {
  struct Case {
    std::string rules;
    int status;
    // Fragments that must each occur somewhere in the output; their order is not checked.
    std::vector<std::string> shown;
  };
  // The first case pins the size of the built-in set, so adding or removing a default rule means
  // changing "4 rules, 4 compiled" here.
  const std::vector<Case> cases = {
      {std::string(processanalysis::DefaultRulesJson()),
       0,
       {"4 rules, 4 compiled\n",
        "lsphp:/home/u/x.php\n  rule 'lsphp-script', action extract_path, type lsphp, "
        "path /home/u/x.php\n",
        "/usr/bin/php8.2 -r echo 1;\n  rule 'php-inline-code', action skip, type inline_code, path (none: inline "
        "code)\n",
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
    // The wait gives an optional, and one without a value equals no status, so a run that yields
    // no exit status fails here as well.
    EXPECT_EQ(d.WaitExit(30s), c.status) << d.Stderr();
    const std::string out = d.Stdout();
    for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    // Nothing of the daemon started.
    EXPECT_FALSE(std::filesystem::exists(d.Host("/run/vantrixo-process-analysis.pid")));
  }
}

// Calls the command in this process. The empty title list makes it take its titles from the stream
// passed in.
TEST(TestRulesOption, TitlesFromStandardInputOnePerLine) {
  TempDir dir;
  WriteFile(dir / "rules.json", std::string(processanalysis::DefaultRulesJson()));
  // One title with a Windows line end, one blank line and one plain title. The first expectation
  // below has the line feed directly after "a.php", so it holds only if the carriage return was
  // dropped.
  std::istringstream in("lsphp:/home/u/a.php\r\n\n/usr/bin/python3 run.py\n");
  std::ostringstream out;
  EXPECT_EQ(app::TestRulesCommand((dir / "rules.json").string(), {}, in, true, out), 0);
  EXPECT_NE(out.str().find("lsphp:/home/u/a.php\n  rule 'lsphp-script'"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("/usr/bin/python3 run.py\n  rule 'python-script'"), std::string::npos) << out.str();
  // Every verdict is an indented line under its title, so two of them for three input lines means
  // the blank line was skipped rather than tested as an empty title.
  EXPECT_EQ(CountOf(out.str(), "\n  "), 2);

  // A rules file that cannot be read is reported on the same output stream and gives 1, like one
  // with broken rules.
  std::ostringstream missing;
  EXPECT_EQ(app::TestRulesCommand((dir / "none.json").string(), {}, in, true, missing), 1);
  EXPECT_NE(missing.str().find("Cannot read "), std::string::npos);
}

// Every mistake that used to pass in silence is named, with its key path and
// the key it was probably meant to be, and fails the check.
TEST(CheckConfigOption, EveryMistakeIsNamedAndFails) {
  struct Case {
    // Picks which of the three files receives the text; anything other than "main" or "module"
    // falls through to the rules file below.
    const char* file;  // "main", "module" or "rules"
    std::string text;
    std::vector<std::string> shown;
  };
  // Two ways of counting appear in the expected text: key paths start at zero, as in
  // "rules[0].regx", while compile errors start at one, so the same first rule is "rule 1 'a'".
  // The suggested key may also lie at another level, as when a top-level "exclude_users" leads to
  // "core.excluded_users".
  const std::vector<Case> cases = {
      {"main",
       R"({"apiUrl": "https://api.example", "report_only": true})",
       {"Error: report_only: unknown key, ignored; the nearest known key is \"reportOnly\""}},
      {"main", R"({"reportOnly": "yes"})", {"Error: reportOnly: must be true or false, not the text \"yes\""}},
      {"main", R"({"varDir": 5)", {"Error: not JSON: "}},
      {"module",
       R"({"core": {"exclude_users": ["alice"]}})",
       {"Error: core.exclude_users: unknown key, ignored; the nearest known key is \"excluded_users\""}},
      {"module",
       R"({"exclude_users": ["alice"]})",
       {"Error: exclude_users: unknown key, ignored; the nearest known key is \"core.excluded_users\""}},
      {"module",
       R"({"core": {"excluded_users": "root"}})",
       {"Error: core.excluded_users: must be a list of text, not the text \"root\"; read as an empty list"}},
      {"module",
       R"({"core": {"module_enabled": true}})",
       {"Error: core.module_enabled: must be the number 0 or 1, not true; read as off"}},
      {"module",
       R"({"core": {"excluded_users": ["alice", 7]}})",
       {"Error: core.excluded_users[1]: must be text, not the number 7; read as \"7\""}},
      {"module",
       R"({"core": {"excluded_commands": ["wp-cron(\\.php"]}})",
       {"Error: core.excluded_commands[0]: does not compile ("}},
      {"module",
       R"({"core": {"module_enabled": )",
       {"Error: not JSON: ", "The daemon keeps running on the built-in defaults until this file loads."}},
      {"rules", R"({"rule": []})", {"Error: rule: unknown key, ignored; the nearest known key is \"rules\""}},
      {"rules",
       R"({"rules": [{"name": "a", "regx": "php", "action": "skip"}]})",
       {"Error: rules[0].regx: unknown key, ignored; the nearest known key is \"regex\""}},
      {"rules",
       R"({"rules": [{"name": "a", "regex": "php(", "action": "skip"}]})",
       {"Error: rule 1 'a': does not compile: "}},
      {"rules",
       R"({"rules": [{"name": "a", "regex": "php", "path_capture_group": "1"}]})",
       {"Error: rules[0].path_capture_group: must be a whole number, not the text \"1\"",
        "The daemon cannot load this file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const std::string varDir = dir.path().string();
    // varDir points at the temporary directory, which is how the command finds the module and
    // rules files written below.
    WriteFile(dir / "main.json", json{{"varDir", varDir}}.dump());
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "ProcessAnalysis");
    WriteFile(dir / "config/ProcessAnalysis.json", R"({"core": {"module_enabled": 1}})");
    WriteFile(dir / "ProcessAnalysis/rules.json", std::string(processanalysis::DefaultRulesJson()));
    const std::string target = std::string(c.file) == "main"     ? "main.json"
                               : std::string(c.file) == "module" ? "config/ProcessAnalysis.json"
                                                                 : "ProcessAnalysis/rules.json";
    // A full set of good files is laid down first and then exactly one is overwritten, so in a
    // module or rules case the exit status 1 comes from the text under test. The main cases
    // replace the varDir setting too, so they no longer lead to this directory.
    WriteFile(dir / target, c.text);
    std::ostringstream out;
    EXPECT_EQ(app::CheckConfigCommand({.mainJson = (dir / "main.json").string()}, out), 1);
    for (const auto& line : c.shown) EXPECT_NE(out.str().find(line), std::string::npos) << line << "\n" << out.str();
  }
}

// The first half checks good files in this process and expects 0; the second runs the binary on a
// misspelt key and expects 1.
TEST(CheckConfigOption, GoodFilesAndTheRealBinary) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config");
  WriteFile(dir / "main.json", json{{"varDir", dir.path().string()}, {"reportOnly", true}}.dump());
  WriteFile(dir / "config/ProcessAnalysis.json", R"({"core": {"module_enabled": 1, "excluded_users": ["root"]}})");
  std::ostringstream out;
  EXPECT_EQ(app::CheckConfigCommand({.mainJson = (dir / "main.json").string()}, out), 0) << out.str();
  // No rules file was written here. Its absence is mentioned but does not count as an error, so
  // the result above stays 0.
  EXPECT_NE(out.str().find("does not exist; the built-in rules are written there"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Configuration: no errors"), std::string::npos) << out.str();

  // The binary reads the daemon's own files unless told otherwise, and says
  // what it found in its exit status.
  DaemonProcess d;
  d.Put("/var/lib/vantrixo/main.json", R"({"varDir": "/var/lib/vantrixo", "report_only": true})");
  d.Start({"-check-config"});
  EXPECT_EQ(d.WaitExit(30s), 1) << d.Stderr();
  EXPECT_NE(d.Stdout().find("report_only: unknown key"), std::string::npos) << d.Stdout();
  // Checking must not change anything: the config directory was absent before the run and has to
  // be absent after it.
  EXPECT_FALSE(std::filesystem::exists(d.Host("/var/lib/vantrixo/config")));
}

// -status says whether a daemon runs (someone holds the PID file's lock) and
// whether its status is fresh, in its words and its exit status.
TEST(StatusOption, TellsWhetherTheDaemonRunsAndTheStatusIsFresh) {
  TempDir dir;
  const std::string pidFile = (dir / "daemon.pid").string();
  const std::string status = (dir / "status.json").string();
  // A fixed clock handed to the command, so the age of a status is exact and does not depend on
  // how long the test takes.
  const int64_t now = 1'800'000'000;
  // Builds one situation from scratch and returns the exit status with the text. The status file
  // is removed first so that none is left over from the call before.
  auto check = [&](int64_t writtenAgo, bool holdLock, bool withStatus) {
    std::filesystem::remove(status);
    if (withStatus) WriteFile(status, json{{"mode", "enforcing"}, {"written", {{"unix", now - writtenAgo}}}}.dump());
    // The PID file stays empty in all situations, which shows that the lock decides whether a
    // daemon runs, not the content.
    WriteFile(pidFile, "");
    int fd = -1;
    if (holdLock) {
      // A flock lock belongs to the open file description, so it conflicts with a separate open of
      // the same file even within one process. That lets the test play the daemon.
      fd = ::open(pidFile.c_str(), O_RDWR | O_CLOEXEC);
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    std::ostringstream out;
    const int rc = app::PrintStatusCommand({.statusFile = status, .pidFile = pidFile, .nowUnix = now}, out);
    // Closing drops the lock, so it must come after the command has run.
    if (fd >= 0) ::close(fd);
    return std::make_pair(rc, out.str());
  };
  auto [fresh, freshText] = check(30, true, true);
  EXPECT_EQ(fresh, 0) << freshText;
  EXPECT_NE(freshText.find("Mode:          enforcing"), std::string::npos);
  // One second past the limit of 120, the smallest whole age that counts as stale.
  auto [stale, staleText] = check(121, true, true);
  EXPECT_EQ(stale, app::kStatusStale);
  EXPECT_NE(staleText.find("Stale: written 121 s ago, more than two status periods (120 s)"), std::string::npos)
      << staleText;
  // The status is as fresh as in the first call, yet the missing lock holder decides the result.
  auto [down, downText] = check(30, false, true);
  EXPECT_EQ(down, app::kStatusNotRunning);
  EXPECT_NE(downText.find("Not running: no process holds the lock of " + pidFile), std::string::npos) << downText;
  // The age has no effect here because no status file is written.
  auto [none, noneText] = check(0, true, false);
  EXPECT_EQ(none, app::kStatusNoFile);
  EXPECT_NE(noneText.find("No status: cannot read"), std::string::npos) << noneText;
  // With neither a lock holder nor a status file, "not running" wins over "no file".
  auto [nothing, nothingText] = check(0, false, false);
  EXPECT_EQ(nothing, app::kStatusNotRunning);
  EXPECT_NE(nothingText.find("Not running"), std::string::npos) << nothingText;
}

}  // namespace
}  // namespace vx::testing
