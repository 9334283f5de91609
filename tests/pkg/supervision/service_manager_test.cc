/*
 * Exercises the service supervisor in two ways: with a service that only counts its starts and
 * resets, and with a shell script dispatcher that runs as a real process. Health checks are called
 * directly or driven by hand-operated tickers, so most tests need not sit out the heartbeat
 * interval. A check looks for the process, its probe and stray processes, and then counts a
 * failure, restarts or resets. The later tests cover shutdown from outside and inside the
 * heartbeat, which processes may be signalled, and when a package counts as installed.
 */
#include "pkg/supervision/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/supervision/dispatcher_manager.h"
#include "pkg/supervision/service_fixture.h"

// POSIX leaves this declaration to the program; Decoy passes it on so that its children get the
// test's environment.
extern char** environ;

namespace vx {
namespace {

namespace fs = std::filesystem;
using testing::DispatcherSetup;
using testing::LogCapture;
using testing::PackageToolsRunner;
using testing::ReadFile;

// A service whose start and reset are only counted; its start fails unless told otherwise.
class CountingService final : private ServiceLifecycle {
 public:
  // The manager receives `this` as its lifecycle, so its start and reset steps come back to the
  // overrides below. It also uses `driver_` and `host_`, which are declared before it and thus
  // exist first.
  CountingService(ServiceSpec spec, CommandRunner& runner, Container& container, ServiceHost::Options host = {})
      : driver_(runner, container, {}), host_(std::move(host)), manager(std::move(spec), driver_, host_, this) {}

  // Atomic because a heartbeat thread may raise the counters while the test thread reads them.
  std::atomic<int> starts{0};
  std::atomic<int> resets{0};
  bool startResult = false;
  // Runs inside Start, on whichever thread performs the check, so a test can call the manager from
  // within its own heartbeat.
  std::function<void(ServiceManager&)> onStart;

 private:
  bool Start(CancelContext& /*cancel*/) override {
    ++starts;
    if (onStart) onStart(manager);
    return startResult;
  }
  // Counts the call and then hands over to the manager's generic reset, so the messages and
  // follow-up steps of a normal reset still happen.
  void Reset(CancelContext& cancel) override {
    ++resets;
    manager.GenericReset(cancel);
  }
  ServiceDriver driver_;
  ServiceHost host_;

 public:
  // Last: its heartbeat ends before the counters go.
  ServiceManager manager;
};

// As members go in reverse order, the reaper kills remaining dispatchers before the temporary
// directory holding their script is destroyed.
class ServiceManagerTest : public ::testing::Test {
 protected:
  ServiceManagerTest() : disp(tmp.path()) {
    reaper.patterns.push_back(disp.ProcessName());
    (void)container.RegisterDependency("PackageManager", std::string("apt"));
    runner.SetInstalled(disp.ProcessName(), "1.0.6");
    // The same version as LatestReleasePackage in NothingSpec, so this service counts as installed
    // and no check turns into an install.
    runner.SetInstalled(Nothing(), "1.0.0");
  }

  // A process name that matches no process.
  [[nodiscard]] std::string Nothing() const { return (tmp.path() / "no-such-service").string(); }

  // Describes a service that is installed but never running: the binary is a real executable,
  // while the process name matches nothing. The probe returns true, so a failure can only come
  // from the missing process. MaxFailures is 2 to reach a reset within a few checks.
  ServiceSpec NothingSpec(bool restartOnExit) {
    ServiceSpec s;
    s.BinaryPath = disp.Script().string();
    s.ProcessName = Nothing();
    s.LatestReleasePackage = "1.0.0";
    s.RestartOnExit = restartOnExit;
    s.PidFilePath = (tmp.path() / "nothing.pid").string();
    s.MaxFailures = 2;
    s.LogPath = (tmp.path() / "nothing.log").string();
    s.CheckHealth = [] { return true; };
    return s;
  }

