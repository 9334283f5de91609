/*
 * Keeps one Redis subscription alive on a background thread and turns its payloads into commands
 * for the injected executor, while other threads may publish, ping or stop it. Loop drives the
 * cycle: SubscribeOnce subscribes and receives until an error or cancellation, then follow a
 * pause, a client rebuilt from the password file and a ping. mu_ guards the client, the
 * subscription, the cancel hook and the module name and is released before network work.
 * lifecycle_mu_ is held across a whole start or stop, and is taken before mu_ where both are
 * needed.
 */
#include "pkg/channel/redis_manager.h"

#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "pkg/channel/message_parse.h"
#include "pkg/common/files.h"
#include "pkg/util/threads.h"

namespace vx {

// publishQueueName can fall back to queueName because members are initialised in declaration order
// and queueName is declared earlier. Only the first entry of further counts: with {"", "b"}
// messages still go out on queueName.
RedisManager::RedisManager(CommandExecutor execute, std::string queue, std::vector<std::string> further,
                           RedisManagerOptions options)
    : execute_(std::move(execute)),
      options_(std::move(options)),
      queueName(std::move(queue)),
      publishQueueName(!further.empty() && !further.front().empty() ? further.front() : queueName) {
  // Called from the body because RenewClient reads options_, queueName and passwordErrors_, which
  // must be constructed by then.
  auto client = RenewClient();
  MutexLock lock(mu_);
  redisClient = std::move(client);
}

RedisManager::~RedisManager() {
  MutexLock life(lifecycle_mu_);
  std::function<void()> cancel;
  {
    MutexLock lock(mu_);
    cancel = std::exchange(subCancel, nullptr);
  }
  // Loop works through a raw this, so it is cancelled and its thread dealt with before the members
  // go away. Its subscription is closed by SubscribeOnce's Closer.
  if (cancel) cancel();
  JoinOrDetach(loopThread_);
}

std::shared_ptr<RedisManager> NewRedisManager(CommandExecutor execute, std::string queueName,
                                              std::vector<std::string> further, RedisManagerOptions options) {
  return std::make_shared<RedisManager>(std::move(execute), std::move(queueName), std::move(further),
                                        std::move(options));
}

void RedisManager::SetFindModuleName(std::string name) {
  MutexLock lock(mu_);
  findModuleName = std::move(name);
}

std::shared_ptr<RedisClient> RedisManager::RenewClient() const {
  std::string content;
  if (auto c = GetContent(options_.passwordFile); c) {
    content = std::move(*c);
  } else {
    // A failed read leaves content empty, which DecodeObscured accepts as an empty password, so
    // the client is built without AUTH. Only a file that was read but does not decode yields the
    // refusing client below.
    if (const std::string text = fmt::format("Error {} reading redis password file: {}", queueName, c.error());
        passwordErrors_.Allow(text)) {
      LOG(INFO) << text;
    }
  }
  auto password = DecodeObscured(content);
  if (!password) {
    if (const std::string text = fmt::format("Error {} decoding redis password file: {}", queueName, password.error());
        passwordErrors_.Allow(text)) {
      LOG(INFO) << text;
    }
    return std::make_shared<RedisClient>(Errorf("invalid redis password file: {}", password.error()));
  }
  RedisConnectionOptions o;
  o.socketPath = options_.socketPath;
  o.password = std::move(*password);
  o.database = options_.database;
  return std::make_shared<RedisClient>(std::move(o));
}

// Returns a shared copy, so a caller can finish its round trip on the old client even after Loop
// has swapped in a new one.
std::shared_ptr<RedisClient> RedisManager::Client() {
  MutexLock lock(mu_);
  return redisClient;
}

Status RedisManager::HealthCheck() { return HealthCheckWith(nullptr); }

Status RedisManager::HealthCheckWith(const CancelContext* cancel) {
  auto reply = Client()->Ping(cancel);
  if (!reply) return std::unexpected(reply.error());
  LOG(INFO) << fmt::format("Redis {} ping: {}", queueName, *reply);
  return Ok();
}

void RedisManager::RedisClientSubScribe() {
  MutexLock life(lifecycle_mu_);
  std::function<void()> previous;
  auto ctx = std::make_shared<CancelContext>();
  {
    MutexLock lock(mu_);
    // Each loop has a context of its own, shared by this hook and the thread, so cancelling the
    // previous loop cannot stop the new one.
    previous = std::exchange(subCancel, [ctx] { ctx->Cancel(); });
    subCtx = ctx;
  }
  if (previous) previous();
  // Restarted from a command on the loop itself: that loop ends after the command.
  JoinOrDetach(loopThread_);
  // The old thread must be joined or detached by now: assigning to a std::thread that is still
  // joinable terminates the process.
  loopThread_ = std::thread([this, ctx] { Loop(ctx); });
}

void RedisManager::StopSubscription() {
  MutexLock life(lifecycle_mu_);
  std::function<void()> cancel;
  {
    MutexLock lock(mu_);
    cancel = std::exchange(subCancel, nullptr);
  }
  if (cancel) {
    LOG(INFO) << fmt::format("Stopping Redis subscription loop of channel {}", queueName);
    // Cancelled before Unsubscribe closes the connection; otherwise the loop would take the close
    // for a failure and subscribe again after the pause.
    cancel();
  }
  // Also wakes a loop that waits for data.
  Unsubscribe();
  JoinOrDetach(loopThread_);
}

// Does not cancel the loop: called alone while one runs, the loop's receive fails and it
// subscribes again after retryPause.
void RedisManager::Unsubscribe() {
  // Taken out first: whoever takes the subscription closes it, so the loop
  // and this thread never both report a close.
  std::shared_ptr<RedisPubSub> sub;
  {
    MutexLock lock(mu_);
    sub = std::exchange(redisPubsub, nullptr);
  }
  if (!sub) return;
  if (auto s = sub->Unsubscribe(queueName); !s) {
    LOG(WARNING) << fmt::format("Error {} while unsubscribing from Redis channel: {}", queueName, s.error());
  } else {
    LOG(INFO) << fmt::format("✅ {} unsubscribed from Redis channel", queueName);
  }
  if (auto s = sub->Close(); !s) {
    LOG(WARNING) << fmt::format("Error {} while closing PubSub: {}", queueName, s.error());
  } else {
    LOG(INFO) << fmt::format("✅ {} Redis PubSub closed", queueName);
  }
}

Status RedisManager::PublishMessage(const ValueMap& data) {
  std::string text;
  try {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : data) j[key] = ValueToJson(value);
    // dump throws on strings that are not valid UTF-8; the catch turns that into the returned
    // error and nothing is published.
    text = j.dump();
  } catch (const nlohmann::json::exception& e) {
    const Error err(e.what());
    LOG(INFO) << fmt::format("Error:  {} Error while marshalling data: {}", queueName, err);
    return Fail(err);
  }
  (void)Client()->Publish(publishQueueName, text);
  // Ok means that the data was serialised; the result of Publish is not passed on.
  return Ok();
}

