// The daemon against a local stand-in of the central service: bootstrap,
// running, and the shutdown on a signal.

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "pkg/common/files.h"
#include "support/central_standin.h"
#include "support/daemon_harness.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

// Permission bits only. A failed stat gives 0, so a missing file fails the comparisons with 0600
// and 0644 instead of passing unnoticed.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// GoogleTest builds a new fixture for each test, so recorded requests and injected faults do not
// carry over. A failed assertion in SetUp keeps the test body from running.
class DaemonRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(central.Start()); }
  CentralStandin central;
};

TEST_F(DaemonRun, BootstrapsThenWritesPidFileAndStopsOnSigterm) {
  DaemonProcess d;
  d.PrepareAgentFiles(central.url());
  d.Start();
  ASSERT_TRUE(d.WaitForLog("Initializing modules...", 30s)) << d.Log() << d.Stderr();
  const std::string log = d.Log();
  // Each search starts where the previous line was found, so a line that is present but too early
  // counts as missing.
  size_t pos = 0;
  for (const std::string& line :
       {"Connecting to Vantrixo Central [" + central.url() + "].",
        std::string("Successfully logged in with license key."), std::string("Checked in with hostname ["),
        std::string("API pinged."), std::string("System health report sent to Vantrixo Central."),
        std::string("Agent bootstrapped."), std::string("Initializing modules...")}) {
    auto at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    pos = at;
  }
  // The PID follows the start of the runner.
  const auto pid_file = d.Host("/run/vantrixo-process-analysis.pid");
  // The log line waited for above comes before the PID is written, so poll for up to 100 times 50
  // ms, about 5 s.
  for (int i = 0; i < 100 && d.PidFileText().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadFile(pid_file), std::to_string(d.pid()));
  EXPECT_EQ(ModeOf(pid_file), 0644u);

  // Token files: tab-indented token.json and its obscured form, both 0600.
  const auto token_json = d.Host("/var/lib/vantrixo/token.json");
  const std::string tj = ReadFile(token_json);
  // A match at position 0 means the file starts with this text; the token value itself is left
  // open.
  EXPECT_EQ(tj.rfind("{\n\t\"token\": \"", 0), 0u) << tj;
  EXPECT_EQ(ModeOf(token_json), 0600u);
  // The whole text of token.json goes through ProcessToken, not just the token value, so a change
  // in its layout changes this file too.
  EXPECT_EQ(ReadFile(d.Host("/var/lib/vantrixo/token")), ProcessToken(tj));
  EXPECT_EQ(ModeOf(d.Host("/var/lib/vantrixo/token")), 0600u);

  // What the service saw.
  auto logins = central.Requests("/v2/authentication/login/license");
  // Exactly one login shows that the bootstrap got through without a retry.
  ASSERT_EQ(logins.size(), 1u);
  // Comparing parsed JSON ignores key order and spacing but still fails on an extra key.
  EXPECT_EQ(logins[0].Json(), nlohmann::json::parse(R"({"licenseKey": "LIC-42", "isWindows": false})"));

  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(d.Log().find("Caught signal: terminated. Shutting down..."), std::string::npos);
  EXPECT_NE(d.Log().find("Graceful shutdown complete"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(DaemonRun, ExistingTokenFileIsKept) {
  DaemonProcess d;
  d.PrepareAgentFiles(central.url());
  d.Put("/var/lib/vantrixo/token", "kept", 0600);
  d.Start();
  ASSERT_TRUE(d.WaitForLog("Agent bootstrapped.", 30s)) << d.Log() << d.Stderr();
  EXPECT_EQ(ReadFile(d.Host("/var/lib/vantrixo/token")), "kept");
  EXPECT_NE(ReadFile(d.Host("/var/lib/vantrixo/token.json")), "");
  d.Signal(SIGINT);
  EXPECT_EQ(d.WaitExit(15s), 0);
  EXPECT_NE(d.Log().find("Caught signal: interrupt. Shutting down..."), std::string::npos);
}

// Uses a separate test program whose shutdown does not finish by itself. The forced end still
// exits with 0 and removes the PID file.
TEST_F(DaemonRun, HangingShutdownStepStillEndsWithinTheBound) {
  DaemonProcess d(std::string(VX_TEST_PROGRAMS_DIR) + "/vx_hanging_daemon");
  d.PrepareAgentFiles(central.url());
  d.Start();
  ASSERT_TRUE(d.WaitForLog("Initializing modules...", 30s)) << d.Log() << d.Stderr();
  const auto pid_file = d.Host("/run/vantrixo-process-analysis.pid");
  // Wait for the PID so that the signal arrives after the agent has started, not during the
  // bootstrap.
  for (int i = 0; i < 100 && d.PidFileText().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(d.PidFileText(), std::to_string(d.pid()));
  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGQUIT);
  EXPECT_EQ(d.WaitExit(20s), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the daemon really waited for the hanging step; the upper one
  // leaves some slack for a slow machine.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 13s);
  const std::string log = d.Log();
  const auto at = log.find("Shutdown timeout reached, forcing exit");
  ASSERT_NE(at, std::string::npos) << log;
  // Steps back to the start of the line, whose first letter is the severity. On the very first
  // line rfind gives npos, and adding 1 wraps to index 0, which is still right.
  EXPECT_EQ(log[log.rfind('\n', at) + 1], 'W');  // warning severity
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(DaemonRun, RefusedLoginIsRetried) {
  central.SetFault("/v2/authentication/login/license", Fault{.status = 403, .body = "denied"});
  DaemonProcess d;
  d.PrepareAgentFiles(central.url());
  d.Start();
  ASSERT_TRUE(
      d.WaitForLog("Error: while bootstrapping agent: Request to [" + central.url() +
                       "/v2/authentication/login/license] failed with status code [403]. Response was: [denied]",
                   30s))
      << d.Log() << d.Stderr();
  // A refused login must leave no token file behind. This is checked before the fault is lifted,
  // since the next try writes one.
  EXPECT_FALSE(std::filesystem::exists(d.Host("/var/lib/vantrixo/token.json")));
  central.ClearFaults();
  // The same process has to recover without a restart; the 30 s leave room for the pause between
  // tries.
  ASSERT_TRUE(d.WaitForLog("Agent bootstrapped.", 30s)) << d.Log() << d.Stderr();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(15s), 0);
}

}  // namespace
}  // namespace vx::testing
