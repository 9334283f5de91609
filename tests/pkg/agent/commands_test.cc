/*
 * Checks how ExecuteCommand routes a command and reports its failure. Core commands act on the
 * framework, the common reload command acts on a named module, and other module commands are put
 * in that module's queue. Each test builds a fresh Fixture with one counting module and a scripted
 * config loader, sends commands made by Cmd, then compares the returned status, the log and the
 * counters. The distinction to preserve is which errors are returned, which are only logged, and
 * which are both.
 */
#include "pkg/agent/commands.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx {
namespace {

// A module whose hooks succeed and count their calls, so a test can tell which hook a command
// reached. DoWork does nothing, and the command table stays empty.
class Module : public ModuleWorkerInterface {
 public:
  explicit Module(const std::string& name, bool can_toggle = true)
      : state_(ModuleWorkerState::Options{.name = name, .can_toggle = can_toggle}) {}
  Status DoWork() override { return Ok(); }
  ModuleWorkerState& GetModuleWorkerState() override { return state_; }
  Status Init() override { return Ok(); }
  Status OnDisable() override {
    ++disables;
    return Ok();
  }
  Status OnEnable() override {
    ++enables;
    return Ok();
  }
  Status OnReload() override {
    ++reloads;
    // The count goes up before the throw, so a hook that failed still shows as called.
    if (throw_on_reload) throw std::runtime_error("reload exploded");
    return Ok();
  }
  Status OnStop() override { return Ok(); }
  const CommandTable& Commands() override { return table_; }

  int enables = 0, disables = 0, reloads = 0;
  bool throw_on_reload = false;

