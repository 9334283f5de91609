// The daemon binary run for real, in a private mount namespace.

#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_harness.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

TEST(DaemonStart, VersionPrintsAndExitsEvenWhileAnotherInstanceRuns) {
  DaemonProcess d;
  d.Put("/run/vantrixo-process-analysis.pid", "1");  // pid 1 always lives
  d.Start({"-version"});
  EXPECT_EQ(d.WaitExit(20s), 0);
  EXPECT_EQ(d.Stdout(), "Version: 1.0.29\n");
}

// A one-shot command writes nothing to the host: not even the log directory.
TEST(DaemonStart, OneShotCommandsCreateNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"-help"}, {"-bogus"}, {"-status"}, {"-test-rules", "/etc/none.json", "php x.php"}}) {
    SCOPED_TRACE(args[0]);
    DaemonProcess d;
    d.Start(args);
    EXPECT_TRUE(d.WaitExit(20s).has_value());
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(d.Host("/var/log/vantrixo-process-analysis"))));
    EXPECT_FALSE(std::filesystem::exists(d.Host("/run/vantrixo-process-analysis.pid")));
    EXPECT_FALSE(std::filesystem::exists(d.Host("/var/lib/vantrixo/main.json")));
  }
}

TEST(DaemonStart, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_has;
  } cases[] = {
      {{"-help"}, 0, "Usage of vantrixo-process-analysis:"},
      {{"--h"}, 0, "-standalone"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-version=maybe"}, 2, "invalid boolean value"},
      {{"--version=true"}, 0, ""},
      {{"-v"}, 2, "flag needs an argument: -v"},
  };
  for (auto& c : cases) {
    DaemonProcess d;
    d.Start(c.args);
    EXPECT_EQ(d.WaitExit(20s), c.status) << c.args[0];
    EXPECT_NE(d.Stderr().find(c.stderr_has), std::string::npos) << c.args[0] << ": " << d.Stderr();
  }
}

TEST(DaemonStart, LivePidFileRefusesSecondInstance) {
  DaemonProcess d;
  d.Put("/run/vantrixo-process-analysis.pid", "1\n");
  d.Start();
  EXPECT_EQ(d.WaitExit(20s), 1);
  EXPECT_NE(d.Log().find("] Exiting: already running (PID 1)"), std::string::npos) << d.Log();
}

TEST(DaemonStart, StalePidFilesAreRemoved) {
  for (const char* stale : {"abc", "0", "-5"}) {
    DaemonProcess d;
    d.Put("/run/vantrixo-process-analysis.pid", stale);
    d.Put("/var/lib/vantrixo/main.json", "");  // ends the start right after the PID test
    d.Start();
    EXPECT_EQ(d.WaitExit(20s), 2) << stale;
    EXPECT_FALSE(std::filesystem::exists(d.Host("/run/vantrixo-process-analysis.pid"))) << stale;
    EXPECT_NE(d.Log().find("Starting Vantrixo Process Analysis"), std::string::npos);
  }
}

TEST(DaemonStart, MainJsonCreatedWithDefaults) {
  DaemonProcess d;
  std::filesystem::create_directories(d.Host("/var/lib/vantrixo"));
  // No identity files: the start ends after main.json is created and read.
  d.Start();
  EXPECT_EQ(d.WaitExit(20s), 2);
  const auto path = d.Host("/var/lib/vantrixo/main.json");
  EXPECT_EQ(ReadFile(path),
            "{\n    \"apiUrl\": \"https://api.vantrixo.com\",\n    \"etcDir\": \"/etc/vantrixo\",\n"
            "    \"varDir\": \"/var/lib/vantrixo\"\n}");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(d.Log().find("Creating config file main: /var/lib/vantrixo/main.json"), std::string::npos);
}

TEST(DaemonStart, BrokenMainJsonEndsTheStart) {
  {
    DaemonProcess d;
    d.Put("/var/lib/vantrixo/main.json", "");
    d.Start();
    EXPECT_EQ(d.WaitExit(20s), 2);
    EXPECT_EQ(d.Stderr(), "/var/lib/vantrixo/main.json is empty\n");
  }
  {
    DaemonProcess d;  // no /var/lib/vantrixo at all: main.json cannot be created
    d.Start();
    EXPECT_EQ(d.WaitExit(20s), 2);
    EXPECT_NE(d.Stderr().find("error while creating log file: "), std::string::npos) << d.Stderr();
  }
  {
    DaemonProcess d;  // extra keys are ignored, bad JSON is not
    d.Put("/var/lib/vantrixo/main.json", "{\"apiUrl\": ");
    d.Start();
    EXPECT_EQ(d.WaitExit(20s), 2);
    EXPECT_NE(d.Stderr().find("invalid JSON in /var/lib/vantrixo/main.json: "), std::string::npos);
  }
  {
    DaemonProcess d;  // a value of the wrong type is named by its key
    d.Put("/var/lib/vantrixo/main.json", R"({"reportOnly": "yes"})");
    d.Start();
    EXPECT_EQ(d.WaitExit(20s), 2);
    EXPECT_EQ(d.Stderr(),
              "invalid JSON in /var/lib/vantrixo/main.json: reportOnly: must be true or false, not the text \"yes\"\n");
  }
  {
    // An unknown key is ignored, but said on standard error and in the log
    // (the start then ends for want of the main agent's files).
    DaemonProcess d;
    d.Put("/var/lib/vantrixo/main.json", R"({"varDir": "/var/lib/vantrixo", "report_only": true})");
    d.Start();
    EXPECT_TRUE(d.WaitExit(20s).has_value());
    EXPECT_NE(d.Log().find("Mode: enforcing"), std::string::npos) << d.Log();
    const std::string said = "report_only: unknown key, ignored; the nearest known key is \"reportOnly\"";
    EXPECT_EQ(CountOf(d.Log(), said), 1) << d.Log();
    EXPECT_NE(d.Stderr().find(said), std::string::npos) << d.Stderr();
  }
}

