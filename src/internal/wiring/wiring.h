#pragma once
// Registration of the daemon's long-lived shared services at start, and the
// stop of the module's command channel at shutdown.

#include <functional>
#include <memory>
#include <string>

#include "pkg/channel/redis_manager.h"
#include "pkg/di/container.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx::wiring {

// The registration rule: a refused name empties the container.
[[nodiscard]] Status registering(Container& container, const std::string& name, const std::function<Status()>& reg);

struct WiringOptions {
  // Both required.
  Container* container = nullptr;
  CommandRunner* runner = nullptr;
  std::string os_release = "/etc/os-release";
  // Creates, health-checks and subscribes the module's command channel and
  // registers it as "redisManager"; empty leaves the daemon without one.
  std::function<Status(Container&)> command_channel;
  // Standalone mode: starts and registers the suite's local services.
  std::function<void(Container&)> standalone;
};

// Package manager identifier, standalone services, the command channel and
// the symlink-safe file access, in that order.
[[nodiscard]] Status RegisterDependencies(bool standalone, const WiringOptions& options);

// The module's own command channel: a RedisManager on "ProcessAnalysis",
// health-checked, subscribed and registered as "redisManager". An unreachable
// queue is retried by the channel itself.
[[nodiscard]] Status SubscribeCommandChannel(Container& container, CommandExecutor execute,
                                             RedisManagerOptions options = {});

// Ends the "redisManager" subscription (shutdown).
void StopRedisManager(Container& container);

}  // namespace vx::wiring
