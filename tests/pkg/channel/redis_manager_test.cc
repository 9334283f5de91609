/*
 * Exercises the manager that listens on a Redis channel and hands decoded commands to an executor.
 * A recorder plays the executor, so the tests can wait for commands and compare their names and
 * arguments. The first test feeds messages in directly, without a server; the others start a real
 * redis-server, let the manager's background loop subscribe, publish to it and watch the log. They
 * cover order of delivery, retries after failures, and a stop that does not wait for the retry
 * pause.
 */
#include "pkg/channel/redis_manager.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/channel/message_parse.h"
#include "pkg/channel/redis_server.h"
#include "pkg/common/files.h"
#include "pkg/util/exec.h"
#include "pkg/util/logging.h"
#include "support/test_util.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RedisServer;
using testing::WaitUntil;

// Returned by the fixed clock and passed to parseMessage, so receipt times do not depend on the
// real time.
constexpr int64_t kReceivedAt = 1714560000;

// ---------------------------------------------------------------------------
// Executor recording

class Recorder {
 public:
  // The returned function holds a pointer to this recorder, so the recorder must outlive the
  // manager that uses it. A command is stored before the failure text is looked at, so failed
  // commands are counted too.
  CommandExecutor Executor() {
    return [this](const CommandData& d) -> Status {
      std::lock_guard lock(mu_);
      seen_.push_back(d);
      cv_.notify_all();
      if (!fail_with_.empty()) return Fail("{}", fail_with_);
      return Ok();
    };
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(text);
  }
  // The first `n` commands, waiting up to `timeout` for them.
  std::vector<CommandData> WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    // A timeout is not reported: the list comes back as it is, shorter than n, so callers check
    // its size. Commands beyond n are included as well.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
    return seen_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CommandData> seen_;  // guarded by mu_
  std::string fail_with_;          // guarded by mu_
};

std::vector<std::string> Names(const std::vector<CommandData>& v) {
  std::vector<std::string> out;
  for (const auto& d : v) out.push_back(d.DisplayName());
  return out;
}

TEST(HandleCommandMessageTest, DispatcherFormAndExecutionErrors) {
  testing::LogCapture logs;
  Recorder rec;
  // Neither path exists and no subscription is started; the messages go straight to
  // HandleCommandMessage.
  RedisManager m(rec.Executor(), "ProcessAnalysis", {},
                 {.socketPath = "/nonexistent/mq.sock", .passwordFile = "/nonexistent/mqpass"});
  // The empty module name switches re-targeting off, so a change of module comes from the
  // dispatcher form.
  const auto handle = [&](const std::string& payload) {
    auto parsed = parseMessage(payload, "", kReceivedAt);
    ASSERT_TRUE(parsed) << parsed.error().message();
    m.HandleCommandMessage(*parsed);
  };
  // ModuleCommandDispatcher first gets its ending from parseMessage and is then recognised as the
  // dispatcher.
  handle(R"({"id":"1","moduleName":"System","className":"ModuleCommandDispatcher",)"
         R"("args":["ProcessAnalysis","GetModuleConfig",[]]})");
  handle(R"({"id":"2","moduleName":"System","className":"ModuleCommandDispatcherCommand",)"
         R"("args":["ProcessAnalysis","StatusCommand",["a",2]]})");
  auto seen = rec.WaitFor(2);
  EXPECT_THAT(Names(seen), ElementsAre("ProcessAnalysis.GetModuleConfigCommand", "ProcessAnalysis.StatusCommand"));
  EXPECT_THAT(seen[0].Args, IsEmpty());
  ASSERT_EQ(seen[1].Args.size(), 2u);
  EXPECT_EQ(*seen[1].Args[1].As<double>(), 2.0);

  // Not dispatchable: dropped with a warning.
  for (const std::string args : {R"([])", R"(["ProcessAnalysis","Status"])", R"(["ProcessAnalysis",1,[]])",
                                 R"(["ProcessAnalysis","Status","x"])"}) {
    handle(R"({"id":"3","moduleName":"System","className":"ModuleCommandDispatcherCommand","args":)" + args + "}");
  }
  EXPECT_EQ(rec.Count(), 2u);
  EXPECT_EQ(logs.Count("Error while executing command [System.ModuleCommandDispatcherCommand with id 3]"), 4);

  rec.FailWith("invalid module: Nope");
  handle(R"({"id":"42","moduleName":"Nope","className":"Status"})");
  handle(R"({"id":"43","moduleName":"System","className":"ModuleCommandDispatcherCommand","args":["Nope","Go",[]]})");
  bool warned = false;
  // Contains would find the text but not its severity, so the entries are walked to check that the
  // message is a warning.
  for (const auto& e : logs.entries()) {
    if (e.message == "Error while executing command [Nope.StatusCommand with id 42]: invalid module: Nope") {
      warned = e.severity == google::GLOG_WARNING;
    }
  }
  EXPECT_TRUE(warned);
  // The log names the unwrapped command, Nope.GoCommand, with the id 43 of the outer message.
  EXPECT_TRUE(logs.Contains("Error while executing command [Nope.GoCommand with id 43]: invalid module: Nope"));
}

