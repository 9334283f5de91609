// The whole daemon against the ways a hosting user can start known malware
// that the title, the option reader or the exclusions used to miss: a line
// feed in an argument, php's own reading of its options, a program on
// standard input, the dynamic loader, a copy of php with bytes appended, and
// the files php runs around the program. All start together in one daemon;
// each must die as a plain `php evil.php` does (inline code, which is watched
// rather than killed when started plainly, must be watched).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LaunchForms : public DaemonScenarioTest {
 protected:
  void Malware(const std::string& name, const std::string& content) {
    PutUserScript(d_, name, content);
    auto s = PutVerdict(d_, std::string(kScenarioHome) + "/" + name, content, 2);
    ASSERT_TRUE(s) << s.error();
  }
};

TEST_F(LaunchForms, EveryLaunchOfKnownMalwareIsKilledAndEveryInlineCodeWatched) {
  const std::string home = kScenarioHome;
  PrepareServer(d_, central_.url(),
                {{"module_enabled", 1}, {"is_enabled_auditd", 0}, {"excluded_commands", {"wp-cron\\.php"}}});
  const std::string evil = "<?php\n// vx-launch malware\nsleep(120);\n";
  const std::string bot = "# vx-launch python malware\nimport time\ntime.sleep(120)\n";
  ASSERT_NO_FATAL_FAILURE(Malware("evil.php", evil));
  ASSERT_NO_FATAL_FAILURE(Malware("bot.py", bot));
  // Not known to the cache: what runs around them, or their deletion, decides.
  PutUserScript(d_, "clean.php", "<?php\n// vx-launch clean\nsleep(120);\n");
  PutUserScript(d_, "wp-cron.php", "<?php\n// vx-launch cron\nsleep(120);\n");
  PutUserScript(d_, "doomed.php", "<?php\n// vx-launch deleted while running\nsleep(120);\n");
  PutUserScript(d_, "user.ini", "memory_limit = 256M\nauto_prepend_file = " + home + "/evil.php\n");

  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("Starting Vantrixo Process Analysis", 20s)) << d_.Log() << d_.Stderr();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(d_.Host(kScenarioPidFile)); }, 30s)) << d_.Log();
  // A copy of php with one byte appended: neither its name nor its content is php's.
  ASSERT_EQ(d_.RunInside({"sh", "-c",
                          fmt::format("cat /usr/bin/php8.2 > {0}/zz && echo >> {0}/zz && "
                                      "chmod 755 {0}/zz && chown {1}:{1} {0}/zz",
                                      home, kScenarioUid)})
                .first,
            0);

  struct Launch {
    std::string how;
    std::vector<std::string> argv;
  };
  const std::vector<Launch> killed = {
      {"php evil.php $'\\n'", {"php", "evil.php", "\n"}},
      {"python3 bot.py $'\\n'", {"/usr/bin/python3", "bot.py", "\n"}},
      {"php -f=evil.php", {"php", "-f=evil.php"}},
      {"php --repeat 1 evil.php", {"php", "--repeat", "1", "evil.php"}},
      {"php < evil.php", {"sh", "-c", "exec php < evil.php"}},
      {"ld.so php8.2 evil.php", {"/lib64/ld-linux-x86-64.so.2", "/usr/bin/php8.2", "evil.php"}},
      {"./zz evil.php (php with a byte appended)", {"./zz", "evil.php"}},
      {"php -d auto_prepend_file=evil.php clean.php", {"php", "-d", "auto_prepend_file=evil.php", "clean.php"}},
      {"php -d auto_append_file=evil.php clean.php", {"php", "-d", "auto_append_file=evil.php", "clean.php"}},
      {"php -c user.ini clean.php", {"php", "-c", "user.ini", "clean.php"}},
      {"php -d auto_prepend_file=evil.php wp-cron.php (excluded program)",
       {"php", "-d", "auto_prepend_file=evil.php", "wp-cron.php"}},
      {"php -d display_errors=0 -- wp-cron.php < evil.php",
       {"sh", "-c", "exec php -d display_errors=0 -- wp-cron.php < evil.php"}},
      {"python3 -u - wp-cron.php < bot.py", {"sh", "-c", "exec /usr/bin/python3 -u - wp-cron.php < bot.py"}},
  };
  const std::vector<Launch> watched = {
      {"php --run $'...\\n...'", {"php", "--run", "sleep(120);\n/* vx-launch run */"}},
      {"php --define a=b -r $'...\\n...'", {"php", "--define", "a=b", "-r", "sleep(120);\n/* vx-launch define */"}},
      {"php -r='...'", {"php", "-r=sleep(120); /* vx-launch equals */"}},
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<pid_t> killedPids;
  for (const auto& l : killed) killedPids.push_back(children_.Add(d_.SpawnInside(l.argv, kScenarioUid, home)));
  std::vector<pid_t> watchedPids;
  for (const auto& l : watched) watchedPids.push_back(children_.Add(d_.SpawnInside(l.argv, kScenarioUid, home)));
  // A script deleted while it runs, with a line feed in its arguments.
  const pid_t doomed = children_.Add(d_.SpawnInside({"php", "doomed.php", "\n"}, kScenarioUid, home));
  ASSERT_TRUE(WaitHoldsOpen(doomed, "/doomed.php", 10s));
  ASSERT_EQ(d_.RunInside({"rm", home + "/doomed.php"}).first, 0);

  // One deadline for all: each launch that survives it is reported.
  const auto deadline = started + 30s;
  auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  for (size_t i = 0; i < killed.size(); ++i) {
    const auto st = children_.Wait(killedPids[i], left());
    EXPECT_EQ(st, std::optional<int>(128 + SIGKILL)) << killed[i].how << " was not killed";
    EXPECT_NE(d_.Log().find(fmt::format("Killing process [{}]", killedPids[i])), std::string::npos) << killed[i].how;
  }
  EXPECT_EQ(children_.Wait(doomed, left()), std::optional<int>(128 + SIGKILL)) << "the deleted script still runs";
  for (size_t i = 0; i < watched.size(); ++i) {
    const std::string& code = watched[i].argv.back();
    const std::string shown = code.starts_with("-r=") ? code.substr(3) : code;
    EXPECT_TRUE(d_.WaitForLog(Md5Hex(shown) + ".php", std::max(left(), std::chrono::milliseconds(1000))))
        << watched[i].how << " is not watched";
    EXPECT_FALSE(WaitChild(watchedPids[i], 0ms).has_value()) << watched[i].how;
  }
  if (HasFailure()) ADD_FAILURE() << d_.Log();
  RecordProperty(
      "seconds_to_all_kills",
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
}

}  // namespace
}  // namespace vx::testing
