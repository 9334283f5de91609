/*
 * Drives the module framework through start, ticks, toggling, reload and shutdown. FakeModule
 * records its hooks and commands in order, and ScriptedLoader supplies configuration. Some tests
 * call Start and fire ticks by hand through ManualTickers, so a runner thread does the work;
 * others call RunTick or a toggle, reload or stop method directly, and then Init is not run first.
 * A recurring distinction is that a returned error is logged or handed back, whereas an exception
 * goes to the failure handlers. Objects captured by hooks, loaders or log handlers have to outlive
 * the framework.
 */
#include "pkg/modules/framework.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/task/ticker.h"
#include "support/test_util.h"

namespace vx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vx::testing::LogCapture;

// A module whose hooks are scripted by the test; every call is recorded.
class FakeModule : public ModuleWorkerInterface {
 public:
  using Hook = std::function<Status()>;

  explicit FakeModule(const ModuleWorkerState::Options& o) : state_(o) {}

  Status DoWork() override { return Call("DoWork", do_work); }
  ModuleWorkerState& GetModuleWorkerState() override { return state_; }
  Status Init() override { return Call("Init", init); }
  Status OnDisable() override { return Call("OnDisable", on_disable); }
  Status OnEnable() override { return Call("OnEnable", on_enable); }
  Status OnReload() override { return Call("OnReload", on_reload); }
  Status OnStop() override { return Call("OnStop", on_stop); }
  const CommandTable& Commands() override { return table; }

  // Adds a command that records "<name>:<first arg>" and then runs `then`.
  void AddCommand(const std::string& name, const std::function<Status(const ValueList&)>& then = nullptr) {
    // The handler keeps its own copies of `name` and `then`, because AddCommand's arguments are
    // gone by the time it runs. It also holds `this`, so a copy of the table must not outlive the
    // module.
    table[name] = [this, name, then](const ValueList& args) -> Status {
      // A command without arguments is recorded with an empty tail, for example "Later:", which
      // the expected lists below must spell out.
      Record(name + ":" + (args.empty() ? "" : args[0].ToText()));
      return then ? then(args) : Ok();
    };
  }

