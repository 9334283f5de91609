/*
 * Listens on a Redis channel in a background thread and hands the commands it receives to an
 * executor callback; it also publishes and pings. RedisClient opens one connection on first need
 * for PING and PUBLISH, while a subscription dials its own, owned by RedisPubSub. A payload goes
 * from Receive through parseMessage to HandleCommandMessage; when a subscription fails, Loop
 * pauses, builds a fresh client and subscribes again until cancelled. In RedisManager,
 * lifecycle_mu_ orders start, stop and destruction and is taken before mu_, which guards the
 * client, subscription, cancel function and module name.
 */
#include "pkg/common/redis_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>
#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>

#include "pkg/common/files.h"
#include "pkg/util/threads.h"

namespace vx {
namespace {

// How long one wait for data lasts before cancellation is looked at again.
constexpr int kPollSliceMs = 100;
// Far beyond any real command, far below what the stack allows.
constexpr int kMaxMessageDepth = 512;

// freeReplyObject also frees the nested elements of an array reply, so only the outermost reply
// may be owned this way.
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

RedisError OtherError(Error e) { return {RedisErrorKind::kOther, std::move(e)}; }
RedisError CanceledError() { return {RedisErrorKind::kCanceled, Error("context canceled")}; }

// Tells an orderly close by the server (EOF) from other failures, so that SubscribeOnce can word
// its error accordingly.
RedisError ContextError(const redisContext* c) {
  return {c->err == REDIS_ERR_EOF ? RedisErrorKind::kClosedByServer : RedisErrorKind::kOther, Error(c->errstr)};
}

// A null context means that the operation cannot be cancelled.
bool IsCanceled(const CancelContext* cancel) { return cancel != nullptr && cancel->Cancelled(); }

// Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

Deadline After(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// hiredis writes with write(2), which raises SIGPIPE on a closed peer; the
// command is formatted by hiredis and sent here without the signal.
std::expected<void, RedisError> SendCommand(redisContext* c, const std::vector<std::string>& argv) {
  // Arguments go out with explicit lengths, so they may hold blanks or zero bytes. The pointers
  // refer to the strings in `argv`, which must stay unchanged until the command is formatted.
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  char* raw = nullptr;
  const int len = redisFormatCommandArgv(&raw, static_cast<int>(args.size()), args.data(), lens.data());
  if (len < 0 || raw == nullptr) return std::unexpected(OtherError(Error("redis: out of memory")));
  const std::unique_ptr<char, void (*)(char*)> cmd(raw, redisFreeCommand);
  size_t off = 0;
  // send may take just part of the bytes, so the loop continues at the offset reached. An
  // interrupted call is repeated.
  while (off < static_cast<size_t>(len)) {
    const ssize_t n = ::send(c->fd, cmd.get() + off, static_cast<size_t>(len) - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because later calls may overwrite errno. With MSG_NOSIGNAL a closed peer
      // shows up as EPIPE here.
      const int err = errno;
      return std::unexpected(
          RedisError{err == EPIPE ? RedisErrorKind::kClosedByServer : RedisErrorKind::kOther, Error(ErrnoText(err))});
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Waits until `fd` is readable, in short slices so that cancellation and the
// deadline are noticed.
std::expected<void, RedisError> WaitReadable(int fd, const CancelContext* cancel, Deadline deadline) {
  for (;;) {
    if (IsCanceled(cancel)) return std::unexpected(CanceledError());
    int slice = kPollSliceMs;
    if (deadline) {
      // The last slice shrinks to the time left: with 250 ms to go, the waits are about 100, 100
      // and 50 ms, then the timeout is reported. Without a deadline the wait goes on until data,
      // cancellation or an error.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::unexpected(OtherError(Error("i/o timeout")));
      slice = static_cast<int>(std::min<long long>(left, slice));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, slice);
    // Looked at before the poll result, so cancellation wins even when data has arrived.
    if (IsCanceled(cancel)) return std::unexpected(CanceledError());
    // A hang-up or socket error also counts as readable here; the read that follows reports it.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(OtherError(Error(ErrnoText(errno))));
  }
}

// One whole reply on a connection that only this thread uses.
std::expected<ReplyPtr, RedisError> ReadReply(redisContext* c, const CancelContext* cancel, Deadline deadline) {
  for (;;) {
    void* r = nullptr;
    // The buffer is tried before waiting, because an earlier read may have brought in this reply
    // already and poll would then wait for bytes that are not coming. A null reply means that the
    // buffered data is incomplete.
    if (redisGetReplyFromReader(c, &r) != REDIS_OK) return std::unexpected(ContextError(c));
    if (r != nullptr) return ReplyPtr(static_cast<redisReply*>(r));
    if (auto w = WaitReadable(c->fd, cancel, deadline); !w) return std::unexpected(w.error());
    if (redisBufferRead(c) != REDIS_OK) return std::unexpected(ContextError(c));
  }
}

// Command and reply; an error reply is an error.
std::expected<ReplyPtr, RedisError> Do(redisContext* c, const std::vector<std::string>& argv,
                                       const CancelContext* cancel, std::chrono::milliseconds timeout) {
  if (auto s = SendCommand(c, argv); !s) return std::unexpected(s.error());
  // The deadline starts after sending, so `timeout` covers the reply alone; the send is bounded by
  // the socket timeout set in Dial.
  auto reply = ReadReply(c, cancel, After(timeout));
  if (!reply) return reply;
  if ((*reply)->type == REDIS_REPLY_ERROR) {
    // The text is copied with its length out of the reply, which is freed on return.
    return std::unexpected(OtherError(Error(std::string((*reply)->str, (*reply)->len))));
  }
  return reply;
}

// redisFree closes the socket too, so an early return from Dial leaves no open connection behind.
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

// A new connection, authenticated and on its database.
std::expected<ContextPtr, RedisError> Dial(const RedisConnectionOptions& o, const CancelContext* cancel) {
  if (IsCanceled(cancel)) return std::unexpected(CanceledError());
  ContextPtr c(redisConnectUnixWithTimeout(o.socketPath.c_str(), ToTimeval(o.dialTimeout)));
  if (!c) return std::unexpected(OtherError(Error("redis: out of memory")));
  if (c->err != 0) return std::unexpected(OtherError(Errorf("dial unix {}: {}", o.socketPath, c->errstr)));
  // Bounds the blocking sends; reads always wait in poll first.
  (void)redisSetTimeout(c.get(), ToTimeval(o.commandTimeout));
  // Comes before SELECT, since a server that requires a password refuses other commands until AUTH
  // has succeeded.
  if (!o.password.empty()) {
    if (auto r = Do(c.get(), {"AUTH", o.password}, cancel, o.commandTimeout); !r) return std::unexpected(r.error());
  }
  // A new connection starts on database 0, so that one needs no command.
  if (o.database != 0) {
    if (auto r = Do(c.get(), {"SELECT", std::to_string(o.database)}, cancel, o.commandTimeout); !r) {
      return std::unexpected(r.error());
    }
  }
  return c;
}

// Strings, statuses and errors carry `str`; integers are converted; nil and arrays give "".
std::string ReplyText(const redisReply* r) {
  if (r->str != nullptr) return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  return "";
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Leaves a name that already ends in the suffix alone: "Status" and "StatusCommand" both give
// "StatusCommand".
std::string WithCommandSuffix(std::string name) {
  if (!EndsWith(name, "Command")) name += "Command";
  return name;
}

// Cuts backslashes at both ends and keeps inner ones: "\App\Status\" becomes "App\Status".
std::string TrimBackslashes(std::string_view s) {
  const size_t first = s.find_first_not_of('\\');
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of('\\') - first + 1));
}

}  // namespace

// ---- RedisPubSub ----

RedisPubSub::RedisPubSub(redisContext* ctx) : ctx_(ctx) {}

// The context is freed here and not in Close, because Receive may still be polling its descriptor
// when Close is called.
RedisPubSub::~RedisPubSub() { redisFree(ctx_); }

// Returns the next published message. Buffered replies are used up first, then it waits for data
// and reads it. Messages left in the buffer are delivered by later calls. It ends with an error on
// cancellation, on Close or when the connection fails.
std::expected<RedisPubSub::Message, RedisError> RedisPubSub::Receive(const CancelContext* cancel) {
  for (;;) {
    if (IsCanceled(cancel)) return std::unexpected(CanceledError());
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(OtherError(Error("redis: client is closed")));
      for (;;) {
        void* r = nullptr;
        if (redisGetReplyFromReader(ctx_, &r) != REDIS_OK) return std::unexpected(ContextError(ctx_));
        if (r == nullptr) break;
        const ReplyPtr reply(static_cast<redisReply*>(r));
        // ["message", channel, payload]; subscribe confirmations and the like are skipped.
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
            reply->element[0]->type == REDIS_REPLY_STRING && ReplyText(reply->element[0]) == "message") {
          return Message{ReplyText(reply->element[1]), ReplyText(reply->element[2])};
        }
      }
      fd = ctx_->fd;
    }
    // Polled without the lock so that Unsubscribe and Close get through; the
    // descriptor stays open until this object is destroyed.
    if (auto w = WaitReadable(fd, cancel, std::nullopt); !w) return std::unexpected(w.error());
    std::lock_guard lock(mu_);
    // Close may have come during the wait, and its shutdown is what woke the poll. Going round
    // again gives the "client is closed" error instead of a read error.
    if (closed_) continue;
    if (redisBufferRead(ctx_) != REDIS_OK) return std::unexpected(ContextError(ctx_));
  }
}

// Sends the command without waiting for the answer: the confirmation arrives in Receive, which
// skips it. Must come before Close, after which it fails.
Status RedisPubSub::Unsubscribe(const std::string& channel) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("redis: client is closed");
  if (auto s = SendCommand(ctx_, {"UNSUBSCRIBE", channel}); !s) return Fail(s.error().error);
  return Ok();
}

Status RedisPubSub::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("redis: client is closed");
  // Set before the shutdown and under the same lock, so a Receive woken by it finds the flag. The
  // shutdown makes the socket readable and so ends a wait in poll.
  closed_ = true;
  ::shutdown(ctx_->fd, SHUT_RDWR);
  return Ok();
}