// ---------------------------------------------------------------------------
// Against a real redis-server

class RedisManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { WritePassword(kPassword); }

  // The file holds the password in encoded form with a newline at the end, which the manager has
  // to accept.
  void WritePassword(const std::string& pw) { testing::WriteFile(dir_ / "mqpass", ProcessToken(pw) + "\n"); }
  // A short pause keeps the retry tests quick; a long one lets a test tell a prompt stop from a
  // stop that sat out the pause.
  RedisManagerOptions Options(std::chrono::milliseconds pause = 200ms) {
    return {.socketPath = (dir_ / "mq.sock").string(),
            .passwordFile = (dir_ / "mqpass").string(),
            .retryPause = pause,
            .clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kReceivedAt)); }};
  }
  std::unique_ptr<RedisManager> Manager(const std::string& queue, std::chrono::milliseconds pause = 200ms) {
    return std::make_unique<RedisManager>(rec_.Executor(), queue, std::vector<std::string>{}, Options(pause));
  }
  // Time StopSubscription takes.
  static std::chrono::milliseconds TimedStop(RedisManager& m) {
    const auto start = std::chrono::steady_clock::now();
    m.StopSubscription();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  static constexpr const char* kPassword = "s3cr3t-Pass";
  // Managers and servers are locals of the tests, so these members outlive them. The loop can log
  // and execute commands right up to its end.
  testing::LogCapture logs_;
  testing::TempDir dir_;
  Recorder rec_;
};

TEST_F(RedisManagerTest, ReceivesCommandsInOrderAndStopsPromptly) {
  RedisServer server(dir_.path(), kPassword);
  auto m = Manager("ProcessAnalysis", 5s);
  ASSERT_TRUE(m->HealthCheck());
  EXPECT_TRUE(logs_.Contains("Redis ProcessAnalysis ping: PONG"));
  // Returns before the subscription is sure to exist, and Redis drops a message that has no
  // subscriber, so publishing has to wait for the server's count.
  m->RedisClientSubScribe();
  ASSERT_TRUE(WaitUntil([&] { return server.Subscribers("ProcessAnalysis") == 1; }));

  // Through the command-line client as an operator would.
  auto out =
      DefaultRunner().Run({"redis-cli", "-s", server.Socket(), "-a", kPassword, "--no-auth-warning", "publish",
                           "ProcessAnalysis", R"({"id":"1","moduleName":"ProcessAnalysis","className":"Status"})"});
  ASSERT_TRUE(out.ok()) << out.err;
  // Publish returns the number of receivers. An envelope is used unchanged, so the class name
  // status gets no ending and the argument list stays.
  EXPECT_EQ(server.Publish("ProcessAnalysis", R"({"commandData":{"id":"2","moduleName":"ProcessAnalysis",)"
                                              R"("className":"status","args":[["ProcessAnalysis"]]},"sentAt":5})"),
            1);
  ASSERT_EQ(rec_.WaitFor(2).size(), 2u);
  rec_.FailWith("invalid module: X");
  EXPECT_EQ(server.Publish("ProcessAnalysis", R"({"id":"3","moduleName":"X","className":"Go"})"), 1);
  // An execution error does not end the subscription.
  EXPECT_EQ(server.Publish("ProcessAnalysis", R"({"id":"4","moduleName":"X","className":"Again"})"), 1);
  auto seen = rec_.WaitFor(4);
  EXPECT_THAT(Names(seen),
              ElementsAre("ProcessAnalysis.StatusCommand", "ProcessAnalysis.status", "X.GoCommand", "X.AgainCommand"));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].Args.size(), 1u);
  EXPECT_TRUE(logs_.Contains("Error while executing command [X.GoCommand with id 3]: invalid module: X"));
  // Back in receive before the stop.
  ASSERT_TRUE(WaitUntil([&] { return logs_.Contains("with id 4]"); }));

  // Blocked in receive; the pause is 5 s, the stop must not wait for it.
  EXPECT_LT(TimedStop(*m), 1000ms * testing::kSanitizerTimeScale);
  EXPECT_TRUE(logs_.Contains("✅ ProcessAnalysis unsubscribed from Redis channel"));
  EXPECT_TRUE(logs_.Contains("✅ ProcessAnalysis Redis PubSub closed"));
  EXPECT_EQ(logs_.Count("RedisClientSubScribe ProcessAnalysis stopped."), 1);
  EXPECT_TRUE(WaitUntil([&] { return server.Subscribers("ProcessAnalysis") == 0; }));
  // A second stop is harmless and quiet.
  m->StopSubscription();
  m->Unsubscribe();
  EXPECT_EQ(logs_.Count("Redis PubSub closed"), 1);
  EXPECT_EQ(logs_.Count("while closing PubSub"), 0);
}