 private:
  ModuleWorkerState state_;
  CommandTable table_;
};

struct Fixture {
  // The framework's initializer copies this pointer, so pa must be declared before fw.
  std::shared_ptr<Module> pa = std::make_shared<Module>("ProcessAnalysis");
  int loads = 0;
  bool fail_load = false;
  // The loader captures this, so a Fixture must stay where it was built. It reads fail_load on
  // each call, which lets a test set the flag after construction.
  Framework fw{{pa}, {}, [this](ConfigStore& store, ModuleWorkerState&) -> Status {
                 ++loads;
                 (void)store.LoadJsonText(R"({"core": {"module_enabled": 1}})");
                 // The store has already been filled at this point, so the failure has to be
                 // recognised by the status and not by an empty store.
                 if (fail_load) return Fail("could not load user config: broken");
                 return Ok();
               }};
  CommandData Cmd(std::string module, std::string cls, ValueList args = {}) {
    CommandData d;
    d.Id = "c1";
    d.ModuleName = std::move(module);
    d.ClassName = std::move(cls);
    d.Args = std::move(args);
    return d;
  }
};

TEST(ExecuteCommand, CoreCommandsMatchIgnoringCase) {
  Fixture f;
  // Module and class name are both in lower case here. The arguments are module name, state and
  // sender; state 1 leads to one OnEnable call and sets IsEnabled.
  EXPECT_TRUE(
      ExecuteCommand(f.fw, f.Cmd("system", "moduleturnonoffcommand", {"ProcessAnalysis", int64_t{1}, "Dashboard"})));
  EXPECT_EQ(f.pa->enables, 1);
  EXPECT_TRUE(f.pa->GetModuleWorkerState().IsEnabled);
}

// Each row breaks one rule. The types are strict: a state of 1.0 is refused although it equals 1,
// because an int64_t is required, and the message prints it as 1. An integer 2 passes the type
// check and fails on its value.
TEST(ExecuteCommand, TurnOnOffArgumentChecks) {
  struct Case {
    ValueList args;
    std::string error;
  } cases[] = {
      {{"ProcessAnalysis", int64_t{1}}, "number of arguments invalid for TurnOnOffCommand: got 2, expected at least 3"},
      {{1.0, int64_t{1}, "x"}, "invalid argument for TurnOnOffCommand [moduleName: 1]"},
      {{"ProcessAnalysis", 1.0, "x"}, "invalid argument for TurnOnOffCommand [moduleState: 1]"},
      {{"ProcessAnalysis", int64_t{2}, "x"}, "invalid state for TurnOnOffCommand [moduleState: 2]"},
      {{"ProcessAnalysis", int64_t{0}, true}, "invalid argument for TurnOnOffCommand [from: true]"},
      {{"Nope", int64_t{1}, "x"}, "invalid module: [Nope]"},
  };
  for (auto& c : cases) {
    // A fresh fixture and log per row keep an earlier row's state or log line from satisfying a
    // later check.
    Fixture f;
    testing::LogCapture log;
    auto s = ExecuteCommand(f.fw, f.Cmd("System", "ModuleTurnOnOffCommand", c.args));
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
    // The caller gets the bare error, while the log line adds the command's module and class in
    // front of it.
    EXPECT_TRUE(log.Contains("Error: Error while executing CORE command [System.ModuleTurnOnOffCommand]: " + c.error));
  }
}

TEST(ExecuteCommand, ModuleCommandsNeedTheExactNameAndAreQueued) {
  Fixture f;
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(ExecuteCommand(f.fw, f.Cmd("ProcessAnalysis", "StatusCommand")));
  // Nothing in this test runs the module's work, so the length equals the 12 commands accepted.
  EXPECT_EQ(f.pa->GetModuleWorkerState().QueueLength(), 12u);
  // Unlike core and common commands, a queued command gets no case folding of the module name.
  auto s = ExecuteCommand(f.fw, f.Cmd("processanalysis", "StatusCommand"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid module: processanalysis");
}

TEST(ExecuteCommand, CommonReloadFindsTheModuleIgnoringCaseAndTakesItFromTheEnd) {
  Fixture f;
  // The lower-case name still finds the module, and the two arguments do not make the reload fail.
  EXPECT_TRUE(ExecuteCommand(f.fw, f.Cmd("processanalysis", "ReloadConfigCommand", {"a", "b"})));
  EXPECT_EQ(f.pa->reloads, 1);
  // The value 1 comes from the JSON in the fixture's loader, so it shows that the loaded store
  // reached the module.
  EXPECT_EQ(f.pa->GetModuleWorkerState().GetConfig().GetInt("core.module_enabled"), 1);
  auto s = ExecuteCommand(f.fw, f.Cmd("Other", "ReloadConfigCommand"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid module: Other");
}

TEST(ExecuteCommand, CommonCommandErrorsAreLoggedAndReturnedFailuresOnlyReported) {
  {
    Fixture f;
    f.fail_load = true;
    testing::LogCapture log;
    auto s = ExecuteCommand(f.fw, f.Cmd("processanalysis", "ReloadConfigCommand"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "could not load user config: broken");
    EXPECT_TRUE(
        log.Contains("Error: Error while executing common command [ReloadConfigCommand] for module "
                     "[processanalysis]: could not load user config: broken"));
    // The hook runs only after a successful load, so a module is not told to reload from a broken
    // config.
    EXPECT_EQ(f.pa->reloads, 0);
  }
  {
    // A failure inside the reload hook is reported by the framework with the
    // stage "reload"; the command returns no error.
    Fixture f;
    f.pa->throw_on_reload = true;
    testing::LogCapture log;
    EXPECT_TRUE(ExecuteCommand(f.fw, f.Cmd("ProcessAnalysis", "ReloadConfigCommand")));
    EXPECT_TRUE(log.Contains("Error: Error occured in module [ProcessAnalysis] reload: reload exploded"));
    EXPECT_FALSE(log.Contains("Error: Error while executing common command"));
  }
}

TEST(ExecuteCommand, ReloadAllNeverFails) {
  Fixture f;
  f.fail_load = true;
  testing::LogCapture log;
  // One module's load failure ends up in the log and the command still succeeds. The stray 1.0
  // argument is not refused either.
  EXPECT_TRUE(ExecuteCommand(f.fw, f.Cmd("framework", "ReloadAllCommand", {1.0})));
  EXPECT_TRUE(
      log.Contains("Error: Failed to reload module [ProcessAnalysis] config: could not load user config: broken"));
  EXPECT_EQ(f.pa->reloads, 0);
}

}  // namespace
}  // namespace vx