// ---- RedisClient ----

RedisClient::RedisClient(RedisConnectionOptions options) : options_(std::move(options)) {}

// Makes a client that cannot connect: Ping, Publish and Subscribe all return this error. It lets a
// bad password file surface at use rather than at construction.
RedisClient::RedisClient(Error unusable) : unusable_(std::move(unusable)) {}

RedisClient::~RedisClient() {
  if (conn_ != nullptr) redisFree(conn_);
}

// The caller must hold mu_. An existing connection is reused unchecked; a broken one is noticed by
// the command that follows, which then drops it.
Status RedisClient::EnsureConnectedLocked(const CancelContext* cancel) {
  if (unusable_) return Fail(*unusable_);
  if (conn_ != nullptr) return Ok();
  auto c = Dial(options_, cancel);
  if (!c) return Fail(c.error().error);
  conn_ = c->release();
  return Ok();
}

Result<std::string> RedisClient::Ping(const CancelContext* cancel) {
  std::lock_guard lock(mu_);
  if (auto s = EnsureConnectedLocked(cancel); !s) return std::unexpected(s.error());
  auto r = Do(conn_, {"PING"}, cancel, options_.commandTimeout);
  // After a timeout, for example, the late answer to this PING would otherwise be read as the
  // reply to the next command.
  if (!r) {
    // The connection may be out of step with the server; a new one is opened next time.
    redisFree(conn_);
    conn_ = nullptr;
    return Fail(r.error().error);
  }
  return ReplyText(r->get());
}