TEST_F(RedisManagerTest, SystemChannelRetargetsAndDispatches) {
  RedisServer server(dir_.path(), kPassword);
  auto m = Manager("System");
  m->SetFindModuleName("ProcessAnalysis");
  m->RedisClientSubScribe();
  // The loop may not be subscribed yet, so the first message goes through PublishDelivered. Once
  // it has arrived, plain Publish can demand exactly one receiver.
  ASSERT_TRUE(server.PublishDelivered(
      "System", R"({"id":"1","moduleName":"System","className":"Status","args":[["ProcessAnalysis"],"x"]})"));
  ASSERT_EQ(
      server.Publish("System", R"({"id":"2","moduleName":"System","className":"Status","args":["ProcessAnalysis"]})"),
      1);
  ASSERT_EQ(server.Publish("System", R"({"id":"3","moduleName":"System","className":"ModuleCommandDispatcherCommand",)"
                                     R"("args":["ProcessAnalysis","GetModuleConfig",[]]})"),
            1);
  auto seen = rec_.WaitFor(3);
  // The first message names ProcessAnalysis in a list and is re-targeted with its arguments
  // dropped; the second has it as plain text and stays with System; the third is unwrapped from
  // the dispatcher form.
  EXPECT_THAT(Names(seen), ElementsAre("ProcessAnalysis.StatusCommand", "System.StatusCommand",
                                       "ProcessAnalysis.GetModuleConfigCommand"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0].Args, IsEmpty());
  EXPECT_EQ(seen[1].Args.size(), 1u);
  m->StopSubscription();
}

TEST_F(RedisManagerTest, PayloadThatIsNoCommandEndsTheAttemptOnly) {
  RedisServer server(dir_.path(), kPassword);
  auto m = Manager("ProcessAnalysis", 300ms);
  m->RedisClientSubScribe();
  ASSERT_TRUE(server.PublishDelivered("ProcessAnalysis", "not json"));
  ASSERT_TRUE(WaitUntil([&] { return logs_.Contains("Error ProcessAnalysis parsing message: "); }));
  // Taken once the log line is noticed, a little after the pause began, so the check below asks
  // for 250 ms and not the full 300.
  const auto failedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(logs_.Contains("Error ProcessAnalysis while parsing message: "));

  // The loop subscribes again after the pause.
  ASSERT_TRUE(
      server.PublishDelivered("ProcessAnalysis", R"({"id":"1","moduleName":"ProcessAnalysis","className":"Status"})"));
  EXPECT_GE(std::chrono::steady_clock::now() - failedAt, 250ms);
  EXPECT_THAT(Names(rec_.WaitFor(1)), ElementsAre("ProcessAnalysis.StatusCommand"));
  // No health check is called in this test, so the ping comes from the loop.
  EXPECT_TRUE(logs_.Contains("Redis ProcessAnalysis ping: PONG"));  // after the client was renewed
  m->StopSubscription();
}