  std::shared_ptr<DispatcherManager> Dispatcher(DispatcherManagerOptions o) {
    return NewDispatcherManager(std::move(o), runner, container);
  }
  std::shared_ptr<DispatcherManager> Dispatcher() { return Dispatcher(disp.Options()); }
  // Lets a test supply its own tickers while all other dispatcher options stay as the setup made
  // them.
  std::shared_ptr<DispatcherManager> Dispatcher(ServiceHost::Options host) {
    auto o = disp.Options();
    o.hostView = std::move(host);
    return Dispatcher(std::move(o));
  }

  testing::TempDir tmp;
  testing::ProcessReaper reaper;
  DispatcherSetup disp;
  PackageToolsRunner runner;
  Container container;
  LogCapture log;
};

// Five checks with a limit of 2. The first two raise the count to 1 and 2; the third finds the
// limit reached, resets the service and ends with a count of 1. The fourth gives 2 again and the
// fifth resets once more.
TEST_F(ServiceManagerTest, RepeatedFailuresRestartEveryTimeAndResetAfterMaxFailures) {
  // Seven lines, so the excerpt of five must begin at l3. The fifth line holds percent signs to
  // show that log text is never treated as a format string.
  testing::WriteFile(tmp / "nothing.log", "l1\nl2\nl3\nl4\nl5 100% %s %d\nl6\nl7\n");
  CountingService svc(NothingSpec(true), runner, container);
  const std::string name = Nothing();

  std::vector<int> counts, resets;
  for (int i = 0; i < 5; ++i) {
    svc.manager.CheckHealth();
    counts.push_back(svc.manager.FailureCount());
    resets.push_back(svc.resets.load());
    if (i == 2) {
      EXPECT_EQ(log.Count("Too many (2) " + name + " failures. Resetting service."), 1);
      EXPECT_EQ(log.Count(name + " is not running."), 3);
    }
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 1, 2, 1}));
  EXPECT_EQ(resets, (std::vector<int>{0, 0, 1, 1, 2}));
  // One start per check, including the two that reset: a reset replaces neither the restart nor
  // adds a second one.
  EXPECT_EQ(svc.starts.load(), 5);
  EXPECT_EQ(log.Count("Trying to restart " + name + "..."), 5);
  EXPECT_EQ(log.Count("🔄 Resetting " + name + "..."), 2);

  // The log excerpt: the last five lines, each as it is.
  EXPECT_TRUE(log.Contains("Last 5 log lines for " + name + ":"));
  const auto msgs = log.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "l5 100% %s %d"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "l7"), msgs.end());
  // The sixth line from the end, just outside the excerpt.
  EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "l2"), msgs.end());

  bool errorSeverity = false;
  // The text alone is not enough here; the entry must also have been logged with error severity.
  for (const auto& e : log.entries()) {
    if (e.message == "⚠️ Error retrieving rogue PIDs: ❌ No process found for: " + name) {
      errorSeverity = e.severity == google::GLOG_ERROR;
    }
  }
  EXPECT_TRUE(errorSeverity);
}

// With RestartOnExit off, the count climbs past the limit of 2 without a start or a reset.
TEST_F(ServiceManagerTest, WithoutRestartOnExitFailuresAreOnlyCounted) {
  CountingService svc(NothingSpec(false), runner, container);
  for (int i = 0; i < 3; ++i) svc.manager.CheckHealth();
  EXPECT_EQ(svc.manager.FailureCount(), 3);
  EXPECT_EQ(svc.starts.load(), 0);
  EXPECT_EQ(svc.resets.load(), 0);
  // Three failures but two messages: the third check, already past the limit, stays quiet so a
  // dead service doesn't fill the log.
  EXPECT_EQ(log.Count(Nothing() + " is not running."), 2);
  // No log file was written in this test, so the excerpt falls back to this message instead of
  // failing the check.
  EXPECT_TRUE(log.Contains("No log lines found for " + Nothing()));
}

