/*
 * Starts and stops supervision of a queue and a dispatcher through one container, with service
 * processes run from a temporary directory. The fixture prepares options, a package runner with
 * preset installed versions and hand-driven tickers; a test then calls the register function,
 * inspects container, log, tickers and process list, and may call the stop function. Heartbeats
 * move only when a test ticks them, so health checks happen at known moments. Services outlive a
 * stop, so cleaning up the processes is left to the fixture's members.
 */
#include "internal/wiring/standalone.h"

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/common/files.h"
#include "pkg/supervision/service_fixture.h"

namespace vx {
namespace {

using testing::DispatcherSetup;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::PackageToolsRunner;
using testing::RedisSetup;

class StandaloneTest : public ::testing::Test {
 protected:
  StandaloneTest() : redis(tmp.path()), disp(tmp.path()) {
    reaper.patterns = {redis.ProcessName(), disp.ProcessName()};
    (void)container.RegisterDependency("PackageManager", std::string("apt"));
    runner.SetInstalled(redis.ProcessName(), "1.0.3");
    runner.SetInstalled(disp.ProcessName(), "1.0.6");
    redis.WriteConf("changeme");

    options.mq = redis.Options();
    // Both services draw from one ticker source, so ticker numbers follow the order of creation
    // and Count() covers the two heartbeats together.
    options.mq.hostView.tickers = tickers.Factory();
    options.dispatcher = disp.Options();
    options.dispatcher.hostView.tickers = tickers.Factory();
    options.redis.socketPath = redis.Socket().string();
    options.redis.passwordFile = redis.PasswordFile().string();
    options.redis.retryPause = std::chrono::milliseconds(100);
    // Commands arriving over the channel are accepted and dropped, since these tests look at
    // wiring alone.
    options.execute = [](const CommandData&) { return Ok(); };
  }

  ~StandaloneTest() override {
    // Supervision and the channel end before the processes are killed.
    StopDependenciesIfRunningVantrixo(container);
    // The stop looks up what it must end in the container, so emptying comes second. After a test
    // that has already stopped, this is a second stop and must be harmless.
    container.Clear();
  }

