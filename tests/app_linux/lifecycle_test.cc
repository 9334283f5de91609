/*
 * Starts a Lifecycle on a second thread with identity files in a temporary directory and a service
 * address that fails, then shuts it down from two threads at once. The start must come back with
 * its cancellation error, and a counter tells how often the shutdown steps ran. The container,
 * runner and counter are declared before the Lifecycle that refers to them, so they outlive it.
 */
#include "app_linux/lifecycle.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::app {
namespace {

using namespace std::chrono_literals;

class NoTools final : public CommandRunner {
 public:
  // Runs nothing and reports 127, the shell's status for a command that was not found.
  ExecResult Run(const std::vector<std::string>&, const ExecOptions& = {}) override {
    ExecResult r;
    r.exit_status = 127;
    r.error = Error("not available in tests");
    return r;
  }
};

// A central service that never answers keeps the bootstrap retrying; the
// shutdown must end that wait at once rather than after the pause, and run
// its steps once however often it is asked.
TEST(Lifecycle, ShutdownCancelsTheBootstrapRetryAndRunsItsStepsOnce) {
  vx::testing::TempDir dir;
  std::filesystem::create_directories(dir / "etc");
  vx::testing::WriteFile(dir / "etc/app_id", "app-1\n");
  vx::testing::WriteFile(dir / "etc/agent.key", "provision_key = prov-1\n");
  vx::testing::WriteFile(dir / "etc/license.json", R"({"licenseKey": "LIC", "type": "pro", "associationId": 1})");
  std::filesystem::create_directories(dir / "var");

  Container container;
  NoTools runner;
  std::atomic<int> extra{0};
  Lifecycle::Options o;
  // Far longer than the 10 s limits below, so a start that ends in time can only have been
  // cancelled.
  o.bootstrap_retry = 600s;
  o.bootstrap.http_timeout = 1s;
  o.wiring.container = &container;
  o.wiring.runner = &runner;
  o.command_channel = false;
  o.worker.varDir = (dir / "var").string();
  o.worker.runningCodesDir = (dir / "codes").string();
  o.worker.procRoot = (dir / "proc").string();
  o.extra_shutdown_steps = {[&extra] { ++extra; }};
  Lifecycle lifecycle(o);

  MainConfig config;
  config.ApiUrl = "http://127.0.0.1:1";
  config.EtcDir = (dir / "etc").string();
  config.VarDir = (dir / "var").string();
  vx::testing::LogCapture log;
  auto started = std::async(std::launch::async, [&] { return lifecycle.Start(config, false); });
  for (int i = 0; i < 200 && !log.Contains("Error: while bootstrapping agent: "); ++i) {
    // The streamed get() is evaluated only if the assertion fails, so the future is still valid
    // for the get() further down.
    ASSERT_NE(started.wait_for(50ms), std::future_status::ready) << started.get().error().message();
  }
  ASSERT_TRUE(log.Contains("Error: while bootstrapping agent: "));

  const auto before = std::chrono::steady_clock::now();
  auto second = std::async(std::launch::async, [&] { lifecycle.RunShutdownSteps(); });
  lifecycle.RunShutdownSteps();
  second.get();
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  const Status s = started.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the start was cancelled by the shutdown");
  EXPECT_EQ(extra.load(), 1);
  EXPECT_EQ(lifecycle.agent(), nullptr);
}

}  // namespace
}  // namespace vx::app