// Runs synchronously on the loop's thread, so the next Receive waits until the executor returns.
void RedisManager::HandleCommandMessage(const CommandMessage& message) {
  const CommandData& data = message.Data;
  const auto warn = [&](const CommandData& command, const Error& e) {
    LOG(WARNING) << fmt::format("Error while executing command [{}.{} with id {}]: {}", command.ModuleName,
                                command.ClassName, data.Id, e);
  };
  auto command = CommandToRun(data);
  if (!command) {
    warn(data, command.error());
    return;
  }
  if (auto s = execute_(*command); !s) warn(*command, s.error());
}

// ---- the loop ----

void RedisManager::Loop(const std::shared_ptr<CancelContext>& ctx) {
  while (!ctx->Cancelled()) {
    // SubscribeOnce returns Ok only after cancellation, so each other ending passes through the
    // throttle here.
    if (auto s = SubscribeOnce(ctx); !s && attemptErrors_.Allow(s.error().message())) LOG(INFO) << s.error().message();
    // Cancellation ends the pause at once and the loop with it: a shutdown
    // must not wait for the pause or for one more connection.
    if (!ctx->SleepFor(options_.retryPause)) break;
    // The password file is read again before each new attempt, so a changed password takes effect
    // without a restart. The ping below is only informative: its failure does not hold back the
    // next attempt.
    auto fresh = RenewClient();
    {
      MutexLock lock(mu_);
      std::swap(redisClient, fresh);
    }
    fresh.reset();  // the replaced client's connection, outside the lock
    (void)HealthCheckWith(ctx.get());
  }
  LOG(INFO) << fmt::format("RedisClientSubScribe {} stopped.", queueName);
}

Status RedisManager::SubscribeOnce(const std::shared_ptr<CancelContext>& ctx) {
  const auto attemptError = [this](const RedisError& e) -> std::unexpected<Error> {
    switch (e.kind) {
      case RedisErrorKind::kClosedByServer:
        return Fail("{} Connection closed, attempting to reconnect: {}", queueName, e.error);
      case RedisErrorKind::kCanceled: return Fail("{} Context canceled or deadline exceeded: {}", queueName, e.error);
      case RedisErrorKind::kOther: break;
    }
    return Fail("Error {} receiving message: {}", queueName, e.error);
  };

  auto subscribed = Client()->Subscribe(queueName, ctx.get());
  if (!subscribed) return attemptError(subscribed.error());
  const std::shared_ptr<RedisPubSub> sub = std::move(*subscribed);
  {
    // A stop that ran before this store found no subscription to take. The loop condition below
    // then sees the cancellation, and Closer closes the connection.
    MutexLock lock(mu_);
    redisPubsub = sub;
  }
  // Closed on every way out, unless Unsubscribe has taken it over.
  struct Closer {
    RedisManager* self;
    const std::shared_ptr<RedisPubSub>& sub;
    ~Closer() {
      bool mine = false;
      {
        MutexLock lock(self->mu_);
        // Identity decides who closes: a null or different pointer means that this subscription
        // was taken over. Closer is declared after sub and so destroyed before it, which keeps the
        // reference valid.
        if (self->redisPubsub == sub) {
          self->redisPubsub.reset();
          mine = true;
        }
      }
      if (mine) (void)sub->Close();
    }
  } closer{this, sub};

  while (!ctx->Cancelled()) {
    auto message = sub->Receive(ctx.get());
    if (!message) return attemptError(message.error());
    std::string find;
    {
      // Read anew for each message, so SetFindModuleName applies from the next one on.
      MutexLock lock(mu_);
      find = findModuleName;
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
    auto parsed = parseMessage(message->payload, find, now);
    if (!parsed) {
      LOG(INFO) << fmt::format("Error {} while parsing message: {}", queueName, parsed.error());
      // One payload that does not parse ends the whole attempt: the connection is closed and Loop
      // resubscribes after retryPause.
      return Fail("Error {} parsing message: {}", queueName, parsed.error());
    }
    HandleCommandMessage(*parsed);
  }
  return Ok();
}

}  // namespace vx
