// The whole daemon, audit off so that the scan is the path, against one
// hosting user's attacks on its memory and scan time: 30 php processes with
// 6 MiB of arguments each, 400 distinct 100 KB `php -r` codes 40 at a time,
// and 60 php processes holding ~20,000 descriptors each, blocked before they
// open their script. Throughout, another user's known malware is killed by
// the scan within 6 s and the daemon's peak RSS stays within 64 MB, inside a
// memory cgroup of 128 MB where the machine has one. The figures are printed.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/user_attacks.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

constexpr long kPeakRssLimitKb = 64 * 1024;
constexpr double kKillWithinSeconds = 6.0;
constexpr uint64_t kCageBytes = uint64_t{128} << 20;

class UserBounds : public DaemonScenarioTest {};

TEST_F(UserBounds, OneUsersAttacksNeitherBloatTheDaemonNorDelayAnotherUsersKills) {
  PrepareServer(d_, central_.url(), {{"module_enabled", 1}, {"is_enabled_auditd", 0}});
  PrepareUserAttacks(d_);
  d_.Start();
  ASSERT_TRUE(WaitFor([&] { return DaemonPid(d_) > 0; }, 40s)) << d_.Log() << d_.Stderr();
  ASSERT_TRUE(d_.WaitForLog("Process Analysis module started.", 20s)) << d_.Log();
  const pid_t daemon = DaemonPid(d_);

  MemoryCage cage(daemon, kCageBytes);
  if (cage.Unavailable().empty()) {
    std::printf("daemon in a %s memory cgroup of %llu MB\n", cage.Kind().c_str(),
                static_cast<unsigned long long>(kCageBytes >> 20));
  } else {
    std::printf("no memory cgroup: %s\n", cage.Unavailable().c_str());
  }

  const auto phases = RunUserAttacks(d_, AttackSize{}, &cage, 2, 30s);
  std::printf("%s", FiguresText(phases).c_str());
  if (cage.Unavailable().empty())
    std::printf("cgroup_peak_kb=%llu\n", static_cast<unsigned long long>(cage.PeakBytes() >> 10));
  std::fflush(stdout);

  for (const auto& f : phases) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(f.alive);
    EXPECT_EQ(f.oomKills, 0u);
    EXPECT_EQ(f.missed, 0);
    EXPECT_FALSE(f.kills.empty());
    for (double s : f.kills) EXPECT_LE(s, kKillWithinSeconds);
    EXPECT_GT(f.peakRssKb, 0);
    EXPECT_LE(f.peakRssKb, kPeakRssLimitKb);
  }
  // Each attack ran as meant.
  ASSERT_EQ(phases.size(), 4u);
  EXPECT_EQ(phases[1].attackerProcesses, AttackSize{}.argvProcesses);
  EXPECT_EQ(phases[2].attackerProcesses, AttackSize{}.fdProcesses);
  EXPECT_GE(phases[3].attackerProcesses, AttackSize{}.codesAtOnce / 2);
}

}  // namespace
}  // namespace vx::testing