  // Returns a copy made under the lock, so a test can compare it while the runner thread goes on
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Takes its snapshot through calls() and does not lock here: mu_ is not recursive, so holding it
  // across that call would deadlock.
  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls()) n += c == what ? 1 : 0;
    return n;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // Set before the module is started; read by the runner thread.
  Hook do_work, init, on_disable, on_enable, on_reload, on_stop;
  CommandTable table;

 private:
  void Record(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  // Records before running the hook, so a hook that throws still leaves its name in the list. An
  // unset hook counts as success.
  Status Call(const std::string& what, const Hook& hook) {
    Record(what);
    return hook ? hook() : Ok();
  }

  ModuleWorkerState state_;
  // Mutable so that the const method calls() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// The defaults matter to the tests below: at most five commands per tick and a tick every two
// seconds.
std::shared_ptr<FakeModule> MakeModule(const std::string& name = "Fake", bool enabled = true, bool can_toggle = true) {
  return std::make_shared<FakeModule>(ModuleWorkerState::Options{
      .name = name, .commands_per_tick = 5, .enabled = enabled, .sleep_time_seconds = 2, .can_toggle = can_toggle});
}

using Hook = FakeModule::Hook;

Hook Throws(const std::string& what) {
  // The return type must be written out. The body only throws, so the lambda would otherwise be
  // deduced as returning void and would not fit Hook.
  return [what]() -> Status { throw std::runtime_error(what); };
}
Hook Errs(const std::string& what) {
  // The text is passed as an argument and not as the format string, so braces in it are not
  // interpreted.
  return [what]() -> Status { return Fail("{}", what); };
}

// Loads {"level": <level>} and fails afterwards when `fail_with` is set.
struct ScriptedLoader {
  // Atomic because the test sets these values while the loader may be called on the runner thread.
  std::atomic<int> level{1};
  std::atomic<bool> fail{false};
  ConfigLoaderFn Fn() {
    // The loader refers back to this object through `this`, so a ScriptedLoader has to be declared
    // before the Framework that uses it.
    return [this](ConfigStore& store, ModuleWorkerState&) -> Status {
      // The store is filled before the failure is returned, which lets a test see what a
      // half-finished load leaves behind.
      store.LoadMap(nlohmann::json{{"level", level.load()}});
      if (fail) return Fail("broken user file");
      return Ok();
    };
  }
};

TEST(FrameworkRunner, TwelveCommandsRunFiveFiveAndTwoOverThreeTicks) {
  auto m = MakeModule();
  m->AddCommand("Cmd");
  // All twelve are queued before Start. With five allowed per tick they leave as 1 to 5, 6 to 10,
  // then 11 and 12.
  for (int i = 1; i <= 12; ++i) m->GetModuleWorkerState().PushCommand({"Cmd", {Value(i)}});
  ManualTickers tickers;
  Framework fw({m}, {}, nullptr, tickers.Factory());
  fw.Start();

  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  EXPECT_EQ(ticker->interval(), std::chrono::seconds(2));

  // The record is compared straight afterwards, so the test depends on TickAndWait returning only
  // when the whole tick has run.
  ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_TRUE(m->GetModuleWorkerState().IsRunning);
  // Init and OnEnable appear once, before the first command, and DoWork runs after the tick's
  // commands, even when the limit was reached.
  EXPECT_THAT(m->calls(), ElementsAre("Init", "OnEnable", "Cmd:1", "Cmd:2", "Cmd:3", "Cmd:4", "Cmd:5", "DoWork"));
  m->ClearCalls();
  ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_THAT(m->calls(), ElementsAre("Cmd:6", "Cmd:7", "Cmd:8", "Cmd:9", "Cmd:10", "DoWork"));
  m->ClearCalls();
  ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_THAT(m->calls(), ElementsAre("Cmd:11", "Cmd:12", "DoWork"));
  EXPECT_EQ(m->GetModuleWorkerState().QueueLength(), 0u);
}

TEST(FrameworkRunner, CommandQueuedDuringATickWaitsForTheNext) {
  auto m = MakeModule();
  auto& state = m->GetModuleWorkerState();
  m->AddCommand("Later");
  m->AddCommand("Spawn", [&state](const ValueList&) {
    // The handler adds to the queue that the tick is working through. "Later" must still wait,
    // although only one of the five places has been used; otherwise a command that queues itself
    // could keep a tick busy.
    state.PushCommand({"Later", {}});
    return Ok();
  });
  state.PushCommand({"Spawn", {}});
  Framework fw({m}, {}, nullptr, ManualTickers().Factory());
  // RunTick is called on the test's own thread without Start, so neither Init nor OnEnable appears
  // in the record.
  fw.RunTick(*m);
  EXPECT_THAT(m->calls(), ElementsAre("Spawn:", "DoWork"));
  fw.RunTick(*m);
  EXPECT_THAT(m->calls(), ElementsAre("Spawn:", "DoWork", "Later:", "DoWork"));
}

TEST(FrameworkRunner, UnknownCommandIsDroppedWithWarningAndNamesMatchExactly) {
  auto m = MakeModule();
  m->AddCommand("ScanCommand");
  // "scancommand" differs from the registered name only in case and is still unknown. Command
  // names are matched exactly, unlike module names in GetModule.
  for (const char* name : {"scancommand", "NoSuchCommand", "ScanCommand"}) {
    m->GetModuleWorkerState().PushCommand({name, {}});
  }
  Framework fw({m}, {}, nullptr, ManualTickers().Factory());
  LogCapture logs;
  fw.RunTick(*m);

  EXPECT_THAT(m->calls(), ElementsAre("ScanCommand:", "DoWork"));
  // Unknown commands are taken off the queue and not kept for a later try.
  EXPECT_EQ(m->GetModuleWorkerState().QueueLength(), 0u);
  int warnings = 0;
  for (const auto& e : logs.entries()) {
    // rfind with position 0 is a prefix test: it can match only at the start of the message.
    if (e.message.rfind("Invalid command [", 0) == 0) {
      EXPECT_EQ(e.severity, google::GLOG_WARNING);
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(logs.Contains("Invalid command [scancommand] for module [Fake]"));
  EXPECT_TRUE(logs.Contains("Invalid command [NoSuchCommand] for module [Fake]"));
  EXPECT_TRUE(logs.Contains("Executing module [Fake] command [ScanCommand]."));
}

TEST(FrameworkRunner, FailingCommandIsLoggedAndTheNextOneRuns) {
  auto m = MakeModule();
  // This handler returns an error, which costs only its own command. The next test throws instead,
  // and that ends the tick.
  m->AddCommand("Bad", [](const ValueList&) -> Status { return Fail("no such user"); });
  m->AddCommand("Good");
  m->GetModuleWorkerState().PushCommand({"Bad", {}});
  m->GetModuleWorkerState().PushCommand({"Good", {}});
  Framework fw({m}, {}, nullptr, ManualTickers().Factory());
  LogCapture logs;
  fw.RunTick(*m);
  EXPECT_THAT(m->calls(), ElementsAre("Bad:", "Good:", "DoWork"));
  EXPECT_TRUE(logs.Contains("Error: Error in module [Fake] command [Bad]: no such user"));
}

TEST(FrameworkRunner, ThrowingCommandEndsTheTickAndLeavesTheRestQueued) {
  auto m = MakeModule();
  m->AddCommand("A");
  m->AddCommand("Boom", [](const ValueList&) -> Status { throw std::runtime_error("handler exploded"); });
  m->AddCommand("B");
  for (const char* name : {"A", "Boom", "B"}) m->GetModuleWorkerState().PushCommand({name, {}});

  std::vector<std::string> reported;
  // An extra handler receives the module, the stage name and the exception text; a failure in a
  // tick has the stage "loop".
  Framework fw({m}, {[&reported](ModuleWorkerInterface* mod, std::string_view stage, std::string_view failure) {
                 reported.push_back(mod->GetModuleWorkerState().GetName() + "|" + std::string(stage) + "|" +
                                    std::string(failure));
               }},
               nullptr, ManualTickers().Factory());
  LogCapture logs;
  fw.RunTick(*m);
  EXPECT_THAT(m->calls(), ElementsAre("A:", "Boom:"));  // DoWork skipped
  // Three commands were queued; "A" and "Boom" were already taken off when the exception struck,
  // so only "B" is left.
  EXPECT_EQ(m->GetModuleWorkerState().QueueLength(), 1u);
  EXPECT_THAT(reported, ElementsAre("Fake|loop|handler exploded"));
  EXPECT_TRUE(logs.Contains("Error: Error occured in module [Fake] loop: handler exploded"));

  m->ClearCalls();
  fw.RunTick(*m);
  EXPECT_THAT(m->calls(), ElementsAre("B:", "DoWork"));  // the thrower is not run again
}

TEST(FrameworkRunner, DoWorkErrorIsLoggedOnEveryTick) {
  auto m = MakeModule();
  m->do_work = Errs("disk full");
  ManualTickers tickers;
  Framework fw({m}, {}, nullptr, tickers.Factory());
  LogCapture logs;
  fw.Start();
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  // The error neither stops the loop nor is suppressed as a repeat: three ticks give three log
  // lines.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_EQ(logs.Count("Error: Error in module [Fake] worker loop: disk full"), 3);
}

TEST(FrameworkRunner, ThrowingDoWorkIsReportedAndTicksGoOn) {
  auto m = MakeModule();
  // Unlike the returned error in the test before, an exception is logged in the "Error occured in
  // module ... loop" form. The runner has to catch it, since an exception leaving a std::thread
  // would terminate the process.
  m->do_work = Throws("worker crashed");
  ManualTickers tickers;
  Framework fw({m}, {}, nullptr, tickers.Factory());
  LogCapture logs;
  fw.Start();
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  ASSERT_TRUE(ticker->TickAndWait());
  ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_EQ(m->Count("DoWork"), 2);
  EXPECT_EQ(logs.Count("Error: Error occured in module [Fake] loop: worker crashed"), 2);
}

TEST(FrameworkRunner, DisabledModuleRunsCommandsButNotDoWork) {
  auto m = MakeModule("Fake", /*enabled=*/false);
  m->AddCommand("Cmd");
  m->GetModuleWorkerState().PushCommand({"Cmd", {Value("x")}});
  ManualTickers tickers;
  Framework fw({m}, {}, nullptr, tickers.Factory());
  fw.Start();
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  ASSERT_TRUE(ticker->TickAndWait());
  ASSERT_TRUE(ticker->TickAndWait());
  // OnEnable is missing because the module starts disabled. The queued command still runs, and two
  // ticks leave no DoWork.
  EXPECT_THAT(m->calls(), ElementsAre("Init", "Cmd:x"));
}

// The trace is of the stack that caught the failure, and says so.
const std::string kStackTraceHead =
    "Error: Stack trace: \n(the stack where the failure was caught; the frames that raised it have unwound)\n#0 ";

// Each case breaks one step of the start. The recorded calls show how far it got: a loader error
// comes before Init, so nothing is recorded, while the other two stop at Init.
TEST(FrameworkRunner, StartFailuresEndTheRunnerWithoutATickLoop) {
  struct Case {
    std::string label;
    bool loader_fails;
    Hook init;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_logs;
  };
  const std::vector<Case> cases = {
      {"loader error", true, nullptr, {}, {"Error: Failed to read module [Fake] configuration: broken user file"}},
      {"init error",
       false,
       Errs("no scratch dir"),
       {"Init"},
       {"Error: Module [Fake] could not be started. Error was: no scratch dir"}},
      {"init throws",
       false,
       Throws("init exploded"),
       {"Init"},
       {"Error: Error occured in module [Fake] start: init exploded", kStackTraceHead}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = MakeModule();
    m->init = c.init;
    ScriptedLoader loader;
    loader.fail = c.loader_fails;
    ManualTickers tickers;
    LogCapture logs;
    {
      Framework fw({m}, {}, loader.Fn(), tickers.Factory());
      fw.Start();
      // Join waits for the runner thread to finish, so the checks below see its final state and
      // not one caught too early.
      fw.Join();
    }
    // No ticker was ever requested, so the runner gave up before its loop began.
    EXPECT_EQ(tickers.Count(), 0u);
    EXPECT_FALSE(m->GetModuleWorkerState().IsRunning);
    EXPECT_EQ(m->calls(), c.want_calls);
    for (const auto& line : c.want_logs) EXPECT_EQ(logs.Count(line), 1) << line;
  }
}

TEST(FrameworkRunner, DefaultHandlerWritesTwoLinesThenExtraHandlersRunInOrder) {
  auto m = MakeModule();
  std::vector<std::string> order;
  LogCapture logs;
  Framework fw({m},
               {[&](ModuleWorkerInterface*, std::string_view, std::string_view) {
                  // Stores how many log entries exist when the first extra handler runs. The
                  // expected "first:2" proves that both default lines were written before it.
                  order.push_back("first:" + std::to_string(logs.entries().size()));
                },
                [&](ModuleWorkerInterface* mod, std::string_view stage, std::string_view failure) {
                  order.push_back(std::string(mod == nullptr ? "core" : "module") + ":" + std::string(stage) + ":" +
                                  std::string(failure));
                }},
               nullptr, ManualTickers().Factory());
  // A null module stands for a failure outside any module: the text then says "core" and puts the
  // stage in brackets.
  fw.ReportFailure(nullptr, "System.ModuleTurnOnOffCommand", "bad cast");
  auto msgs = logs.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Error: Error occured in core [System.ModuleTurnOnOffCommand]: bad cast");
  EXPECT_THAT(msgs[1], ::testing::StartsWith(kStackTraceHead));
  EXPECT_THAT(order, ElementsAre("first:2", "core:System.ModuleTurnOnOffCommand:bad cast"));
}

TEST(FrameworkRunner, OnEnableErrorAfterInitLeavesModuleDisabledButTicking) {
  auto m = MakeModule();
  m->on_enable = Errs("audit unavailable");
  m->AddCommand("Cmd");
  m->GetModuleWorkerState().PushCommand({"Cmd", {}});
  ManualTickers tickers;
  LogCapture logs;
  Framework fw({m}, {}, nullptr, tickers.Factory());
  fw.Start();
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  ASSERT_TRUE(ticker->TickAndWait());
  // The module was configured as enabled, but a failed OnEnable leaves the flag off. Commands are
  // still handled and DoWork is skipped, as for a module disabled from the start.
  EXPECT_FALSE(m->GetModuleWorkerState().IsEnabled);
  EXPECT_THAT(m->calls(), ElementsAre("Init", "OnEnable", "Cmd:"));
  EXPECT_TRUE(logs.Contains("Error: Module [Fake] could not be enabled. Error was: audit unavailable"));
}

TEST(FrameworkRunner, RunnerLoadsConfigurationBeforeInit) {
  auto m = MakeModule();
  ScriptedLoader loader;
  loader.level = 7;
  // Starts at -1, a value the loader does not supply, so a hook that never ran can't pass for one
  // that read 7.
  int64_t seen = -1;
  m->init = [&]() -> Status {
    seen = m->GetModuleWorkerState().GetConfig().GetInt("level");
    return Ok();
  };
  ManualTickers tickers;
  Framework fw({m}, {}, loader.Fn(), tickers.Factory());
  fw.Start();
  ASSERT_NE(tickers.Get(0), nullptr);
  // `seen` is a plain integer written on the runner thread, so that thread is joined before it is
  // read.
  fw.Join();
  EXPECT_EQ(seen, 7);
}

TEST(FrameworkStart, NoModulesIsLogged) {
  LogCapture logs;
  Framework fw({}, {}, nullptr, ManualTickers().Factory());
  fw.Start();
  // With no modules, Stop adds no cleanup message, so the line from Start is the only one logged.
  fw.Stop();
  EXPECT_THAT(logs.messages(), ElementsAre("There are no modules registered."));
}

TEST(FrameworkLookup, GetModuleIgnoresLetterCase) {
  auto first = MakeModule("ProcessAnalysis");
  auto second = MakeModule("processanalysis");
  auto other = MakeModule("Other");
  Framework fw({other, first, second}, {}, nullptr, ManualTickers().Factory());
  EXPECT_EQ(fw.GetModule("ProcessAnalysis"), first);
  // Where two names differ only in case, the one registered first wins, even when the request
  // spells the second exactly.
  EXPECT_EQ(fw.GetModule("processanalysis"), first);
  EXPECT_EQ(fw.GetModule("PROCESSANALYSIS"), first);
  EXPECT_EQ(fw.GetModule("OTHER"), other);
  EXPECT_EQ(fw.GetModule("Process"), nullptr);
  EXPECT_EQ(fw.GetModule(""), nullptr);
}

TEST(FrameworkToggle, EnableAndDisable) {
  auto m = MakeModule("ProcessAnalysis", /*enabled=*/false);
  Framework fw({m}, {}, nullptr, ManualTickers().Factory());
  LogCapture logs;
  // A reference, so the checks below read the module's live flag and not a value copied at this
  // point.
  auto& enabled = m->GetModuleWorkerState().IsEnabled;

  EXPECT_TRUE(fw.EnableModule("processanalysis").has_value());
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(fw.EnableModule("ProcessAnalysis").has_value());
  EXPECT_TRUE(logs.Contains("Module [ProcessAnalysis] is already enabled."));
  // Enabling twice ran the hook once; the second call succeeded and only logged that there was
  // nothing to do.
  EXPECT_EQ(m->Count("OnEnable"), 1);

  EXPECT_TRUE(fw.DisableModule("ProcessAnalysis").has_value());
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(fw.DisableModule("ProcessAnalysis").has_value());
  EXPECT_TRUE(logs.Contains("Module [ProcessAnalysis] is already disabled."));
  EXPECT_EQ(m->Count("OnDisable"), 1);

  auto missing = fw.EnableModule("Nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "invalid module: [Nope]");
  EXPECT_EQ(fw.DisableModule("Nope").error().message(), "invalid module: [Nope]");
}

// The refusal holds whatever the starting state, and even where the request would change nothing.
// No hook runs and the flag keeps its value.
TEST(FrameworkToggle, ModuleThatCannotBeToggledIsLeftAlone) {
  for (bool start_enabled : {false, true}) {
    auto m = MakeModule("Fixed", start_enabled, /*can_toggle=*/false);
    Framework fw({m}, {}, nullptr, ManualTickers().Factory());
    auto on = fw.EnableModule("Fixed");
    ASSERT_FALSE(on.has_value());
    EXPECT_EQ(on.error().message(), "module [Fixed] can not be toggled");
    auto off = fw.DisableModule("fixed");
    ASSERT_FALSE(off.has_value());
    // The message repeats the name as the caller wrote it, "fixed", although the module is
    // registered as "Fixed".
    EXPECT_EQ(off.error().message(), "module [fixed] can not be toggled");
    EXPECT_THAT(m->calls(), IsEmpty());
    EXPECT_EQ(m->GetModuleWorkerState().IsEnabled, start_enabled);
  }
}

TEST(FrameworkToggle, HookErrorsAndFailuresLeaveTheFlagUnchanged) {
  auto m = MakeModule("Fake", /*enabled=*/false);
  Framework fw({m}, {}, nullptr, ManualTickers().Factory());
  LogCapture logs;
  auto& enabled = m->GetModuleWorkerState().IsEnabled;

  m->on_enable = Errs("cannot add rules");
  auto s = fw.EnableModule("Fake");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "cannot add rules");
  EXPECT_FALSE(enabled);

  m->on_enable = Throws("enable crashed");
  // An exception in the hook is reported to the failure handlers and the call still returns
  // success. A caller that needs to know the outcome has to look at the flag.
  EXPECT_TRUE(fw.EnableModule("Fake").has_value());
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(logs.Contains("Error: Error occured in module [Fake] enabled: enable crashed"));

  // Both attempts to enable failed, so the flag is set by hand; otherwise DisableModule would find
  // the module already disabled and skip the hook.
  enabled = true;
  m->on_disable = Errs("cannot remove rules");
  EXPECT_FALSE(fw.DisableModule("Fake").has_value());
  EXPECT_TRUE(enabled);
  m->on_disable = Throws("disable crashed");
  EXPECT_TRUE(fw.DisableModule("Fake").has_value());
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(logs.Contains("Error: Error occured in module [Fake] disabled: disable crashed"));
}

TEST(FrameworkReload, FreshConfigurationReplacesTheOldAndCallsOnReload) {
  auto m = MakeModule();
  ScriptedLoader loader;
  Framework fw({m}, {}, loader.Fn(), ManualTickers().Factory());
  // The reference is taken before the reload and must show the new content after it. A reload
  // therefore changes what this store holds and does not put another store in its place.
  auto& config = m->GetModuleWorkerState().GetConfig();
  config.LoadMap(nlohmann::json{{"level", 1}, {"stale", true}});
  loader.level = 2;
  LogCapture logs;

  EXPECT_TRUE(fw.ReloadModuleConfigs(m).has_value());
  EXPECT_EQ(config.Snapshot(), (nlohmann::json{{"level", 2}}));  // nothing of the old content is kept
  EXPECT_THAT(m->calls(), ElementsAre("OnReload"));
  EXPECT_TRUE(logs.Contains("Reloading module [Fake] configuration."));
}

TEST(FrameworkReload, FailedLoadStillInstallsWhatWasLoadedAndSkipsOnReload) {
  auto m = MakeModule();
  ScriptedLoader loader;
  loader.level = 3;
  loader.fail = true;
  Framework fw({m}, {}, loader.Fn(), ManualTickers().Factory());
  auto& config = m->GetModuleWorkerState().GetConfig();
  config.LoadMap(nlohmann::json{{"level", 1}, {"user", "setting"}});
  LogCapture logs;

  auto s = fw.ReloadModuleConfigs(m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "broken user file");
  // The old level and the "user" key are both gone even though the load failed: the partly loaded
  // configuration replaces the old one and is not merged with it.
  EXPECT_EQ(config.Snapshot(), (nlohmann::json{{"level", 3}}));
  EXPECT_THAT(m->calls(), IsEmpty());
  EXPECT_TRUE(logs.Contains("Error: Could not reload module [Fake] configuration: broken user file"));
}

TEST(FrameworkReload, OnReloadErrorIsReturnedAndFailureIsReported) {
  auto m = MakeModule();
  ScriptedLoader loader;  // outlives the framework that calls it
  Framework fw({m}, {}, loader.Fn(), ManualTickers().Factory());
  LogCapture logs;

  m->on_reload = Errs("bad rules");
  auto s = fw.ReloadModuleConfigs(m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "bad rules");
  EXPECT_TRUE(logs.Contains("Error: Error in module [Fake] reload hook: bad rules"));

  m->on_reload = Throws("reload crashed");
  // As with toggling, a thrown failure is reported while the reload itself counts as successful;
  // only a returned error reaches the caller.
  EXPECT_TRUE(fw.ReloadModuleConfigs(m).has_value());
  EXPECT_TRUE(logs.Contains("Error: Error occured in module [Fake] reload: reload crashed"));
}

TEST(FrameworkStop, DisablesEnabledModulesAndStopsAllOfThem) {
  auto on = MakeModule("On", true);
  auto off = MakeModule("Off", false);
  Framework fw({on, off}, {}, nullptr, ManualTickers().Factory());
  LogCapture logs;
  // Stop is called without Start, so the hooks run on this thread. A module that is already
  // disabled skips OnDisable but still gets OnStop.
  fw.Stop();
  EXPECT_THAT(on->calls(), ElementsAre("OnDisable", "OnStop"));
  EXPECT_THAT(off->calls(), ElementsAre("OnStop"));
  EXPECT_THAT(logs.messages(), ElementsAre("Running module cleanup..."));
}

TEST(FrameworkStop, HookErrorsAreLoggedAndFailuresDoNotStopTheRest) {
  auto errs = MakeModule("Errs", true);
  errs->on_disable = Errs("rules stuck");
  errs->on_stop = Errs("plugin stuck");
  auto throws = MakeModule("Throws", true);
  throws->on_disable = Throws("disable crashed");
  throws->on_stop = Throws("stop crashed");
  auto last = MakeModule("Last", true);
  Framework fw({errs, throws, last}, {}, nullptr, ManualTickers().Factory());
  LogCapture logs;
  fw.Stop();

  EXPECT_TRUE(logs.Contains("Error: Error during disabling module [Errs]: rules stuck"));
  EXPECT_TRUE(logs.Contains("Error: Error while stopping module [Errs]: plugin stuck"));
  EXPECT_TRUE(logs.Contains("Error: Error occured in module [Throws] disabled: disable crashed"));
  EXPECT_TRUE(logs.Contains("Error: Error occured in module [Throws] stop: stop crashed"));
  // A failing OnDisable does not cost the module its own OnStop, and the modules after it still
  // get both hooks.
  EXPECT_THAT(throws->calls(), ElementsAre("OnDisable", "OnStop"));
  EXPECT_THAT(last->calls(), ElementsAre("OnDisable", "OnStop"));
}

TEST(FrameworkStop, StopLeavesTheTickLoopRunningAndJoinEndsIt) {
  auto m = MakeModule();
  ManualTickers tickers;
  Framework fw({m}, {}, nullptr, tickers.Factory());
  fw.Start();
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  fw.Stop();
  ASSERT_TRUE(ticker->TickAndWait());  // the loop still ticks while the process winds down
  // Stop ran OnDisable but does not wait for the runner, which is why the tick above could still
  // complete and reach DoWork.
  EXPECT_EQ(m->Count("DoWork"), 1);
  EXPECT_TRUE(m->GetModuleWorkerState().IsRunning);
  fw.Join();
  EXPECT_TRUE(ticker->stopped());
}

TEST(FrameworkStop, JoinEndsRealTickLoopsPromptly) {
  // An hour between ticks makes the check sharp: a shutdown that waited for the next tick could
  // not finish within the five seconds allowed.
  auto m = std::make_shared<FakeModule>(ModuleWorkerState::Options{.name = "Slow", .sleep_time_seconds = 3600});
  const auto begin = std::chrono::steady_clock::now();
  {
    // No ticker factory is passed, so the real ticker is used. Leaving the block destroys the
    // framework, and that alone must end the runner, as Join is not called here.
    Framework fw({m}, {}, nullptr);
    fw.Start();
    while (!m->GetModuleWorkerState().IsRunning) std::this_thread::yield();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vx