Status RedisClient::Publish(const std::string& channel, const std::string& message) {
  std::lock_guard lock(mu_);
  if (auto s = EnsureConnectedLocked(nullptr); !s) return s;
  // Without a cancel context the wait for the reply is limited by commandTimeout alone.
  auto r = Do(conn_, {"PUBLISH", channel, message}, nullptr, options_.commandTimeout);
  // As in Ping, a failure drops the connection, an error reply included. The message is not sent
  // again; the next call dials anew.
  if (!r) {
    redisFree(conn_);
    conn_ = nullptr;
    return Fail(r.error().error);
  }
  return Ok();
}

std::expected<std::shared_ptr<RedisPubSub>, RedisError> RedisClient::Subscribe(const std::string& channel,
                                                                               const CancelContext* cancel) {
  if (unusable_) return std::unexpected(OtherError(*unusable_));
  // A separate connection is dialled because one in subscribed mode accepts little besides
  // subscription commands. As mu_ is not taken, a running Ping or Publish does not hold this up.
  auto c = Dial(options_, cancel);
  if (!c) return std::unexpected(c.error());
  // Do consumes the subscribe confirmation. Messages that arrived in the same read stay in the
  // context's buffer and are found there by Receive.
  if (auto r = Do(c->get(), {"SUBSCRIBE", channel}, cancel, options_.commandTimeout); !r) {
    return std::unexpected(r.error());
  }
  // Ownership of the context passes to RedisPubSub, whose destructor frees it.
  return std::make_shared<RedisPubSub>(c->release());
}

// ---- parsing ----

