#pragma once
// The command channel's transport: connections to the suite's Redis server
// over its Unix socket (hiredis), command round trips and one subscribed
// connection. Every wait is cut into short slices so cancellation is noticed.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/cancel.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

struct redisContext;

namespace vx {

inline constexpr std::string_view kDefaultRedisSocket = "/var/lib/vantrixo/mq.sock";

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
  Mutex mu_;
  redisContext* ctx_ GUARDED_BY(mu_);  // the descriptor number is read under it, then polled without it
  bool closed_ GUARDED_BY(mu_) = false;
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
  Status EnsureConnectedLocked(const CancelContext* cancel) REQUIRES(mu_);

  const RedisConnectionOptions options_;
  const std::optional<Error> unusable_;
  Mutex mu_;
  redisContext* conn_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace vx