  // Order matters here. The constructor builds redis and disp from tmp.path(), so tmp comes first.
  // Destruction runs backwards: the container goes before the runner and tickers its managers were
  // given, the reaper goes after both service setups, and the directory goes last.
  testing::TempDir tmp;
  testing::ProcessReaper reaper;
  RedisSetup redis;
  DispatcherSetup disp;
  PackageToolsRunner runner;
  ManualTickers tickers;
  Container container;
  StandaloneOptions options;
  LogCapture log;
};

TEST_F(StandaloneTest, StartsBothServicesAndOnlySupervisionEndsAtStop) {
  RegisteringDependenciesIfNotRunningVantrixo(container, runner, options);

  EXPECT_TRUE(log.Contains("Vantrixo Main is not running, registering dependencies"));
  auto mq = container.ResolveDependency<MqManager>("mqManager");
  auto dispatcher = container.ResolveDependency<DispatcherManager>("dispatcherManager");
  ASSERT_TRUE(mq);
  ASSERT_TRUE(dispatcher);
  ASSERT_TRUE(container.ResolveDependency<RedisManager>("redisManagerSystem"));
  EXPECT_EQ(testing::Pgrep(redis.ProcessName()).size(), 1u);
  EXPECT_EQ(testing::Pgrep(disp.ProcessName()).size(), 1u);
  // One heartbeat per service, each waiting for its first tick.
  ASSERT_NE(tickers.Get(1), nullptr);
  EXPECT_EQ(tickers.Count(), 2u);
  // A heartbeat that is blocked on its ticker is ready to receive, so the later ticks cannot
  // arrive before the loop is up.
  ASSERT_TRUE(tickers.Get(0)->WaitUntilBlocked());
  ASSERT_TRUE(tickers.Get(1)->WaitUntilBlocked());

  // The "System" channel subscribes with the password the queue was given.
  auto pw = DecodeObscured(testing::ReadFile(redis.PasswordFile()));
  // The password file holds an obscured form; the command line client needs the decoded text.
  ASSERT_TRUE(pw);
  EXPECT_TRUE(
      testing::WaitUntil([&] { return redis.Cli(*pw, {"PUBSUB", "CHANNELS"}).find("System") != std::string::npos; }));

  // Supervision runs: a health check of each service finds it healthy.
  ASSERT_TRUE(tickers.Get(0)->TickAndWait());
  ASSERT_TRUE(tickers.Get(1)->TickAndWait());
  // This absence means something only because both ticks above were waited for, so both checks
  // have finished.
  EXPECT_FALSE(log.Contains("is not running."));

  const auto t0 = std::chrono::steady_clock::now();
  StopDependenciesIfRunningVantrixo(container);
  // No tick is given during the stop, so heartbeats blocked on their tickers have to end without
  // one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(log.Contains("Stopping System Redis subscription"));
  EXPECT_TRUE(log.Contains("Stopping Dispatcher service"));
  EXPECT_TRUE(log.Contains("Stopping MQ service"));
  EXPECT_EQ(log.Count("HeartBeat stopping..."), 2);
  EXPECT_TRUE(tickers.Get(0)->stopped());
  EXPECT_TRUE(tickers.Get(1)->stopped());

  // The same counts as after the start: the processes survive, and the queue still accepts the old
  // password.
  EXPECT_EQ(testing::Pgrep(redis.ProcessName()).size(), 1u);
  EXPECT_EQ(testing::Pgrep(disp.ProcessName()).size(), 1u);
  EXPECT_THAT(redis.Cli(*pw, {"PING"}), HasSubstr("PONG"));
}

TEST_F(StandaloneTest, QueueThatCannotStartLeavesTheDispatcherSupervised) {
  // This program exits at once with a failure status, so the queue cannot come up while the
  // dispatcher's options stay good.
  options.mq.service.BinaryPath = "/bin/false";
  RegisteringDependenciesIfNotRunningVantrixo(container, runner, options);

  EXPECT_TRUE(log.Contains("Error: starting MQ manager"));
  EXPECT_FALSE(log.Contains("Error: starting dispatcher manager"));
  // The manager stays registered under its name even though its start failed.
  EXPECT_TRUE(container.ResolveDependency<MqManager>("mqManager"));
  EXPECT_EQ(testing::Pgrep(disp.ProcessName()).size(), 1u);
  // One heartbeat: the dispatcher's.
  ASSERT_NE(tickers.Get(0), nullptr);
  EXPECT_EQ(tickers.Count(), 1u);
}

TEST_F(StandaloneTest, NamesAlreadyRegisteredAreLeftAlone) {
  auto mq = NewMqManager(options.mq, runner, container);
  auto dispatcher = NewDispatcherManager(options.dispatcher, runner, container);
  ASSERT_TRUE(container.RegisterDependency("mqManager", mq));
  ASSERT_TRUE(container.RegisterDependency("dispatcherManager", dispatcher));
  // A plain string is enough to occupy the name; the type of the entry does not matter.
  ASSERT_TRUE(container.RegisterDependency("redisManagerSystem", std::string("taken")));
  bool built = false;
  // The null result is never used if the taken name is respected; the flag shows whether the
  // factory was called at all.
  options.newSystemRedisManager = [&] {
    built = true;
    return std::shared_ptr<RedisManager>();
  };

  RegisteringDependenciesIfNotRunningVantrixo(container, runner, options);

  EXPECT_FALSE(built);
  // Comparing with the very manager registered above would expose a replacement of the same type.
  EXPECT_EQ(*container.ResolveDependency<MqManager>("mqManager"), mq);
  EXPECT_EQ(*container.ResolveDependency<DispatcherManager>("dispatcherManager"), dispatcher);
  EXPECT_TRUE(runner.Calls().empty());
  EXPECT_EQ(tickers.Count(), 0u);
}

TEST_F(StandaloneTest, StopWithNothingRegisteredReportsEachService) {
  // Three errors are expected, so a failed step must not keep the following ones from being tried.
  StopDependenciesIfRunningVantrixo(container);
  EXPECT_TRUE(log.Contains("Error: stopping System Redis subscription"));
  EXPECT_TRUE(log.Contains("Error: stopping Dispatcher service"));
  EXPECT_TRUE(log.Contains("Error: stopping MQ service"));
}

}  // namespace
}  // namespace vx
