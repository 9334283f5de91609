#pragma once
// The Redis command channel: one subscription to one channel of the suite's
// message queue, kept alive across failures with a fixed pause; every payload
// becomes a command message that is handed to the injected executor on the
// loop's thread. Nothing is answered on the channel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/messaging/command_message.h"
#include "pkg/modules/value.h"
#include "pkg/util/cancel.h"
#include "pkg/util/error.h"

struct redisContext;

namespace vx {

inline constexpr std::string_view kDefaultRedisSocket = "/var/lib/vantrixo/mq.sock";
inline constexpr std::string_view kDefaultRedisPasswordFile = "/var/lib/vantrixo/mqpass";

struct RedisConnectionOptions {
  std::string socketPath = std::string(kDefaultRedisSocket);
  std::string password;  // empty: no AUTH
  int database = 0;
  // Limits of one connect and of one command round trip.
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds commandTimeout{3000};
};

// How a receive ended when it did not bring a message.
enum class RedisErrorKind { kClosedByServer, kCanceled, kOther };
struct RedisError {
  RedisErrorKind kind = RedisErrorKind::kOther;
  Error error;
};

// One subscribed connection. Receive runs on the loop thread; Unsubscribe and
// Close may run on another thread at the same time. Close shuts the socket
// down (which also wakes a waiting Receive); the descriptor itself is released
// only when the last owner lets go, so no thread ever polls a reused number.
class RedisPubSub {
 public:
  struct Message {
    std::string channel;
    std::string payload;
  };
  explicit RedisPubSub(redisContext* ctx);
  ~RedisPubSub();
  RedisPubSub(const RedisPubSub&) = delete;
  RedisPubSub& operator=(const RedisPubSub&) = delete;

  // Waits for the next published message; confirmations are skipped.
  [[nodiscard]] std::expected<Message, RedisError> Receive(const CancelContext* cancel);
  [[nodiscard]] Status Unsubscribe(const std::string& channel);
  // A second call fails with "redis: client is closed" and changes nothing.
  [[nodiscard]] Status Close();

 private:
  std::mutex mu_;
  redisContext* ctx_;    // guarded by mu_ (the descriptor number is read under it, then polled without it)
  bool closed_ = false;  // guarded by mu_
};

// A client with fixed connection settings; its command connection is opened
// on first use and reopened after a failure. A client built from a password
// file that did not decode refuses every operation with that error.
class RedisClient {
 public:
  explicit RedisClient(RedisConnectionOptions options);
  explicit RedisClient(Error unusable);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // PING; the reply text.
  [[nodiscard]] Result<std::string> Ping(const CancelContext* cancel = nullptr);
  [[nodiscard]] Status Publish(const std::string& channel, const std::string& message);
  // A new connection subscribed to `channel`.
  [[nodiscard]] std::expected<std::shared_ptr<RedisPubSub>, RedisError> Subscribe(const std::string& channel,
                                                                                  const CancelContext* cancel);

  [[nodiscard]] const RedisConnectionOptions& options() const { return options_; }

 private:
  Status EnsureConnectedLocked(const CancelContext* cancel);

  const RedisConnectionOptions options_;
  const std::optional<Error> unusable_;
  std::mutex mu_;
  redisContext* conn_ = nullptr;  // guarded by mu_
};

// Parses one payload into a command message; `now` fills "sentAt" of a
// completed short form. The error is the decoder's. No side effects.
[[nodiscard]] Result<CommandMessage> parseMessage(std::string_view payload, std::string_view findModuleName,
                                                  int64_t now);

using CommandExecutor = std::function<Status(const CommandData&)>;

struct RedisManagerOptions {
  std::string socketPath = std::string(kDefaultRedisSocket);
  std::string passwordFile = std::string(kDefaultRedisPasswordFile);
  int database = 0;
  std::chrono::milliseconds retryPause{5000};
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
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

  mutable std::mutex mu_;
  std::shared_ptr<RedisClient> redisClient;  // guarded by mu_
  const std::string queueName;
  std::shared_ptr<RedisPubSub> redisPubsub;  // guarded by mu_
  const std::string publishQueueName;
  std::string findModuleName;             // guarded by mu_
  std::shared_ptr<CancelContext> subCtx;  // guarded by mu_
  std::function<void()> subCancel;        // guarded by mu_; set while a loop runs

  // Serialises starting and stopping so one loop thread at most exists.
  std::mutex lifecycle_mu_;
  std::thread loopThread_;  // guarded by lifecycle_mu_
};

[[nodiscard]] std::shared_ptr<RedisManager> NewRedisManager(CommandExecutor execute, std::string queueName,
                                                            std::vector<std::string> further = {},
                                                            RedisManagerOptions options = {});

}  // namespace vx
