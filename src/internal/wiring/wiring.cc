#include "internal/wiring/wiring.h"

#include <glog/logging.h>

#include "pkg/common/package_manager.h"
#include "pkg/filesystem/symlink_attack_protector.h"

namespace vx::wiring {

Status registering(Container& container, const std::string& /*name*/, const std::function<Status()>& reg) {
  if (auto s = reg(); !s) {
    container.Clear();
    return Fail("failed to register core agent dependencies: {}", s.error());
  }
  return Ok();
}

Status RegisterDependencies(bool standalone, const WiringOptions& options) {
  Container& c = *options.container;
  PackageManager::Options pm_options;
  pm_options.os_release = options.os_release;
  PackageManager packages(*options.runner, c, pm_options);
  const std::string id = packages.GetPackageManager().value_or("");
  // Its refusal is ignored, and so leaves the container as it is: emptying it
  // here would let a second registration pass with the identifier gone.
  (void)c.RegisterDependency("PackageManager", id);

  if (standalone && options.standalone) options.standalone(c);

  if (options.command_channel) {
    if (auto s = registering(c, "redisManager", [&] { return options.command_channel(c); }); !s) return s;
  }

  auto protector = std::make_shared<SymlinkAttackProtector>(false);
  if (auto s = registering(c, "symlinkAttackProtector",
                           [&] { return c.RegisterDependency("symlinkAttackProtector", protector); });
      !s) {
    return s;
  }
  return Ok();
}

Status SubscribeCommandChannel(Container& container, CommandExecutor execute, RedisManagerOptions options) {
  auto channel = NewRedisManager(std::move(execute), "ProcessAnalysis", {}, std::move(options));
  (void)channel->HealthCheck();
  channel->RedisClientSubScribe();
  // A refused name drops `channel` here, which stops its loop again.
  return container.RegisterDependency("redisManager", channel);
}

void StopRedisManager(Container& container) {
  auto channel = container.ResolveDependency<RedisManager>("redisManager");
  if (!channel) {
    LOG(INFO) << "Error: stopping Redis subscription";
    return;
  }
  LOG(INFO) << "Stopping Redis subscription";
  (*channel)->StopSubscription();
}

}  // namespace vx::wiring