TEST(DaemonStart, IdentityThatIsNotUtf8EndsTheStart) {
  DaemonProcess d;
  d.PrepareAgentFiles("http://127.0.0.1:1");
  d.Put("/etc/vantrixo/app_id", "app\xff\n");
  d.Start();
  EXPECT_EQ(d.WaitExit(20s), 2);
  EXPECT_EQ(d.Stderr(),
            "the application id in /etc/vantrixo/app_id is not valid UTF-8: [json.exception.type_error.316] invalid "
            "UTF-8 byte at index 3: 0xFF\n");
  EXPECT_FALSE(std::filesystem::exists(d.Host("/run/vantrixo-process-analysis.pid")));
}

TEST(DaemonStart, LogLinesHaveTheLayout) {
  DaemonProcess d;
  d.Put("/var/lib/vantrixo/main.json", "");
  d.Start();
  ASSERT_EQ(d.WaitExit(20s), 2);
  const std::string log = d.Log();
  const std::string first = log.substr(0, log.find('\n'));
  // I1215 02:24:27.123456    1234 daemon.cc:190] Starting Vantrixo Process Analysis
  EXPECT_TRUE(std::regex_match(
      first,
      std::regex(R"(I\d{4} \d\d:\d\d:\d\d\.\d{6} [ \d]{7} daemon\.cc:\d+\] Starting Vantrixo Process Analysis)")))
      << first;
}

}  // namespace
}  // namespace vx::testing

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

// Seconds since midnight of each log line holding `needle`, by the line's
// "Immdd hh:mm:ss.uuuuuu" head.
std::vector<double> LineSeconds(const std::string& log, const std::string& needle) {
  static const std::regex head(R"(^[IWEF]\d{4} (\d\d):(\d\d):(\d\d\.\d{6}) )");
  std::vector<double> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find(needle) == std::string::npos || !std::regex_search(line, m, head)) continue;
    out.push_back(std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]));
  }
  return out;
}

TEST(DaemonStart, UnreachableCentralRetriesEveryFiveSecondsAndStillStopsOnSignal) {
  DaemonProcess d;
  d.PrepareAgentFiles("http://127.0.0.1:1");
  d.Start();
  ASSERT_TRUE(d.WaitForLog("Error: while bootstrapping agent: ", 20s, 2)) << d.Log() << d.Stderr();
  // The two failures lie the pause apart, by the times of their log lines.
  const auto failures = LineSeconds(d.Log(), "Error: while bootstrapping agent: ");
  ASSERT_GE(failures.size(), 2u);
  double gap = failures[1] - failures[0];
  if (gap < 0) gap += 24 * 3600;  // across midnight
  EXPECT_GE(gap, 4.99);
  EXPECT_LT(gap, 10.0);
  // The PID file is held from the single-instance test on, but names no
  // process before the agent has started.
  const auto pid_file = d.Host("/run/vantrixo-process-analysis.pid");
  EXPECT_TRUE(std::filesystem::exists(pid_file));
  EXPECT_EQ(ReadFile(pid_file), "");
  EXPECT_EQ(CountOf(d.Log(), "Initializing modules..."), 0);
  // A second start meanwhile is refused.
  const auto [second, output] = d.RunInside({d.BinaryInside()});
  EXPECT_EQ(second, 1) << output;
  EXPECT_NE(d.Log().find("] Exiting: already running (PID file /var/run/vantrixo-process-analysis.pid is locked by "
                         "an instance that is still starting)"),
            std::string::npos)
      << d.Log();
  EXPECT_EQ(CountOf(d.Log(), "Starting Vantrixo Process Analysis"), 1);
  // serverInfo.json is built from the identity files, six keys, mode 0600.
  const auto info = d.Host("/etc/vantrixo/serverInfo.json");
  const std::string text = ReadFile(info);
  EXPECT_NE(text.find("\"appId\": \"7f8e2a10-app\",\n    \"associationId\": 77,\n    \"hostName\": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"license\": \"LIC-42\",\n    \"provisionKey\": \"prov-123\",\n    \"type\": \"pro\"\n}"),
            std::string::npos)
      << text;
  struct stat st{};
  ASSERT_EQ(stat(info.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  d.Signal(SIGHUP);
  EXPECT_EQ(d.WaitExit(15s), 0);
  EXPECT_NE(d.Log().find("Caught signal: hangup. Shutting down..."), std::string::npos);
  EXPECT_NE(d.Log().find("Graceful shutdown complete"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST(DaemonStart, MissingKeyRecordWaitsForIt) {
  DaemonProcess d;
  d.PrepareAgentFiles("http://127.0.0.1:1");
  std::filesystem::remove(d.Host("/etc/vantrixo/license.json"));
  d.Start();
  ASSERT_TRUE(
      d.WaitForLog("Any data missing from load (AppId, associationId, license, provisionKey). Sleeping for 5s", 20s));
  EXPECT_EQ(ReadFile(d.Host("/etc/vantrixo/serverInfo.json")), "");
  d.PutInside("/etc/vantrixo/license.json", R"({"licenseKey": "LIC-9", "type": "t", "associationId": 1})");
  ASSERT_TRUE(d.WaitForLog("Creating config file serverInfo: /etc/vantrixo/serverInfo.json", 20s))
      << d.Log() << d.Stderr();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(15s), 0);
}

}  // namespace
}  // namespace vx::testing