Result<CommandMessage> parseMessage(std::string_view payload, std::string_view findModuleName, int64_t now) {
  // Argument lists are converted and freed recursively: a payload nested
  // thousands of levels deep would overflow the loop thread's stack.
  struct TooDeep {};
  nlohmann::json j;
  try {
    // The callback checks the depth while parsing, so the exception stops the parse before a deep
    // tree is complete. Returning true keeps the value.
    j = nlohmann::json::parse(payload, [](int depth, nlohmann::json::parse_event_t, const nlohmann::json&) {
      if (depth > kMaxMessageDepth) throw TooDeep{};
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  } catch (const TooDeep&) {
    return Fail("json: nested deeper than {} levels", kMaxMessageDepth);
  }
  auto envelope = DecodeCommandMessage(j);
  if (!envelope) return std::unexpected(envelope.error());
  // Two payload shapes are accepted. One with a module name in its envelope is returned as
  // decoded, without the changes below; otherwise the same JSON is decoded again as bare command
  // data.
  if (!envelope->Data.ModuleName.empty()) return envelope;

  auto data = DecodeCommandData(j);
  if (!data) return std::unexpected(data.error());

  // On a shared channel ("System") a command for this module names the module
  // as the first element of its first argument.
  if (!findModuleName.empty() && !data->Args.empty()) {
    const auto* inner = data->Args.front().As<ValueList>();
    if (inner != nullptr && !inner->empty()) {
      const auto* name = inner->front().As<std::string>();
      if (name != nullptr && *name == findModuleName) {
        // With `findModuleName` "modA", a first argument of ["modA"] sets the module name to
        // "modA". The arguments merely carried that name, so all of them are dropped.
        data->ModuleName = std::string(findModuleName);
        data->Args.clear();
      }
    }
  }
  // Backslashes first, so "StatusCommand\" does not become "StatusCommand\Command".
  data->ClassName = WithCommandSuffix(TrimBackslashes(data->ClassName));

  // Bare command data has no envelope, so one is filled in: empty metadata, no retries and the
  // caller's `now` as sending time.
  CommandMessage m;
  m.Data = std::move(*data);
  m.Metadata = nlohmann::json::object();
  m.SentAt = now;
  m.RetryAttempts = 0;
  return m;
}

// ---- RedisManager ----

RedisManager::RedisManager(CommandExecutor execute, std::string queue, std::vector<std::string> further,
                           RedisManagerOptions options)
    : execute_(std::move(execute)),
      options_(std::move(options)),
      queueName(std::move(queue)),
      publishQueueName(!further.empty() && !further.front().empty() ? further.front() : queueName) {
  // Needs options_ and queueName to be initialised. It reads the password file but opens no
  // connection yet; that waits for the first command.
  auto client = RenewClient();
  std::lock_guard lock(mu_);
  redisClient = std::move(client);
}

// Cancels and then waits for the loop without unsubscribing: a loop waiting for data notices the
// cancellation within one poll slice and closes its subscription itself.
RedisManager::~RedisManager() {
  std::lock_guard life(lifecycle_mu_);
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(subCancel, nullptr);
  }
  // Called after mu_ is released, so the cancel function does not run under the lock that the loop
  // needs to finish.
  if (cancel) cancel();
  if (loopThread_.joinable()) {
    JoinOrDetach(loopThread_);
  }
}

std::shared_ptr<RedisManager> NewRedisManager(CommandExecutor execute, std::string queueName,
                                              std::vector<std::string> further, RedisManagerOptions options) {
  return std::make_shared<RedisManager>(std::move(execute), std::move(queueName), std::move(further),
                                        std::move(options));
}

// Takes effect with the next message, because the loop copies the name afresh after receiving each
// one.
void RedisManager::SetFindModuleName(std::string name) {
  std::lock_guard lock(mu_);
  findModuleName = std::move(name);
}

// Reads the password file anew on each call, so a changed password is picked up at the next
// reconnect. The result is not null: when decoding fails, the client returned reports that error
// at use.
std::shared_ptr<RedisClient> RedisManager::RenewClient() const {
  std::string content;
  if (auto c = GetContent(options_.passwordFile); c) {
    content = std::move(*c);
  } else {
    LOG(INFO) << fmt::format("Error {} reading redis password file: {}", queueName, c.error());
  }
  auto password = DecodeObscured(content);
  if (!password) {
    LOG(INFO) << fmt::format("Error {} decoding redis password file: {}", queueName, password.error());
    return std::make_shared<RedisClient>(Errorf("invalid redis password file: {}", password.error()));
  }
  RedisConnectionOptions o;
  o.socketPath = options_.socketPath;
  o.password = std::move(*password);
  o.database = options_.database;
  return std::make_shared<RedisClient>(std::move(o));
}

// Hands out a shared pointer so that the client outlives a call in progress even if Loop swaps in
// a new one meanwhile.
std::shared_ptr<RedisClient> RedisManager::Client() {
  std::lock_guard lock(mu_);
  return redisClient;
}

Status RedisManager::HealthCheck() { return HealthCheckWith(nullptr); }

Status RedisManager::HealthCheckWith(const CancelContext* cancel) {
  auto reply = Client()->Ping(cancel);
  if (!reply) return std::unexpected(reply.error());
  LOG(INFO) << fmt::format("Redis {} ping: {}", queueName, *reply);
  return Ok();
}

// Starts the loop, or restarts it when one is running. The old loop is cancelled and dealt with
// before the new thread is stored, since assigning to a joinable std::thread would end the
// process.
void RedisManager::RedisClientSubScribe() {
  std::lock_guard life(lifecycle_mu_);
  std::function<void()> previous;
  auto ctx = std::make_shared<CancelContext>();
  {
    std::lock_guard lock(mu_);
    // The lambda shares ownership of the context, so it can be called even after the loop has let
    // go of it.
    previous = std::exchange(subCancel, [ctx] { ctx->Cancel(); });
    subCtx = ctx;
  }
  if (previous) previous();
  // Restarted from a command on the loop itself: that loop ends after the command.
  JoinOrDetach(loopThread_);
  // The thread holds its own context, so cancelling an earlier one does not stop it. `this` is
  // captured as a plain pointer: the manager must outlive the loop.
  loopThread_ = std::thread([this, ctx] { Loop(ctx); });
}

// Cancels before unsubscribing: a loop woken by the closed subscription then finds its context
// cancelled and ends instead of reconnecting. Without a running loop this does nothing.
void RedisManager::StopSubscription() {
  std::lock_guard life(lifecycle_mu_);
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(subCancel, nullptr);
  }
  if (cancel) {
    LOG(INFO) << fmt::format("Stopping Redis subscription loop of channel {}", queueName);
    cancel();
  }
  // Also wakes a loop that waits for data.
  Unsubscribe();
  if (loopThread_.joinable()) {
    JoinOrDetach(loopThread_);
  }
}

