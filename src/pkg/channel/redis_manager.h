#pragma once
// The Redis command channel: one subscription to one channel of the suite's
// message queue, kept alive across failures with a fixed pause; every payload
// becomes a command message (message_parse.h) that is handed to the injected
// executor on the loop's thread. Nothing is answered on the channel. The
// connections themselves are redis_client.h's.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/channel/command_message.h"
#include "pkg/channel/redis_client.h"
#include "pkg/modules/value.h"
#include "pkg/util/cancel.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/logging.h"
#include "pkg/util/thread_annotations.h"

namespace vx {

inline constexpr std::string_view kDefaultRedisPasswordFile = "/var/lib/vantrixo/mqpass";

using CommandExecutor = std::function<Status(const CommandData&)>;

struct RedisManagerOptions {
  std::string socketPath = std::string(kDefaultRedisSocket);
  std::string passwordFile = std::string(kDefaultRedisPasswordFile);
  int database = 0;
  std::chrono::milliseconds retryPause{5000};
  SystemClock clock = RealSystemClock();  // "sentAt" of completed short forms
};

class RedisManager {
 public:
  // `further`: the first non-empty text is the publish channel (else `queueName`).
  // Creates the first client; no subscription is started.
  RedisManager(CommandExecutor execute, std::string queueName, std::vector<std::string> further = {},
               RedisManagerOptions options = {});
  // Stops a running loop and waits for its thread.
  ~RedisManager();
  RedisManager(const RedisManager&) = delete;
  RedisManager& operator=(const RedisManager&) = delete;

  void SetFindModuleName(std::string name);
  // A new client from the current content of the password file.
  [[nodiscard]] std::shared_ptr<RedisClient> RenewClient() const;
  // PING; success is logged, failure only returned.
  [[nodiscard]] Status HealthCheck();
  // Starts the subscription loop on its own thread, ending a running one first.
  void RedisClientSubScribe();
  // Ends the loop (waiting for its thread) and the subscription.
  void StopSubscription();
  void Unsubscribe();
  [[nodiscard]] Status PublishMessage(const ValueMap& data);
  // Hands one parsed message to the executor; errors are logged, never returned.
  void HandleCommandMessage(const CommandMessage& message);

  [[nodiscard]] const std::string& QueueName() const { return queueName; }
  [[nodiscard]] const std::string& PublishQueueName() const { return publishQueueName; }

 private:
  void Loop(const std::shared_ptr<CancelContext>& ctx);
  Status SubscribeOnce(const std::shared_ptr<CancelContext>& ctx);
  Status HealthCheckWith(const CancelContext* cancel);
  std::shared_ptr<RedisClient> Client();

  const CommandExecutor execute_;
  const RedisManagerOptions options_;

  mutable Mutex mu_;
  std::shared_ptr<RedisClient> redisClient GUARDED_BY(mu_);
  const std::string queueName;
  std::shared_ptr<RedisPubSub> redisPubsub GUARDED_BY(mu_);
  const std::string publishQueueName;
  std::string findModuleName GUARDED_BY(mu_);
  std::shared_ptr<CancelContext> subCtx GUARDED_BY(mu_);
  std::function<void()> subCancel GUARDED_BY(mu_);  // set while a loop runs

  // While the queue is away every attempt fails the same way: the same error
  // is said once a minute, the repeats counted.
  mutable logging::Throttle attemptErrors_{"redis_errors", std::chrono::minutes(1)};
  mutable logging::Throttle passwordErrors_{"redis_password_file", std::chrono::minutes(1)};

  // Serialises starting and stopping so one loop thread at most exists.
  Mutex lifecycle_mu_;
  std::thread loopThread_ GUARDED_BY(lifecycle_mu_);
};

[[nodiscard]] std::shared_ptr<RedisManager> NewRedisManager(CommandExecutor execute, std::string queueName,
                                                            std::vector<std::string> further = {},
                                                            RedisManagerOptions options = {});

}  // namespace vx
