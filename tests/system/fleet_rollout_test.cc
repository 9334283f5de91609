// The whole daemon as a fleet roll-out meets it: a module configuration file
// broken by hand does not switch protection off. The daemon keeps killing
// known malware on the copy of the file that loaded last, says why on standard
// error, in its log and in -status, and takes the file up again once fixed.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kModuleFile[] = "/var/lib/vantrixo/config/ProcessAnalysis.json";
constexpr char kLastGood[] = "/var/lib/vantrixo/config/ProcessAnalysis.json.last-good";
constexpr char kPidFile[] = "/var/run/vantrixo-process-analysis.pid";
constexpr char kEvilCode[] = "<?php\n// vx-fleet-rollout malware\nsleep(120);\n";

class FleetRollout : public DaemonScenarioTest {};

TEST_F(FleetRollout, BrokenModuleFileKeepsKillingKnownMalwareAndSaysWhy) {
  const json core = {{"module_enabled", 1}, {"is_enabled_auditd", 0}};

  // A first start on a good file keeps a copy of it as loaded.
  {
    DaemonProcess first;
    first.SetHardened(true);
    PrepareServer(first, central_.url(), core);
    first.Start();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(first.Host(kPidFile)); }, 30s)) << first.Log() << first.Stderr();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(first.Host(kLastGood)); }, 10s)) << first.Log();
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExit(15s), 0);
    d_.Put(kLastGood, ReadFile(first.Host(kLastGood)));
  }

  // Edited by hand and broken; the daemon restarts (an upgrade, a reboot).
  // Both starts run under the installed unit's hardening.
  d_.SetHardened(true);
  PrepareServer(d_, central_.url(), core);
  d_.Put(kModuleFile, R"({"core": {"module_enabled": 1, "is_enabled_auditd": 0,)");
  const std::string evil = std::string(kScenarioHome) + "/evil.php";
  PutUserScript(d_, "evil.php", kEvilCode);
  auto s = PutVerdict(d_, evil, kEvilCode, 2);
  ASSERT_TRUE(s) << s.error();
  d_.Start();
  ASSERT_TRUE(d_.WaitForLog("could not load user config: ", 30s)) << d_.Log() << d_.Stderr();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(d_.Host(kPidFile)); }, 30s)) << d_.Log();
  EXPECT_NE(d_.Stderr().find("Error: could not load user config: "), std::string::npos) << d_.Stderr();
  EXPECT_NE(d_.Stderr().find("the module keeps running on the last good copy " + std::string(kLastGood)),
            std::string::npos)
      << d_.Stderr();

  // Still protecting: known malware is killed.
  const pid_t evilPid = children_.Add(d_.SpawnInside({"php", evil}, kScenarioUid, kScenarioHome));
  const auto ended = children_.Wait(evilPid, 20s);
  ASSERT_TRUE(ended.has_value()) << d_.Log();
  EXPECT_EQ(*ended, 128 + SIGKILL);
  EXPECT_TRUE(d_.WaitForLog(fmt::format("Killing process [{}]", evilPid), 5s)) << d_.Log();

  // And says why, where an administrator looks.
  auto [status, shown] = d_.RunInside({d_.BinaryInside(), "-status"});
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("Configuration: NOT LOADED (1 failed loads)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("in force: the last good copy " + std::string(kLastGood)), std::string::npos) << shown;
  EXPECT_NE(shown.find("Module:        on since "), std::string::npos) << shown;

  // Fixed: taken up within a scan, with its remaining mistake named once.
  d_.PutInside(kModuleFile, R"({"core": {"module_enabled": 1, "is_enabled_auditd": 0, "exclude_users": []}})");
  EXPECT_TRUE(d_.WaitForLog("changed; loading it again", 15s)) << d_.Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = d_.RunInside({d_.BinaryInside(), "-status"}).second;
        return shown.find("Configuration: loaded, 1 problem(s)") != std::string::npos;
      },
      10s))
      << shown;
  EXPECT_NE(shown.find("core.exclude_users: unknown key, ignored; the nearest known key is \"excluded_users\""),
            std::string::npos)
      << shown;
  EXPECT_EQ(CountOf(d_.Log(), "core.exclude_users: unknown key"), 1) << d_.Log();
  d_.Signal(SIGTERM);
  EXPECT_EQ(d_.WaitExit(15s), 0);
}

}  // namespace
}  // namespace vx::testing