TEST_F(ServiceManagerTest, DispatcherStartRunsTheScriptOnce) {
  auto d = Dispatcher();
  ASSERT_TRUE(d->Supervisor().StartService());
  // Counts commands given to the runner, whereas Starts() below counts the lines the script itself
  // wrote; both must agree on one start.
  EXPECT_EQ(runner.CountCalls({disp.Script().string(), "start"}), 1);
  EXPECT_TRUE(log.Contains("🚀 Starting " + disp.ProcessName()));
  EXPECT_TRUE(log.Contains("✅ " + disp.ProcessName() + " started successfully."));
  EXPECT_EQ(testing::Pgrep(disp.ProcessName()).size(), 1u);

  ASSERT_TRUE(d->Supervisor().StartService());
  // The second call finds the dispatcher running and reports success without launching the script
  // again.
  EXPECT_EQ(disp.Starts(), 1);
}

TEST_F(ServiceManagerTest, HealthyServiceOnlyClearsTheFailureCount) {
  // Two failed checks in a row first: a probe that fails until told otherwise.
  std::atomic<bool> healthy{false};
  auto o = disp.Options();
  // The lambda refers to `healthy`, which is declared before the manager and so outlives it.
  o.service.CheckHealth = [&healthy] { return healthy.load(); };
  auto d = Dispatcher(std::move(o));
  auto& s = d->Supervisor();
  ASSERT_TRUE(s.StartService());
  s.CheckHealth();
  s.CheckHealth();
  ASSERT_EQ(s.FailureCount(), 2);
  healthy = true;
  // Captures only from here on, so messages of the two failed checks can't disturb the checks for
  // silence below.
  LogCapture after;

  s.CheckHealth();
  EXPECT_EQ(s.FailureCount(), 0);
  // Still 1 after two failed checks as well: their restarts found the process alive and had
  // nothing to launch.
  EXPECT_EQ(disp.Starts(), 1);
  EXPECT_FALSE(after.Contains("is not running."));
  EXPECT_FALSE(after.Contains("rogue"));
}

TEST_F(ServiceManagerTest, FalseProbeCountsAsFailure) {
  // Only the process matters from this manager; a separate supervisor is built below to watch it.
  ASSERT_TRUE(Dispatcher()->Supervisor().StartService());
  ServiceSpec spec = disp.Options().service;
  spec.PackageName = "pkg";
  spec.CheckHealth = [] { return false; };
  ServiceDriver driver(runner, container, {});
  ServiceHost host({});
  // No lifecycle object is passed, so the supervisor falls back on its generic start and not on
  // the dispatcher's script call.
  ServiceManager svc(std::move(spec), driver, host);
  int recovered = 0;
  svc.Subscribe("recovered", [&] { ++recovered; });
  svc.CheckHealth();
  EXPECT_EQ(svc.FailureCount(), 1);
  EXPECT_TRUE(log.Contains(disp.ProcessName() + " is not running."));
  // A line of the dispatcher's own log, shown in the excerpt with its percent sign intact.
  EXPECT_TRUE(log.Contains("dispatcher up 100% ready"));
  // The generic start finds it running and reports success.
  EXPECT_EQ(recovered, 1);
  EXPECT_EQ(disp.Starts(), 1);
}

TEST_F(ServiceManagerTest, MissingPidFileMakesEveryProcessRogue) {
  auto d = Dispatcher();
  ASSERT_TRUE(d->Supervisor().StartService());
  const auto before = testing::Pgrep(disp.ProcessName());
  // The pid file is what tells the service's own processes from strays; without it none can be
  // recognised as its own.
  fs::remove(disp.Pid());

  auto rogue = d->Supervisor().GetRoguePids();
  ASSERT_TRUE(rogue);
  EXPECT_EQ(*rogue, before);

  d->Supervisor().CheckHealth();
  EXPECT_TRUE(log.Contains("🚨 There are [1] rogue " + disp.ProcessName() + " processes, restarting service..."));
  const auto after = testing::Pgrep(disp.ProcessName());
  ASSERT_EQ(after.size(), 1u);
  // The running dispatcher was treated as a stray, so it was stopped and replaced by a new
  // process.
  EXPECT_NE(after, before);
}

