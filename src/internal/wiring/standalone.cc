/*
 * Brings up the local message queue, the dispatcher and the "System" command channel when the main
 * agent is absent, and winds them down at shutdown. The container is the only link between the two
 * halves: start registers each manager under a fixed name, and stop resolves those same names
 * again. A name already taken at start is left alone, neither replaced nor started. Stop does not
 * ask who registered a manager, so it acts on whatever the names resolve to.
 */
#include "internal/wiring/standalone.h"

#include <utility>

#include <glog/logging.h>

namespace vx {
namespace {

constexpr char kMqManager[] = "mqManager";
constexpr char kDispatcherManager[] = "dispatcherManager";
constexpr char kRedisManagerSystem[] = "redisManagerSystem";

bool Registered(const Container& container, const std::string& name) {
  // Whatever its type: only "not found" means the name is free.
  auto text = container.ResolveText(name);
  return text || !text.error().IsNotFound();
}

template <class T>
void Register(Container& container, const std::string& name, std::shared_ptr<T> value) {
  // A name taken meanwhile keeps its first value; nothing else is touched.
  if (auto s = container.RegisterDependency(name, std::move(value)); !s) {
    VLOG(2) << "registering " << name << ": " << s.error();
  }
}

template <class T>
void StartSupervised(Container& container, const std::string& name, const char* failure) {
  // Resolved by name instead of taking the pointer just built: should another registration have
  // won the name, the manager started is the one the container holds, which is also the one
  // shutdown will find.
  auto manager = container.ResolveDependency<T>(name);
  // The heartbeat begins only once the service reports a successful start; a failed lookup and a
  // failed start share one message.
  if (manager && (*manager)->Supervisor().StartService()) {
    (*manager)->Supervisor().StartHeartBeat();
    return;
  }
  LOG(INFO) << failure;
}

template <class T>
void StopSupervision(Container& container, const std::string& name, const char* stopping, const char* failure) {
  auto manager = container.ResolveDependency<T>(name);
  if (!manager) {
    LOG(INFO) << failure;
    return;
  }
  // The loop is told to end before the wait; the other way round, the wait would block on a
  // heartbeat still running.
  LOG(INFO) << stopping;
  (*manager)->Supervisor().StopHeartBeat();
  (*manager)->Supervisor().GetWg().Wait();
}

}  // namespace

void RegisteringDependenciesIfNotRunningVantrixo(Container& container, CommandRunner& runner,
                                                 StandaloneOptions options) {
  LOG(INFO) << "Vantrixo Main is not running, registering dependencies";

  // All three names are looked up before anything is registered, so the steps below cannot change
  // the answers.
  const bool haveMq = Registered(container, kMqManager);
  const bool haveDispatcher = Registered(container, kDispatcherManager);
  const bool haveSystem = Registered(container, kRedisManagerSystem);

  if (!haveMq) {
    Register(container, kMqManager, NewMqManager(std::move(options.mq), runner, container));
    StartSupervised<MqManager>(container, kMqManager, "Error: starting MQ manager");
  }
  if (!haveDispatcher) {
    Register(container, kDispatcherManager, NewDispatcherManager(std::move(options.dispatcher), runner, container));
    StartSupervised<DispatcherManager>(container, kDispatcherManager, "Error: starting dispatcher manager");
  }
  if (!haveSystem) {
    std::shared_ptr<RedisManager> system;
    // A supplied factory wins, and `execute` and `redis` are then unused.
    if (options.newSystemRedisManager) {
      system = options.newSystemRedisManager();
    } else {
      // Calling an empty std::function would throw, so without a router each command gets an error
      // instead.
      CommandExecutor execute = options.execute ? std::move(options.execute) : [](const CommandData&) -> Status {
        return Fail("no command router for the System channel");
      };
      system = NewRedisManager(std::move(execute), "System", {}, std::move(options.redis));
      system->SetFindModuleName("ProcessAnalysis");
    }
    Register(container, kRedisManagerSystem, std::move(system));
    // `system` was moved from above, so the channel is fetched back from the container.
    if (auto channel = container.ResolveDependency<RedisManager>(kRedisManagerSystem); channel) {
      // An unreachable queue is retried by the subscription loop itself.
      (void)(*channel)->HealthCheck();
      (*channel)->RedisClientSubScribe();
    }
  }
}

void StopDependenciesIfRunningVantrixo(Container& container) {
  if (auto channel = container.ResolveDependency<RedisManager>(kRedisManagerSystem); !channel) {
    LOG(INFO) << "Error: stopping System Redis subscription";
  } else {
    LOG(INFO) << "Stopping System Redis subscription";
    (*channel)->StopSubscription();
  }
  // Reverse of the start order: channel, dispatcher, queue. A manager that cannot be resolved is
  // logged and the next one is still stopped.
  StopSupervision<DispatcherManager>(container, kDispatcherManager, "Stopping Dispatcher service",
                                     "Error: stopping Dispatcher service");
  StopSupervision<MqManager>(container, kMqManager, "Stopping MQ service", "Error: stopping MQ service");
}

}  // namespace vx