TEST_F(RedisManagerTest, MissingPasswordFileMeansNoPassword) {
  std::filesystem::remove(dir_ / "mqpass");
  {
    // Both servers use the same directory and socket path, so the block ends the first one before
    // the second starts.
    RedisServer protectedServer(dir_.path(), kPassword);
    auto m = Manager("ProcessAnalysis");
    // Logged by the constructor, since nothing has been called on the manager yet.
    EXPECT_TRUE(logs_.Contains("Error ProcessAnalysis reading redis password file: file does not exist"));
    EXPECT_FALSE(m->HealthCheck());
    EXPECT_FALSE(logs_.Contains("Redis ProcessAnalysis ping"));
    m->RedisClientSubScribe();
    EXPECT_TRUE(WaitUntil([&] { return logs_.Contains("Error ProcessAnalysis receiving message: NOAUTH"); }));
    m->StopSubscription();
  }
  RedisServer open(dir_.path(), "");
  auto m = Manager("ProcessAnalysis");
  m->RedisClientSubScribe();
  ASSERT_TRUE(open.PublishDelivered("ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"Status"})"));
  EXPECT_THAT(Names(rec_.WaitFor(1)), ElementsAre("ProcessAnalysis.StatusCommand"));
  m->StopSubscription();
}

TEST_F(RedisManagerTest, UndecodablePasswordFileIsRetriedUntilItIsFixed) {
  RedisServer server(dir_.path(), kPassword);
  testing::WriteFile(dir_ / "mqpass", "not*base64");
  // Looks up how often a throttled log line was held back; a key that is absent counts as 0.
  const auto heldBack = [](const char* line) {
    const auto held = logging::RepeatsHeldBack();
    const auto it = held.find(line);
    return it == held.end() ? uint64_t{0} : it->second;
  };
  // A baseline is taken because the counter may already hold repeats from earlier tests; the wait
  // below asks for two more.
  const uint64_t before = heldBack("redis_password_file");
  auto m = Manager("ProcessAnalysis");
  m->RedisClientSubScribe();
  // Retried at every pause; said once a minute, the repeats counted.
  ASSERT_TRUE(WaitUntil([&] { return heldBack("redis_password_file") >= before + 2; }));
  EXPECT_EQ(logs_.Count("Error ProcessAnalysis decoding redis password file: "), 1);
  EXPECT_EQ(logs_.Count("Error ProcessAnalysis receiving message: invalid redis password file: illegal base64"), 1);
  // Mending the file is enough: the loop reads it again on a later attempt, so the manager need
  // not be rebuilt.
  WritePassword(kPassword);
  ASSERT_TRUE(server.PublishDelivered("ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"Status"})"));
  EXPECT_EQ(rec_.WaitFor(1).size(), 1u);
  m->StopSubscription();
}

TEST_F(RedisManagerTest, StopIsPromptWhileTheServerIsDownOrHangs) {
  auto server = std::make_unique<RedisServer>(dir_.path(), kPassword);
  {
    auto m = Manager("ProcessAnalysis", 5s);
    server->Kill(SIGKILL);
    m->RedisClientSubScribe();
    // Once the dial error is logged the loop goes into its pause, which is where the stop has to
    // reach it.
    ASSERT_TRUE(WaitUntil([&] { return logs_.Contains("Error ProcessAnalysis receiving message: dial unix"); }));
    EXPECT_LT(TimedStop(*m), 1000ms);  // inside the 5 s pause
    EXPECT_EQ(logs_.Count("RedisClientSubScribe ProcessAnalysis stopped."), 1);
  }
  server->Start();
  server->Kill(SIGSTOP);  // accepts connections, answers nothing
  auto m = Manager("ProcessAnalysis", 5s);
  m->RedisClientSubScribe();
  std::this_thread::sleep_for(200ms);  // let the loop get stuck in its handshake
  // Here the loop is waiting for a reply and not in the pause, so the stop has to break off a
  // blocked connection.
  EXPECT_LT(TimedStop(*m), 1000ms);
  EXPECT_EQ(logs_.Count("RedisClientSubScribe ProcessAnalysis stopped."), 2);
  server->Kill(SIGKILL);
}

