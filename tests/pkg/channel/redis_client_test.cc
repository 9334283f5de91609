/*
 * Drives the Redis client against a real redis-server on a unix socket in a temporary directory.
 * Commands go over a connection that is reopened after the server returns, while Subscribe hands
 * out an object of its own that is read with Receive. The tests tell apart the ways a wait can
 * end: cancellation, closing on this side, and loss of the server.
 */
#include "pkg/channel/redis_client.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "pkg/channel/redis_server.h"
#include "support/test_util.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;
using testing::WaitUntil;

constexpr const char* kPassword = "s3cr3t-Pass";

class RedisClientTest : public ::testing::Test {
 protected:
  RedisConnectionOptions Options(std::string password = kPassword) {
    return {.socketPath = (dir_ / "mq.sock").string(), .password = std::move(password)};
  }

  testing::TempDir dir_;
};

TEST_F(RedisClientTest, RoundTripsAndRefusals) {
  RedisServer server(dir_.path(), kPassword);
  RedisClient client(Options());
  auto pong = client.Ping();
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(*pong, "PONG");
  // The server demands a password, so a wrong one and none at all are both refused.
  EXPECT_FALSE(RedisClient(Options("wrong")).Ping());
  EXPECT_FALSE(RedisClient(Options("")).Ping());

  // A client whose password could not be read refuses everything with that reason.
  RedisClient unusable(Error("invalid redis password file: bad"));
  EXPECT_EQ(unusable.Ping().error().message(), "invalid redis password file: bad");
  EXPECT_EQ(unusable.Publish("q", "x").error().message(), "invalid redis password file: bad");
  EXPECT_EQ(unusable.Subscribe("q", nullptr).error().error.message(), "invalid redis password file: bad");

  // The command connection is opened again after the server came back.
  server.Kill(SIGKILL);
  // This call meets the dead server and fails; the next one, after Start, has to connect afresh.
  EXPECT_FALSE(client.Ping());
  server.Start();
  EXPECT_TRUE(client.Ping());
}

TEST_F(RedisClientTest, SubscriptionReceivesAndEnds) {
  RedisServer server(dir_.path(), kPassword);
  RedisClient client(Options());
  auto sub = client.Subscribe("q", nullptr);
  ASSERT_TRUE(sub) << sub.error().error.message();
  // Redis does not keep published messages for later subscribers, so Subscribe has to come first.
  ASSERT_TRUE(client.Publish("q", "one"));
  auto m = (*sub)->Receive(nullptr);
  ASSERT_TRUE(m) << m.error().error.message();
  EXPECT_EQ(m->channel, "q");
  EXPECT_EQ(m->payload, "one");

  CancelContext cancel;
  cancel.Cancel();
  // Cancellation ends this one call; the subscription stays open and is read again below.
  auto canceled = (*sub)->Receive(&cancel);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().kind, RedisErrorKind::kCanceled);

  // Close from another thread wakes a waiting Receive; a second Close changes nothing.
  auto waiting = std::async(std::launch::async, [&] { return (*sub)->Receive(nullptr); });
  // A timeout here shows that Receive is still blocked before the close.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // Has to come before Close, after which Unsubscribe fails.
  ASSERT_TRUE((*sub)->Unsubscribe("q"));
  ASSERT_TRUE((*sub)->Close());
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().error.message(), "redis: client is closed");
  EXPECT_EQ((*sub)->Close().error().message(), "redis: client is closed");
  EXPECT_FALSE((*sub)->Unsubscribe("q"));

  // A server that goes away ends the subscription as closed by the server.
  auto again = client.Subscribe("q", nullptr);
  ASSERT_TRUE(again);
  // Makes sure the server has registered the subscriber before it is killed.
  ASSERT_TRUE(WaitUntil([&] { return server.Subscribers("q") == 1; }));
  server.Kill(SIGKILL);
  auto gone = (*again)->Receive(nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, RedisErrorKind::kClosedByServer);
}

}  // namespace
}  // namespace vx
