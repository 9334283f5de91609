#pragma once
// Standalone mode: without the suite's main agent the daemon itself starts
// and supervises the local message queue and dispatcher, and listens on the
// "System" command channel. At shutdown only the supervision and the channel
// end; the services keep running.

#include <functional>
#include <memory>

#include "pkg/channel/redis_manager.h"
#include "pkg/di/container.h"
#include "pkg/supervision/dispatcher_manager.h"
#include "pkg/supervision/mq_manager.h"
#include "pkg/util/exec.h"

namespace vx {

struct StandaloneOptions {
  MqManagerOptions mq;
  DispatcherManagerOptions dispatcher;
  // Routes the commands received on "System".
  CommandExecutor execute;
  RedisManagerOptions redis;
  // Builds the "System" channel; empty: a RedisManager from `execute` and
  // `redis` that finds "ProcessAnalysis".
  std::function<std::shared_ptr<RedisManager>()> newSystemRedisManager;
};

// Registers "mqManager", "dispatcherManager" and "redisManagerSystem" where
// missing, starts the two services (the queue first) with a heartbeat thread
// each, and subscribes the "System" channel. `runner` runs the services' programs.
void RegisteringDependenciesIfNotRunningVantrixo(Container& container, CommandRunner& runner,
                                                 StandaloneOptions options);

// Stops the "System" subscription and the supervision of both services,
// waiting until each heartbeat loop has ended.
void StopDependenciesIfRunningVantrixo(Container& container);

}  // namespace vx