TEST_F(ServiceManagerTest, SupervisionGoesOnAfterRestarts) {
  ManualTickers tickers;
  auto d = Dispatcher(ServiceHost::Options{.tickers = tickers.Factory()});
  auto& s = d->Supervisor();
  int recovered = 0;
  s.Subscribe("recovered", [&] { ++recovered; });
  ASSERT_TRUE(s.StartService());
  s.StartHeartBeat();
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  EXPECT_EQ(ticker->interval(), std::chrono::seconds(5));
  // Ticks only once the loop is waiting, so the tick starts a check at a known point.
  ASSERT_TRUE(ticker->WaitUntilBlocked());

  // A stray process: every matching process is stopped and the service started anew.
  const auto own = testing::Pgrep(disp.ProcessName());
  disp.StartRogue();
  ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_TRUE(log.Contains("🚨 There are [1] rogue " + disp.ProcessName() + " processes, restarting service..."));
  EXPECT_TRUE(log.Contains("✅ " + disp.ProcessName() + " stopped successfully."));
  // A restart because of a stray process also counts as a recovery and is announced once.
  EXPECT_EQ(recovered, 1);
  auto pids = testing::Pgrep(disp.ProcessName());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(pids, own);
  // The script writes its process ID with echo, hence the newline. A match shows that the pid file
  // names the new process and not a killed one.
  EXPECT_EQ(ReadFile(disp.Pid()), std::to_string(pids[0]) + "\n");

  // Still supervised: a crash is noticed and repaired by the next check.
  fs::remove(disp.Pid());
  ::kill(pids[0], SIGKILL);
  // The signal acts asynchronously, so the process may be listed a little longer. The pid file was
  // removed too because "daemon.sh start" waits only until that file is non-empty; a stale one
  // would let it return too early.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Pgrep(disp.ProcessName()).empty(); }));
  ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_TRUE(log.Contains("Trying to restart " + disp.ProcessName() + "..."));
  EXPECT_EQ(recovered, 2);
  EXPECT_EQ(testing::Pgrep(disp.ProcessName()).size(), 1u);
  // The first start, the one after the stray process and the one after the crash.
  EXPECT_EQ(disp.Starts(), 3);

  s.StopHeartBeat();
  EXPECT_TRUE(s.GetWg().WaitFor(std::chrono::seconds(2)));
  EXPECT_TRUE(log.Contains("HeartBeat stopping..."));
  // Only supervision ended.
  EXPECT_EQ(testing::Pgrep(disp.ProcessName()).size(), 1u);
}

TEST_F(ServiceManagerTest, HeartBeatCancellationReturnsPromptly) {
  // Real 5-second tickers: the loop must not sit out its interval. The
  // wrapper tells when a loop is blocked waiting for its tick.
  class SeenTicker final : public Ticker {
   public:
    SeenTicker(std::unique_ptr<Ticker> t, std::atomic<int>& waits) : t_(std::move(t)), waits_(waits) {}
    // Counts before blocking, so a count of 2 means both loops have reached their wait, though
    // perhaps not yet gone to sleep in it.
    bool Wait() override {
      ++waits_;
      return t_->Wait();
    }
    void Stop() override { t_->Stop(); }

   private:
    std::unique_ptr<Ticker> t_;
    std::atomic<int>& waits_;
  };
  // Declared ahead of the service, since the tickers keep a reference to it until the heartbeat
  // has ended.
  std::atomic<int> waits{0};
  ServiceHost::Options host;
  host.tickers = [&waits, real = RealTickers()](std::chrono::seconds interval) -> std::unique_ptr<Ticker> {
    return std::make_unique<SeenTicker>(real(interval), waits);
  };
  CountingService counting(NothingSpec(true), runner, container, host);
  ServiceManager& svc = counting.manager;
  svc.StartHeartBeat();
  // A second loop on a thread of the test's own, next to the one StartHeartBeat launched; a single
  // stop has to end both.
  std::thread direct([&] { svc.HeartBeat(); });
  ASSERT_TRUE(testing::WaitUntil([&] { return waits.load() == 2; }, std::chrono::seconds(30)));
  // Bridges the short gap between raising the counter and actually blocking in the real ticker.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto t0 = std::chrono::steady_clock::now();
  svc.StopHeartBeat();
  EXPECT_TRUE(svc.GetWg().WaitFor(std::chrono::seconds(2)));
  direct.join();
  // Well under the 5-second interval (the margin is for slow sanitizer builds).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Being woken by cancellation must not pass for a tick: one check would have called Start, as
  // this service is never running.
  EXPECT_EQ(counting.starts.load(), 0);
  // One message from each loop.
  EXPECT_EQ(log.Count("HeartBeat stopping..."), 2);

  // Cancelled for good: a later loop ends at once.
  svc.HeartBeat();
  EXPECT_EQ(log.Count("HeartBeat stopping..."), 3);
}