void RedisManager::Unsubscribe() {
  // Taken out first: whoever takes the subscription closes it, so the loop
  // and this thread never both report a close.
  std::shared_ptr<RedisPubSub> sub;
  {
    std::lock_guard lock(mu_);
    sub = std::exchange(redisPubsub, nullptr);
  }
  if (!sub) return;
  // On its own this does not end the loop: Receive fails after the close, and Loop subscribes
  // again after the pause. StopSubscription therefore cancels first.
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

// Ok means that the text could be built. The outcome of the publishing itself is dropped, so
// callers cannot tell from the status whether Redis took the message.
Status RedisManager::PublishMessage(const ValueMap& data) {
  std::string text;
  try {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : data) j[key] = ValueToJson(value);
    // dump throws on strings that are not valid UTF-8, which is why it stands inside the try
    // block.
    text = j.dump();
  } catch (const nlohmann::json::exception& e) {
    const Error err(e.what());
    LOG(INFO) << fmt::format("Error:  {} Error while marshalling data: {}", queueName, err);
    return Fail(err);
  }
  (void)Client()->Publish(publishQueueName, text);
  return Ok();
}

// Runs on the loop thread, so the next message is not received until the executor returns.
// Failures are logged and not passed on, which keeps a failed command from ending the
// subscription.
void RedisManager::HandleCommandMessage(const CommandMessage& message) {
  const CommandData& data = message.Data;
  const auto run = [&](const CommandData& command) {
    if (auto s = execute_(command); !s) {
      LOG(WARNING) << fmt::format("Error while executing command [{}.{} with id {}]: {}", command.ModuleName,
                                  command.ClassName, data.Id, s.error());
    }
  };
  // This command wraps another one: arguments "modA", "Status" and [1] run StatusCommand of modA
  // with the single argument 1.
  if (data.ClassName != "ModuleCommandDispatcherCommand") {
    run(data);
    return;
  }
  // A missing argument and one of the wrong type both give a null pointer, so the single check
  // below covers both.
  const std::string* module = data.Args.size() > 0 ? data.Args[0].As<std::string>() : nullptr;
  const std::string* command = data.Args.size() > 1 ? data.Args[1].As<std::string>() : nullptr;
  const ValueList* args = data.Args.size() > 2 ? data.Args[2].As<ValueList>() : nullptr;
  if (module == nullptr || command == nullptr || args == nullptr) {
    LOG(WARNING) << fmt::format(
        "Error while executing command [{}.{} with id {}]: {}", data.ModuleName, data.ClassName, data.Id,
        "invalid arguments for ModuleCommandDispatcherCommand: expected module name, command name and argument list");
    return;
  }
  CommandData target;
  target.Id = data.Id;
  target.ModuleName = *module;
  target.ClassName = WithCommandSuffix(*command);
  target.Args = *args;
  // Goes to the executor directly and not back through this method, so a dispatcher command inside
  // another is not unwrapped again.
  run(target);
}

