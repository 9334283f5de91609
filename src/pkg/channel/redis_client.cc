/*
 * Talks to a Redis server over a Unix socket, using hiredis to format commands and parse replies
 * but doing its own sends and waits, so that waiting for a reply can be cancelled. RedisClient
 * opens one connection on first use for PING and PUBLISH and drops it when a command fails.
 * Subscribe dials a separate connection and hands it to a RedisPubSub. There, Receive parses and
 * reads under the lock but waits without it, which lets Unsubscribe and Close run from other
 * threads.
 */
#include "pkg/channel/redis_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>

namespace vx {
namespace {

// How long one wait for data lasts before cancellation is looked at again.
constexpr int kPollSliceMs = 100;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

RedisError OtherError(Error e) { return {RedisErrorKind::kOther, std::move(e)}; }
RedisError CanceledError() { return {RedisErrorKind::kCanceled, Error("context canceled")}; }

// An end of file gets its own kind, so a caller can tell a hang-up from other failures;
// SendCommand reports EPIPE the same way.
RedisError ContextError(const redisContext* c) {
  return {c->err == REDIS_ERR_EOF ? RedisErrorKind::kClosedByServer : RedisErrorKind::kOther, Error(c->errstr)};
}

bool IsCanceled(const CancelContext* cancel) { return cancel != nullptr && cancel->Cancelled(); }

// Splits into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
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
  std::vector<const char*> args;
  std::vector<size_t> lens;
  // Lengths travel beside the pointers, so an argument may contain NUL bytes.
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  char* raw = nullptr;
  const int len = redisFormatCommandArgv(&raw, static_cast<int>(args.size()), args.data(), lens.data());
  if (len < 0 || raw == nullptr) return std::unexpected(OtherError(Error("redis: out of memory")));
  // hiredis allocated the buffer, so redisFreeCommand has to release it, on the error returns too.
  const std::unique_ptr<char, void (*)(char*)> cmd(raw, redisFreeCommand);
  // send may take only part of the buffer, so off advances by what went out: if 20 of 50 bytes are
  // accepted, the next call starts at 20 with 30 left. An interrupted call is repeated from the
  // same place.
  size_t off = 0;
  while (off < static_cast<size_t>(len)) {
    const ssize_t n = ::send(c->fd, cmd.get() + off, static_cast<size_t>(len) - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      // Less than a whole millisecond left rounds down to 0 and counts as timed out. With 30 ms
      // left the slice shrinks from 100 to 30, so the wait does not run past the deadline.
      if (left <= 0) return std::unexpected(OtherError(Error("i/o timeout")));
      slice = static_cast<int>(std::min<long long>(left, slice));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, slice);
    // Checked again after the poll, so cancellation wins even when data arrived in the same slice.
    if (IsCanceled(cancel)) return std::unexpected(CanceledError());
    // Also true for a hang-up or socket error, which the caller's next read then reports.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(OtherError(Error(ErrnoText(errno))));
  }
}

// One whole reply on a connection that only this thread uses.
std::expected<ReplyPtr, RedisError> ReadReply(redisContext* c, const CancelContext* cancel, Deadline deadline) {
  for (;;) {
    void* r = nullptr;
    // Bytes already buffered are tried before waiting: one read can bring in several replies, and
    // polling for one that is already here could time out.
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
  // The deadline starts once the command is sent and covers the whole reply, not each read.
  auto reply = ReadReply(c, cancel, After(timeout));
  if (!reply) return reply;
  if ((*reply)->type == REDIS_REPLY_ERROR) {
    return std::unexpected(OtherError(Error(std::string((*reply)->str, (*reply)->len))));
  }
  return reply;
}

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

// A new connection, authenticated and on its database.
std::expected<ContextPtr, RedisError> Dial(const RedisConnectionOptions& o, const CancelContext* cancel) {
  if (IsCanceled(cancel)) return std::unexpected(CanceledError());
  ContextPtr c(redisConnectUnixWithTimeout(o.socketPath.c_str(), ToTimeval(o.dialTimeout)));
  // Null means the allocation failed; a failed connect still returns a context that carries the
  // error text and is freed by c.
  if (!c) return std::unexpected(OtherError(Error("redis: out of memory")));
  if (c->err != 0) return std::unexpected(OtherError(Errorf("dial unix {}: {}", o.socketPath, c->errstr)));
  // Bounds the blocking sends; reads always wait in poll first.
  (void)redisSetTimeout(c.get(), ToTimeval(o.commandTimeout));
  // AUTH comes before SELECT because a server that requires a password refuses other commands
  // until then. Database 0 needs no SELECT, as a new connection starts there.
  if (!o.password.empty()) {
    if (auto r = Do(c.get(), {"AUTH", o.password}, cancel, o.commandTimeout); !r) return std::unexpected(r.error());
  }
  if (o.database != 0) {
    if (auto r = Do(c.get(), {"SELECT", std::to_string(o.database)}, cancel, o.commandTimeout); !r) {
      return std::unexpected(r.error());
    }
  }
  return c;
}

// An integer reply of 3 gives "3"; replies with neither text nor an integer, such as nil, give an
// empty string.
std::string ReplyText(const redisReply* r) {
  if (r->str != nullptr) return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  return "";
}

}  // namespace

// ---- RedisPubSub ----

RedisPubSub::RedisPubSub(redisContext* ctx) : ctx_(ctx) {}

// This object owns the context, and freeing it closes the socket, so no thread may still be inside
// Receive.
RedisPubSub::~RedisPubSub() { redisFree(ctx_); }

std::expected<RedisPubSub::Message, RedisError> RedisPubSub::Receive(const CancelContext* cancel) {
  for (;;) {
    if (IsCanceled(cancel)) return std::unexpected(CanceledError());
    int fd = -1;
    {
      MutexLock lock(mu_);
      if (closed_) return std::unexpected(OtherError(Error("redis: client is closed")));
      for (;;) {
        void* r = nullptr;
        if (redisGetReplyFromReader(ctx_, &r) != REDIS_OK) return std::unexpected(ContextError(ctx_));
        // No complete reply is buffered, so go and wait for more bytes.
        if (r == nullptr) break;
        const ReplyPtr reply(static_cast<redisReply*>(r));
        // ["message", channel, payload]; subscribe confirmations and the like are skipped.
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 && reply->element[0]->type == REDIS_REPLY_STRING &&
            ReplyText(reply->element[0]) == "message") {
          return Message{ReplyText(reply->element[1]), ReplyText(reply->element[2])};
        }
      }
      fd = ctx_->fd;
    }
    // Polled without the lock so that Unsubscribe and Close get through; the
    // descriptor stays open until this object is destroyed.
    if (auto w = WaitReadable(fd, cancel, std::nullopt); !w) return std::unexpected(w.error());
    MutexLock lock(mu_);
    // Close may have run during the wait; its shutdown makes the descriptor readable and so ends
    // the poll. Going round again reports the closed client instead of an end of file.
    if (closed_) continue;
    if (redisBufferRead(ctx_) != REDIS_OK) return std::unexpected(ContextError(ctx_));
  }
}