TEST_F(ServiceManagerTest, StoppingSupervisionCutsShortAPauseOfTheHeartBeatsRestart) {
  // A rogue restart waits out the grace between SIGTERM and SIGKILL; the
  // daemon's shutdown must not wait with it.
  ManualTickers tickers;
  auto o = disp.Options();
  // Far longer than the limits below, so the test can pass only if the pause is cut short.
  o.service.stopGrace = std::chrono::seconds(30);
  o.hostView.tickers = tickers.Factory();
  auto d = Dispatcher(std::move(o));
  auto& s = d->Supervisor();
  ASSERT_TRUE(s.StartService());
  s.StartHeartBeat();
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  ASSERT_TRUE(ticker->WaitUntilBlocked());
  disp.StartRogue();
  // A plain tick, without waiting for the check to finish: that check is meant to get stuck in the
  // grace period.
  ticker->Tick();
  // The message shows that the restart has begun, so the stop below meets the heartbeat in the
  // middle of it and not before.
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains("🛑 Stopping " + disp.ProcessName() + "..."); }));

  const auto t0 = std::chrono::steady_clock::now();
  s.StopHeartBeat();
  EXPECT_TRUE(s.GetWg().WaitFor(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Start runs on the heartbeat thread, and StopService normally waits for that thread to end.
// Called from there it would wait for itself forever, so it must notice the case and skip the
// wait.
TEST_F(ServiceManagerTest, StopServiceFromTheHeartBeatDoesNotWaitForItself) {
  ManualTickers tickers;
  CountingService svc(NothingSpec(true), runner, container, {.tickers = tickers.Factory()});
  svc.onStart = [](ServiceManager& s) { s.StopService(); };
  svc.manager.StartHeartBeat();
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  ASSERT_TRUE(ticker->WaitUntilBlocked());
  ticker->Tick();
  EXPECT_TRUE(svc.manager.GetWg().WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(svc.starts.load(), 1);
  EXPECT_TRUE(log.Contains("HeartBeat stopping..."));
}

TEST_F(ServiceManagerTest, StopServiceEndsSupervisionAndTheProcesses) {
  ManualTickers tickers;
  auto d = Dispatcher(ServiceHost::Options{.tickers = tickers.Factory()});
  auto& s = d->Supervisor();
  ASSERT_TRUE(s.StartService());
  s.StartHeartBeat();
  ASSERT_NE(tickers.Get(0), nullptr);

  s.StopService();
  // A zero limit: StopService has already waited for the heartbeat, so nothing may be left to wait
  // for.
  EXPECT_TRUE(s.GetWg().WaitFor(std::chrono::milliseconds(0)));
  EXPECT_TRUE(testing::Pgrep(disp.ProcessName()).empty());
  // The pid file goes only after processes were really stopped; the next test covers the case with
  // none.
  EXPECT_FALSE(fs::exists(disp.Pid()));
  EXPECT_TRUE(log.Contains("✅ " + disp.ProcessName() + " stopped successfully."));
}

TEST_F(ServiceManagerTest, StopServiceWithoutProcessLeavesThePidFile) {
  CountingService svc(NothingSpec(true), runner, container);
  testing::WriteFile(tmp / "nothing.pid", "123\n");
  svc.manager.StopService();
  EXPECT_TRUE(log.Contains("🛑 Stopping " + Nothing() + "..."));
  EXPECT_TRUE(log.Contains("⚠️ Error retrieving rogue PIDs: ❌ No process found for: " + Nothing()));
  // With no process found there was nothing to stop, so the file is kept byte for byte.
  EXPECT_EQ(ReadFile(tmp / "nothing.pid"), "123\n");
}

// Started in the background, killed and reaped when it goes.
class Decoy {
 public:
  // Takes the strings by value because posix_spawnp wants pointers to writable characters, ending
  // with a null pointer. They need to last only for the call, as the child gets its own copy.
  explicit Decoy(std::vector<std::string> argv) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to /dev/null so that decoys don't mix their text into the test's output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Failure is reported through the return value. Setting -1 then keeps the destructor from
    // signalling a process that was never started.
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waiting after the kill collects the exit status, so no zombie is left in the process list for
  // later tests.
  ~Decoy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // With WNOHANG, waitpid returns 0 only while the child is still running; an ended child or an
  // error gives another value, hence false.
  [[nodiscard]] bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(ServiceManagerTest, OnlyTheServicesOwnProgramRunByRootOrItsUserIsEverCountedOrSignalled) {
  // Only root may switch the third decoy to another user ID.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  auto d = Dispatcher();
  auto& s = d->Supervisor();
  ASSERT_TRUE(s.StartService());
  const auto own = s.GetRoguePids();
  const std::string script = disp.Script().string();
  // Named like the service, but another program; an administrator's look at
  // the script; the service's own program and script, run by a hosting user.
  Decoy named({"bash", "-c", "exec -a \"$0-notes\" sleep 1000", script});
  // The decoy above is a sleep whose argv[0] was set through exec -a to the script's path plus
  // "-notes". This one is tail with the path as a plain argument.
  Decoy viewer({"tail", "-f", script});
  // The script path becomes $0 of the shell. The trailing ":" gives the shell something to do
  // after sleep, so it doesn't replace itself with sleep and lose the path from its command line.
  Decoy user({"setpriv", "--reuid=1500", "--regid=1500", "--clear-groups", "sh", "-c", "sleep 1000; :", script});
  for (const Decoy* p : {&named, &viewer, &user}) ASSERT_GT(p->pid(), 0);
  // Each shows the script's path in its command line.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Pgrep(script).size() == 4; })) << testing::Pgrep(script).size();

  auto rogue = s.GetRoguePids();
  ASSERT_TRUE(rogue);
  // Four processes match by command line. The three decoys are filtered out by program or user,
  // and the dispatcher is known from its pid file, so nothing remains.
  EXPECT_TRUE(rogue->empty());
  s.CheckHealth();
  EXPECT_FALSE(log.Contains("rogue"));
  EXPECT_EQ(disp.Starts(), 1);

  s.StopService();
  EXPECT_TRUE(log.Contains("✅ " + script + " stopped successfully."));
  // Stopping signals the same filtered set, so all decoys must outlive it.
  for (const Decoy* p : {&named, &viewer, &user}) EXPECT_TRUE(p->alive()) << p->pid();

  // The service's own user counts when it is one.
  auto o = disp.Options();
  // With 1500 as the service's user, the shell run under that ID now counts. The dispatcher has
  // been stopped and the other two are still different programs, which leaves one.
  o.service.serviceUid = 1500;
  auto asUser = Dispatcher(std::move(o));
  auto pids = asUser->Supervisor().GetRoguePids();
  ASSERT_TRUE(pids);
  EXPECT_EQ(pids->size(), 1u);
}

TEST_F(ServiceManagerTest, DispatcherWhoseWorkerKeepsItsOutputStartsAtOnceAndKeepsRunning) {
  // The worker keeps the output it inherited, as `node app.js &` does.
  const fs::path script = tmp / "keep.sh";
  // Unlike daemon.sh, the worker's output is not redirected. A starter that read the script's
  // output until its end would wait as long as the worker lives.
  testing::WriteFile(script,
                     "#!/bin/sh\n"
                     "case \"$1\" in\n"
                     "start) \"$0\" run & echo $! > \"$(dirname \"$0\")/keep.pid\" ;;\n"
                     "run) echo worker up; while :; do sleep 1; done ;;\n"
                     "esac\n");
  fs::permissions(script, fs::perms::owner_all);
  testing::WriteFile(tmp / "keep.log", "");
  // The reaper's first pattern covers only the dispatcher of the fixture, so this script needs its
  // own or its endless loop would outlive the test.
  reaper.patterns.push_back(script.string());
  runner.SetInstalled(script.string(), "1.0.6");
  DispatcherManagerOptions o;
  o.service.BinaryPath = script.string();
  o.service.ProcessName = script.string();
  o.service.PidFilePath = (tmp / "keep.pid").string();
  o.service.LogPath = (tmp / "keep.log").string();
  // Shorter than the three-second sleep below, so a worker tied to the start's time limit would be
  // dead by the time it is checked.
  o.service.startTimeout = std::chrono::seconds(2);
  auto d = NewDispatcherManager(o, runner, container);

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(d->Supervisor().StartService());
  // Half the start limit: the start has to return when the script ends, not when the limit runs
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  const auto pids = testing::Pgrep(script.string());
  ASSERT_EQ(pids.size(), 1u);
  // Past the start's time limit, the worker still runs and writes to the service's log.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(testing::Pgrep(script.string()), pids);
  // The script itself prints nothing, so the file holds exactly the worker's single line.
  EXPECT_EQ(ReadFile(tmp / "keep.log"), "worker up\n");
  d->Supervisor().CheckHealth();
  EXPECT_FALSE(log.Contains("is not running."));
  EXPECT_FALSE(log.Contains("rogue"));
}

TEST_F(ServiceManagerTest, PackageCountsAsInstalledOnlyWithExecutableAndVersion) {
  testing::WriteFile(tmp / "plain", "x");
  testing::WriteFile(tmp / "exec", "#!/bin/sh\n");
  // Readable and executable but not writable; the execute permission is what matters here.
  fs::permissions(tmp / "exec", fs::perms::owner_exec | fs::perms::owner_read);
  fs::create_symlink(tmp / "exec", tmp / "link");
  fs::create_directory(tmp / "dir");
  // Directories carry an execute bit too, so a check of permissions alone would accept this one.
  fs::permissions(tmp / "dir", fs::perms::owner_all);
  struct Case {
    std::string binary;
    std::string version;
    bool want;
  };
  // A link to an executable is accepted. Version 1.0.1 is refused although it is newer, because
  // the installed version has to equal the wanted 1.0.0.
  const std::vector<Case> cases = {
      {"exec", "1.0.0", true},   {"link", "1.0.0", true}, {"exec", "1.0.1", false},
      {"plain", "1.0.0", false}, {"dir", "1.0.0", false}, {"missing", "1.0.0", false},
  };
  for (const auto& c : cases) {
    // Overwrites the entry from the previous case, so each case sees only its own version.
    runner.SetInstalled(Nothing(), c.version);
    auto s = NothingSpec(true);
    s.BinaryPath = (tmp / c.binary).string();
    s.CheckHealth = nullptr;
    CountingService svc(std::move(s), runner, container);
    EXPECT_EQ(svc.manager.IsPackageInstalled(), c.want) << c.binary << " " << c.version;
  }
}

TEST_F(ServiceManagerTest, FailedInstallFailsTheStart) {
  // A fresh runner has no entry for the dispatcher, so its package is reported as not installed
  // and an install is tried.
  PackageToolsRunner tools;
  tools.SetInstallable(false, "");
  auto o = disp.Options();
  auto d = NewDispatcherManager(o, tools, container);
  EXPECT_FALSE(d->Supervisor().StartService());
  EXPECT_TRUE(log.Contains(disp.ProcessName() + " package not installed, installing..."));
  EXPECT_TRUE(log.Contains("Error: Error installing " + disp.ProcessName() + " package: "));
  // The script file exists and could be run, so a count of 0 shows that the failed install itself
  // stopped the start.
  EXPECT_EQ(tools.CountCalls({disp.Script().string(), "start"}), 0);
}

}  // namespace
}  // namespace vx