// ---- the loop ----

void RedisManager::Loop(const std::shared_ptr<CancelContext>& ctx) {
  while (!ctx->Cancelled()) {
    // Blocks for as long as the subscription lasts. It returns on failure or cancellation, and the
    // pause below then follows in both cases.
    if (auto s = SubscribeOnce(ctx); !s) LOG(INFO) << s.error().message();
    // Cancellation ends the pause at once and the loop with it: a shutdown
    // must not wait for the pause or for one more connection.
    if (!ctx->SleepFor(options_.retryPause)) break;
    auto fresh = RenewClient();
    {
      std::lock_guard lock(mu_);
      // The lock covers just the swap. Callers that fetched the old client keep it alive through
      // their own pointer.
      std::swap(redisClient, fresh);
    }
    fresh.reset();  // the replaced client's connection, outside the lock
    (void)HealthCheckWith(ctx.get());
  }
  LOG(INFO) << fmt::format("RedisClientSubScribe {} stopped.", queueName);
}

// One subscription from dialling to its end. Returns Ok when cancellation is noticed between
// messages; a cancellation during the wait comes back as an error, which Loop logs before it
// stops.
Status RedisManager::SubscribeOnce(const std::shared_ptr<CancelContext>& ctx) {
  const auto attemptError = [this](const RedisError& e) -> std::unexpected<Error> {
    switch (e.kind) {
      case RedisErrorKind::kClosedByServer:
        return Fail("{} Connection closed, attempting to reconnect: {}", queueName, e.error);
      case RedisErrorKind::kCanceled:
        return Fail("{} Context canceled or deadline exceeded: {}", queueName, e.error);
      case RedisErrorKind::kOther:
        break;
    }
    return Fail("Error {} receiving message: {}", queueName, e.error);
  };

  auto subscribed = Client()->Subscribe(queueName, ctx.get());
  if (!subscribed) return attemptError(subscribed.error());
  const std::shared_ptr<RedisPubSub> sub = std::move(*subscribed);
  {
    std::lock_guard lock(mu_);
    // Stored so that Unsubscribe, called from another thread, can reach the subscription while
    // this one waits in Receive.
    redisPubsub = sub;
  }
  // Closed on every way out, unless Unsubscribe has taken it over.
  struct Closer {
    RedisManager* self;
    const std::shared_ptr<RedisPubSub>& sub;
    ~Closer() {
      bool mine = false;
      {
        std::lock_guard lock(self->mu_);
        // A different or empty pointer means that Unsubscribe has taken the subscription or a
        // newer loop has stored its own, and neither may be cleared here.
        if (self->redisPubsub == sub) {
          self->redisPubsub.reset();
          mine = true;
        }
      }
      // Closing happens after mu_ is released, so the manager's lock is not held while RedisPubSub
      // takes its own.
      if (mine) (void)sub->Close();
    }
  } closer{this, sub};

  while (!ctx->Cancelled()) {
    auto message = sub->Receive(ctx.get());
    if (!message) return attemptError(message.error());
    std::string find;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock, so SetFindModuleName may run while the message is being parsed.
      find = findModuleName;
    }
    // Whole seconds since the clock's epoch, taken on receipt; parseMessage uses them just for
    // payloads without an envelope.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
    auto parsed = parseMessage(message->payload, find, now);
    if (!parsed) {
      LOG(INFO) << fmt::format("Error {} while parsing message: {}", queueName, parsed.error());
      // A payload that cannot be parsed ends this subscription, unlike a failed command; Loop then
      // pauses and connects again.
      return Fail("Error {} parsing message: {}", queueName, parsed.error());
    }
    HandleCommandMessage(*parsed);
  }
  return Ok();
}

}  // namespace vx