TEST_F(RedisManagerTest, ReconnectsToARestartedServer) {
  RedisServer server(dir_.path(), kPassword);
  auto m = Manager("ProcessAnalysis");
  m->RedisClientSubScribe();
  ASSERT_TRUE(WaitUntil([&] { return server.Subscribers("ProcessAnalysis") == 1; }));
  server.Kill(SIGKILL);
  // A lost connection has its own log line, unlike the dial error of a server that was down before
  // the loop started.
  ASSERT_TRUE(
      WaitUntil([&] { return logs_.Contains("ProcessAnalysis Connection closed, attempting to reconnect: "); }));
  server.Start();
  ASSERT_TRUE(server.PublishDelivered("ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"Status"})"));
  EXPECT_EQ(rec_.WaitFor(1).size(), 1u);
  m->StopSubscription();
}

TEST_F(RedisManagerTest, UnsubscribeEndsTheAttemptAndRestartReplacesTheLoop) {
  RedisServer server(dir_.path(), kPassword);
  auto m = Manager("ProcessAnalysis", 1s);
  m->RedisClientSubScribe();
  // A delivered command shows the subscription is in place on both sides.
  ASSERT_TRUE(server.PublishDelivered("ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"Status"})"));
  ASSERT_EQ(rec_.WaitFor(1).size(), 1u);
  // Unsubscribe closes the current subscription but leaves the loop running: it logs the closed
  // client, waits 1 s and subscribes again.
  m->Unsubscribe();
  m->Unsubscribe();  // nothing left to close
  EXPECT_EQ(logs_.Count("✅ ProcessAnalysis unsubscribed from Redis channel"), 1);
  EXPECT_EQ(logs_.Count("✅ ProcessAnalysis Redis PubSub closed"), 1);
  EXPECT_TRUE(
      WaitUntil([&] { return logs_.Contains("Error ProcessAnalysis receiving message: redis: client is closed"); }));
  EXPECT_TRUE(WaitUntil([&] { return server.Subscribers("ProcessAnalysis") == 1; }));  // after the pause

  m->RedisClientSubScribe();  // the running loop is ended first
  // One stop so far: the first loop, ended by the second RedisClientSubScribe. Two loops side by
  // side would show as two subscribers and deliver the command twice.
  EXPECT_EQ(logs_.Count("RedisClientSubScribe ProcessAnalysis stopped."), 1);
  ASSERT_TRUE(server.PublishDelivered("ProcessAnalysis", R"({"moduleName":"ProcessAnalysis","className":"Status"})"));
  EXPECT_EQ(server.Subscribers("ProcessAnalysis"), 1);
  EXPECT_EQ(rec_.WaitFor(2).size(), 2u);
  m.reset();  // the destructor ends the loop too
  EXPECT_EQ(logs_.Count("RedisClientSubScribe ProcessAnalysis stopped."), 2);
  EXPECT_EQ(rec_.Count(), 2u);
}

TEST_F(RedisManagerTest, PublishMessageGoesToThePublishChannel) {
  RedisServer server(dir_.path(), kPassword);
  auto receiver = Manager("ProcessAnalysis");
  receiver->RedisClientSubScribe();
  ASSERT_TRUE(WaitUntil([&] { return server.Subscribers("ProcessAnalysis") == 1; }));

  // The sender is not subscribed; it shares the recorder, but the command arrives through the
  // receiver.
  RedisManager sender(rec_.Executor(), "Outgoing", {"ProcessAnalysis"}, Options());
  EXPECT_EQ(sender.PublishQueueName(), "ProcessAnalysis");
  // An empty publish name falls back to the manager's own queue, here Q.
  EXPECT_EQ(RedisManager(rec_.Executor(), "Q", {""}, Options()).PublishQueueName(), "Q");
  ASSERT_TRUE(
      sender.PublishMessage({{"moduleName", "ProcessAnalysis"}, {"className", "Status"}, {"args", ValueList{1}}}));
  auto seen = rec_.WaitFor(1);
  EXPECT_THAT(Names(seen), ElementsAre("ProcessAnalysis.StatusCommand"));

  // These bytes are not valid UTF-8, so they cannot be written as JSON and the call fails while
  // marshalling.
  auto bad = sender.PublishMessage({{"x", std::string("\xff\xfe")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(logs_.Contains("Error:  Outgoing Error while marshalling data: "));
  receiver->StopSubscription();
}

}  // namespace
}  // namespace vx