Status RedisPubSub::Unsubscribe(const std::string& channel) {
  MutexLock lock(mu_);
  if (closed_) return Fail("redis: client is closed");
  // Only sends. The confirmation arrives on the same connection and is skipped by Receive, as its
  // first element is not "message".
  if (auto s = SendCommand(ctx_, {"UNSUBSCRIBE", channel}); !s) return Fail(s.error().error);
  return Ok();
}

Status RedisPubSub::Close() {
  MutexLock lock(mu_);
  if (closed_) return Fail("redis: client is closed");
  // Set under the same lock as the shutdown, so a Receive woken by it sees the flag. The context
  // is not freed here, because Receive may still be polling its descriptor.
  closed_ = true;
  ::shutdown(ctx_->fd, SHUT_RDWR);
  return Ok();
}

// ---- RedisClient ----

RedisClient::RedisClient(RedisConnectionOptions options) : options_(std::move(options)) {}

// A client built from an error does not dial: Ping, Publish and Subscribe each return that error.
RedisClient::RedisClient(Error unusable) : unusable_(std::move(unusable)) {}

RedisClient::~RedisClient() {
  if (conn_ != nullptr) redisFree(conn_);
}

// Needs mu_ held. conn_ is either null or a connection that Dial finished, so after Ok the caller
// can use it directly.
Status RedisClient::EnsureConnectedLocked(const CancelContext* cancel) {
  if (unusable_) return Fail(*unusable_);
  if (conn_ != nullptr) return Ok();
  auto c = Dial(options_, cancel);
  if (!c) return Fail(c.error().error);
  conn_ = c->release();
  return Ok();
}

Result<std::string> RedisClient::Ping(const CancelContext* cancel) {
  MutexLock lock(mu_);
  if (auto s = EnsureConnectedLocked(cancel); !s) return std::unexpected(s.error());
  auto r = Do(conn_, {"PING"}, cancel, options_.commandTimeout);
  if (!r) {
    // The connection may be out of step with the server; a new one is opened next time.
    redisFree(conn_);
    conn_ = nullptr;
    return Fail(r.error().error);
  }
  return ReplyText(r->get());
}

Status RedisClient::Publish(const std::string& channel, const std::string& message) {
  MutexLock lock(mu_);
  // No cancel context is passed, so only the configured timeouts bound a publish.
  if (auto s = EnsureConnectedLocked(nullptr); !s) return s;
  auto r = Do(conn_, {"PUBLISH", channel, message}, nullptr, options_.commandTimeout);
  if (!r) {
    // After a timeout the late reply could still arrive and be taken for the answer to the next
    // command, so the connection is dropped. The message is not sent again.
    redisFree(conn_);
    conn_ = nullptr;
    return Fail(r.error().error);
  }
  return Ok();
}

std::expected<std::shared_ptr<RedisPubSub>, RedisError> RedisClient::Subscribe(const std::string& channel,
                                                                               const CancelContext* cancel) {
  if (unusable_) return std::unexpected(OtherError(*unusable_));
  auto c = Dial(options_, cancel);
  if (!c) return std::unexpected(c.error());
  // Waits for the server's confirmation, so the subscription is in force before the object is
  // handed out. On failure the connection is freed with c.
  if (auto r = Do(c->get(), {"SUBSCRIBE", channel}, cancel, options_.commandTimeout); !r) {
    return std::unexpected(r.error());
  }
  return std::make_shared<RedisPubSub>(c->release());
}

}  // namespace vx
