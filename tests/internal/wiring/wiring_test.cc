#include "internal/wiring/wiring.h"

#include <gtest/gtest.h>

#include "pkg/filesystem/symlink_attack_protector.h"
#include "support/test_util.h"

namespace vx::wiring {
namespace {

// os-release of a Debian host; nothing else is run.
class DebianRunner final : public CommandRunner {
 public:
  ExecResult Run(const std::vector<std::string>&, const ExecOptions& = {}) override {
    return ExecResult{.out = "ID=debian\n", .err = "", .exit_status = 0, .error = std::nullopt};
  }
};

// The registrations of one start, then a second call in the same process: the
// command channel's name is taken, so the container is emptied and the start
// ends. The refused identifier of the first step must not empty it before
// that, or the second call would pass with "PackageManager" gone.
TEST(RegisterDependencies, SecondCallFailsAtTheChannelAndLeavesTheContainerEmpty) {
  Container c;
  DebianRunner runner;
  WiringOptions options;
  options.container = &c;
  options.runner = &runner;
  int channels = 0;
  options.command_channel = [&](Container& into) {
    ++channels;
    return into.RegisterDependency("redisManager", std::string("channel"));
  };

  ASSERT_TRUE(RegisterDependencies(false, options));
  EXPECT_EQ(c.ResolveText("PackageManager").value_or("?"), "apt");
  EXPECT_EQ(c.ResolveText("redisManager").value_or("?"), "channel");
  EXPECT_TRUE(c.ResolveDependency<SymlinkAttackProtector>("symlinkAttackProtector"));

  auto again = RegisterDependencies(false, options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "failed to register core agent dependencies: dependency already registered with name redisManager");
  EXPECT_EQ(channels, 2);
  for (const char* name : {"PackageManager", "redisManager"}) EXPECT_FALSE(c.ResolveText(name)) << name;
  EXPECT_FALSE(c.ResolveDependency<SymlinkAttackProtector>("symlinkAttackProtector"));
}

}  // namespace
}  // namespace vx::wiring
