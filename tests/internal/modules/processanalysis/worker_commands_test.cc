// The worker's module commands, driven the way the daemon drives them: a
// command message decoded from JSON, routed by the framework, queued on the
// module and run by its runner thread on a tick. The worker is real and talks
// to a stand-in of the central service; every external program goes to a
// recording runner, and time only moves when the test ticks.

#include "internal/modules/processanalysis/worker.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_common/config_loader.h"
#include "internal/wiring/paths.h"
#include "pkg/agent/commands.h"
#include "pkg/auth/login.h"
#include "pkg/channel/command_message.h"
#include "pkg/task/ticker.h"
#include "support/central_standin.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vx::testing::CentralStandin;
using vx::testing::Fault;
using vx::testing::LogCapture;
using vx::testing::TempDir;
using json = nlohmann::json;

constexpr char kConfigPath[] = "/v2/cloudConfig/server/serverConfigurations/byName/ProcessAnalysis";
constexpr char kErrorPrefix[] = "Error: Error in module [ProcessAnalysis] command [";

const std::vector<std::string> kDefaultUsers = {"root", "wp-toolkit", "vantrixo", "psaadm", "roundcube_sysuser"};

// Answers the package version query of the agent version header and refuses
// everything else, recording every call: no command may reach ps, sudo,
// getent or auditctl.
class RecordingRunner final : public CommandRunner {
 public:
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& = {}) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(argv);
    }
    ExecResult r;
    if (argv == std::vector<std::string>{"apt-cache", "policy", "vantrixo"}) {
      r.out = "vantrixo:\n  Installed: (none)\n  Candidate: 3.12.5-2\n  Version table:\n";
      r.exit_status = 0;
      return r;
    }
    r.exit_status = 127;
    r.error = Error("not available in tests");
    return r;
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
};

// Audit monitoring stays off unless a test switches it on: with the module
// enabled it would install packages and kernel rules.
constexpr char kDefaults[] = R"({"core": {"module_enabled": 0, "python_process_enabled": 1,
  "is_enabled_auditd": 0, "process_names": ["/usr/bin/php", "/usr/local/bin/lsphp"]}})";

class WorkerCommandsTest : public ::testing::Test {
 protected:
  // Everything a test may change goes in before Start.
  void Start() {
    ASSERT_TRUE(standin_.Start());
    api::ServerInfo info;
    info.License = "KEY-1";
    api_ = std::make_shared<api::VantrixoApi>(standin_.url(), info, (dir_ / "downloads").string(),
                                              api::ApiOptions{.Timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(auth::Login(*api_, "KEY-1", false));
    ASSERT_TRUE(container_.RegisterDependency("PackageManager", std::string("apt")));

    WorkerOptions o;
    o.varDir = (dir_ / "var").string();
    o.runningCodesDir = (dir_ / "running_codes").string();
    o.cpuMaxFile = (dir_ / "cgroup/cpu.max").string();
    o.procRoot = (dir_ / "proc").string();
    o.container = &container_;
    o.runner = &runner_;
    o.tickers = idle_.Factory();
    o.validating.updater.baseUrl = standin_.url();
    o.validating.updater.tempDir = dir_.path().string();
    o.evaluation.runningCodesDir = o.runningCodesDir;
    o.evaluation.procRoot = o.procRoot;
    o.evaluation.tickers = idle_.Factory();
    o.vantrixocli = (dir_ / "vantrixocli").string();
    o.audit.control.conf_dirs = {(dir_ / "plugins.d").string()};
    o.auditPluginConf = "af_unix.conf";
    varDir_ = o.varDir;
    // The loader as the daemon builds it, shared with the worker's retry.
    const ConfigLoaderFn loader =
        OwnJsonConfigLoaderFn(ModuleConfigOptions{.varDir = varDir_,
                                                  .defaults = {{kModuleName, defaults_}},
                                                  .schemas = {{kModuleName, &ModuleConfigSchema()}},
                                                  .health = health_});
    o.config.userFile = UserConfigPath(varDir_, kModuleName);
    o.config.cloudFile = CloudConfigPath(o.config.userFile, kModuleName);
    o.config.loader = loader;
    o.config.health = health_;

    worker_ = std::make_shared<WorkerProcessAnalysis>(NewModuleState(), o);
    framework_ = std::make_unique<Framework>(std::vector<ModuleRef>{worker_}, std::vector<FailureHandler>{}, loader,
                                             ticks_.Factory());
    worker_->Attach(framework_.get(), api_);
    framework_->Start();
    // The runner's ticker exists once Init is over.
    tick_ = ticks_.Get(0);
    ASSERT_NE(tick_, nullptr);
    standin_.ClearRequests();
  }

  void TearDown() override {
    if (framework_) {
      framework_->Stop();
      framework_->Join();
    }
    // No command may have started a real system tool; only the version query ran.
    for (const auto& call : runner_.calls()) {
      EXPECT_EQ(call, (std::vector<std::string>{"apt-cache", "policy", "vantrixo"}));
    }
  }

  // The command as it would arrive on the channel (JSON numbers are doubles).
  static CommandData Command(const std::string& module, const std::string& cls, const std::string& argsJson) {
    auto d = DecodeCommandData(
        json{{"id", "t-1"}, {"moduleName", module}, {"className", cls}, {"args", json::parse(argsJson)}});
    EXPECT_TRUE(d) << argsJson;
    return d ? *d : CommandData{};
  }

  // Routes one module command and lets the runner take it; returns the log of that tick.
  std::vector<LogCapture::Entry> Run(const std::string& cls, const std::string& argsJson = "[]") {
    LogCapture log;
    EXPECT_TRUE(ExecuteCommand(*framework_, Command(kModuleName, cls, argsJson)));
    EXPECT_EQ(worker_->GetModuleWorkerState().QueueLength(), 1u);
    EXPECT_TRUE(tick_->TickAndWait());
    EXPECT_EQ(worker_->GetModuleWorkerState().QueueLength(), 0u);
    return log.entries();
  }

  // The error the runner logged for the command, "" when none.
  static std::string ErrorOf(const std::vector<LogCapture::Entry>& log, const std::string& cls) {
    const std::string prefix = kErrorPrefix + cls + "]: ";
    for (const auto& e : log) {
      if (e.message.starts_with(prefix)) return e.message.substr(prefix.size());
    }
    return "";
  }

  static bool Has(const std::vector<LogCapture::Entry>& log, const std::string& needle) {
    for (const auto& e : log) {
      if (e.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // The message logged right after the heading line, which must appear once.
  static std::string ReportAfter(const std::vector<LogCapture::Entry>& log, const std::string& heading) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].message != heading) continue;
      EXPECT_EQ(log[i].severity, google::GLOG_INFO);
      if (i + 1 >= log.size()) break;
      EXPECT_EQ(log[i + 1].severity, google::GLOG_INFO);
      return log[i + 1].message;
    }
    ADD_FAILURE() << "no heading " << heading;
    return "";
  }

  bool Enabled() { return worker_->GetModuleWorkerState().IsEnabled; }

  TempDir dir_;
  CentralStandin standin_{CentralStandin::Options{.license = "KEY-1"}};
  std::shared_ptr<api::VantrixoApi> api_;
  RecordingRunner runner_;  // outlives the pipeline objects the container keeps
  Container container_;
  ManualTickers ticks_;  // the module runner
  ManualTickers idle_;   // the worker's and the evaluation's periodic tasks: never ticked
  std::string defaults_ = kDefaults;
  std::shared_ptr<ConfigHealth> health_ = std::make_shared<ConfigHealth>();
  std::string varDir_;
  std::shared_ptr<WorkerProcessAnalysis> worker_;
  std::unique_ptr<Framework> framework_;
  std::shared_ptr<ManualTicker> tick_;
};

TEST_F(WorkerCommandsTest, OnOffArgumentErrors) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_FALSE(Enabled());
  struct Case {
    std::string cls;
    std::string args;
    std::string error;
    bool reachesSwitch;  // the "Setting module" line is logged before the switch fails
  };
  const std::vector<Case> cases{
      {"ModuleTurnOnOffCommand", R"([])",
       "number of arguments invalid for TurnOnOffCommand: got 0, expected at least 3", false},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", 1])",
       "number of arguments invalid for TurnOnOffCommand: got 2, expected at least 3", false},
      {"ModuleTurnOnOffCommand", R"([7, 1, "Dashboard"])", "invalid argument for TurnOnOffCommand [moduleName: 7]",
       false},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", "on", "Dashboard"])",
       "invalid argument for TurnOnOffCommand [moduleState: on]", false},
      // Only a plain base-10 integer text converts.
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", " 1", "Dashboard"])",
       "invalid argument for TurnOnOffCommand [moduleState:  1]", false},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", true, "Dashboard"])",
       "invalid argument for TurnOnOffCommand [moduleState: true]", false},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", null, "Dashboard"])",
       "invalid argument for TurnOnOffCommand [moduleState: <nil>]", false},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", [1], "Dashboard"])",
       "invalid argument for TurnOnOffCommand [moduleState: [1]]", false},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", 2, "Dashboard"])",
       "invalid state for TurnOnOffCommand [moduleState: 2]", false},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", "-1", "Dashboard"])",
       "invalid state for TurnOnOffCommand [moduleState: -1]", false},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", 1, false])",
       "invalid argument for TurnOnOffCommand [from: false]", false},
      {"ModuleTurnOnOffCommand", R"(["NoSuchModule", 1, "Dashboard"])", "invalid module: [NoSuchModule]", true},
      {"TurnOnOffCommand", R"([2])", "invalid state for TurnOnOffCommand [moduleState: 2]", false},
      {"TurnOnOffCommand", R"(["-5"])", "invalid state for TurnOnOffCommand [moduleState: -5]", false},
      // Numbers beyond the 64-bit range saturate and are refused like any other.
      {"TurnOnOffCommand", R"([1e300])", "invalid state for TurnOnOffCommand [moduleState: 9223372036854775807]",
       false},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", -1e300, "Dashboard"])",
       "invalid state for TurnOnOffCommand [moduleState: -9223372036854775808]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + " " + c.args);
    const auto log = Run(c.cls, c.args);
    EXPECT_EQ(ErrorOf(log, c.cls), c.error);
    EXPECT_EQ(Has(log, "Setting module ["), c.reachesSwitch);
    EXPECT_FALSE(Enabled());
    EXPECT_FALSE(Has(log, "Process Analysis module enabled."));
  }
}

TEST_F(WorkerCommandsTest, OnOffCommandsSwitchTheModule) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_FALSE(Enabled());
  struct Step {
    std::string cls;
    std::string args;
    bool enabled;
    std::string line;  // the switch's log line
  };
  const std::vector<Step> steps{
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", "1", "Dashboard"])", true,
       "Setting module [ProcessAnalysis] to [enabled] from [Dashboard]..."},
      {"ModuleTurnOnOffCommand", R"(["ProcessAnalysis", 0, "Portal"])", false,
       "Setting module [ProcessAnalysis] to [disabled] from [Portal]..."},
      {"TurnOnOffCommand", R"([1])", true, "Setting module [ProcessAnalysis] to [enabled] from [Dashboard]..."},
      {"TurnOnOffCommand", R"([])", false, "Setting module [ProcessAnalysis] to [disabled] from [Dashboard]..."},
      {"TurnOnOffCommand", R"(["1", "ignored"])", true,
       "Setting module [ProcessAnalysis] to [enabled] from [Dashboard]..."},
      // Text that is no integer counts as 0.
      {"TurnOnOffCommand", R"(["on"])", false, "Setting module [ProcessAnalysis] to [disabled] from [Dashboard]..."},
      // The fraction is dropped; the switch finds the module whatever its letter case.
      {"ModuleTurnOnOffCommand", R"(["processanalysis", 1.9, "CLI", "extra"])", true,
       "Setting module [processanalysis] to [enabled] from [CLI]..."},
      {"TurnOnOffCommand", R"([true])", false, "Setting module [ProcessAnalysis] to [disabled] from [Dashboard]..."},
      {"TurnOnOffCommand", R"([1.5])", true, "Setting module [ProcessAnalysis] to [enabled] from [Dashboard]..."},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cls + " " + s.args);
    const auto log = Run(s.cls, s.args);
    EXPECT_EQ(ErrorOf(log, s.cls), "");
    EXPECT_TRUE(Has(log, s.line));
    EXPECT_EQ(Enabled(), s.enabled);
    EXPECT_TRUE(Has(log, s.enabled ? "Process Analysis module enabled." : "Process Analysis module disabled."));
  }

  // A switch to the state the module is in calls no hook.
  const auto log = Run("TurnOnOffCommand", "[1]");
  EXPECT_TRUE(Has(log, "Module [ProcessAnalysis] is already enabled."));
  EXPECT_FALSE(Has(log, "Process Analysis module enabled."));
  EXPECT_TRUE(Enabled());
}

// The framework's own switch takes the state only as an integer, so a JSON
// number fails there while the module's command converts it first.
TEST_F(WorkerCommandsTest, CoreSwitchRefusesJsonNumbersTheModuleCommandConverts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    LogCapture log;
    auto s = ExecuteCommand(*framework_,
                            Command("system", "moduleturnonoffcommand", R"(["ProcessAnalysis", 1, "Dashboard"])"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid argument for TurnOnOffCommand [moduleState: 1]");
    EXPECT_TRUE(
        log.Contains("Error: Error while executing CORE command [System.ModuleTurnOnOffCommand]: "
                     "invalid argument for TurnOnOffCommand [moduleState: 1]"));
    EXPECT_EQ(worker_->GetModuleWorkerState().QueueLength(), 0u);
    EXPECT_FALSE(Enabled());
  }
  const auto log = Run("ModuleTurnOnOffCommand", R"(["ProcessAnalysis", 1, "Dashboard"])");
  EXPECT_EQ(ErrorOf(log, "ModuleTurnOnOffCommand"), "");
  EXPECT_TRUE(Enabled());
}

TEST_F(WorkerCommandsTest, ModuleCommandsNeedTheExactNames) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto s = ExecuteCommand(*framework_, Command("processanalysis", "StatusCommand", "[]"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid module: processanalysis");
  EXPECT_EQ(worker_->GetModuleWorkerState().QueueLength(), 0u);

  const auto log = Run("statuscommand");
  EXPECT_TRUE(Has(log, "Invalid command [statuscommand] for module [ProcessAnalysis]"));
  EXPECT_FALSE(Has(log, "=== Process Analysis Status ==="));
}

TEST_F(WorkerCommandsTest, GetAndLoadCloudConfigDownloadsFixesAndApplies) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto before = worker_->pipeline();
  ASSERT_TRUE(before && before->ps);

  standin_.SetCloudConfig(kModuleName,
                          {{"core", {{"module_enabled", 1}, {"excluded_users", {"alice"}}, {"extra", "kept"}}}});
  const auto log = Run("GetAndLoadCloudConfigCommand", R"(["ignored", 3])");
  EXPECT_EQ(ErrorOf(log, "GetAndLoadCloudConfigCommand"), "");

  // One forced download, with the higher of 3.10.14 and the offered package version.
  const auto requests = standin_.Requests(kConfigPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("X-Vantrixo-Agent-Version"), "3.12.5");
  EXPECT_TRUE(Has(log, "Config loaded successfully"));

  // The saved file got the missing command list; the user list stays as sent.
  const auto file =
      json::parse(vx::testing::ReadFile(std::filesystem::path(varDir_) / "config" / "ProcessAnalysis_config.json"));
  EXPECT_EQ(file["core"]["excluded_users"], json({"alice"}));
  EXPECT_EQ(file["core"]["excluded_commands"].size(), 5u);
  EXPECT_EQ(file["core"]["extra"], "kept");

  // Merged, switched on by "module_enabled", and pushed into the pipeline.
  EXPECT_THAT(worker_->getExcludedUsers(), ElementsAre("alice"));
  EXPECT_THAT(worker_->getExcludedCommands(),
              ElementsAre("php.*artisan ", "magento .*cron:run", "wp-toolkit/plib/vendor/wp-cli/wpt-wp-cli.php",
                          "wp-cron.php", "crons/cron.php"));
  EXPECT_EQ(worker_->GetModuleWorkerState().GetConfig().GetStringList("core.process_names").size(), 2u);
  EXPECT_TRUE(Enabled());
  EXPECT_TRUE(Has(log, "Process Analysis module enabled."));
  auto validating = worker_->validating();
  ASSERT_NE(validating, nullptr);
  EXPECT_THAT(*validating->ExcludedUsers(), ElementsAre("alice"));
  EXPECT_TRUE(Has(log, "Reloaded excluded users (1):"));
  auto after = worker_->pipeline();
  ASSERT_TRUE(after && after->ps);
  EXPECT_NE(after->ps, before->ps);

  // The central switch keeps the module on although the file says off ...
  standin_.SetCloudConfig(kModuleName, {{"core", {{"module_enabled", 0}}}});
  standin_.SetModuleEnabled(kModuleName, true);
  Run("GetAndLoadCloudConfigCommand");
  EXPECT_TRUE(Enabled());
  // ... and with both off it goes off.
  standin_.SetModuleEnabled(kModuleName, false);
  const auto off = Run("GetAndLoadCloudConfigCommand");
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(Has(off, "Process Analysis module disabled."));
  // The file had lost its user list: the defaults came back.
  EXPECT_THAT(worker_->getExcludedUsers(), ElementsAreArray(kDefaultUsers));
  EXPECT_THAT(*validating->ExcludedUsers(), ElementsAreArray(kDefaultUsers));
}

TEST_F(WorkerCommandsTest, GetAndLoadCloudConfigRestoresEmptyUserList) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<std::pair<json, std::vector<std::string>>> cases{
      {{{"core", {{"excluded_users", {"solo"}}}}}, {"solo"}},
      {{{"core", {{"excluded_users", json::array()}}}}, kDefaultUsers},
      {{{"core", {{"excluded_users", {1, 2}}}}}, kDefaultUsers},
      {{{"other", 1}}, kDefaultUsers},
  };
  for (const auto& [result, users] : cases) {
    SCOPED_TRACE(result.dump());
    standin_.SetCloudConfig(kModuleName, result);
    const auto log = Run("GetAndLoadCloudConfigCommand");
    EXPECT_TRUE(Has(log, "Config loaded successfully"));
    EXPECT_THAT(worker_->getExcludedUsers(), ElementsAreArray(users));
  }
  // A downloaded file without "core" gains one with just the two lists.
  const auto file =
      json::parse(vx::testing::ReadFile(std::filesystem::path(varDir_) / "config" / "ProcessAnalysis_config.json"));
  EXPECT_EQ(file["other"], 1);
  ASSERT_TRUE(file["core"].is_object());
  EXPECT_EQ(file["core"].size(), 2u);
  EXPECT_EQ(file["core"]["excluded_users"], json(kDefaultUsers));
}

TEST_F(WorkerCommandsTest, FailedDownloadKeepsTheConfigurationAndStillReloads) {
  standin_.SetCloudConfig(kModuleName, {{"core", {{"excluded_users", {"alice"}}}}});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_THAT(worker_->getExcludedUsers(), ElementsAre("alice"));

  standin_.SetCloudConfig(kModuleName, {{"core", {{"excluded_users", {"bob"}}, {"module_enabled", 1}}}});
  standin_.SetFault(kConfigPath, Fault{.status = 500, .body = R"({"message":"down"})"});
  const auto log = Run("GetAndLoadCloudConfigCommand");
  EXPECT_EQ(ErrorOf(log, "GetAndLoadCloudConfigCommand"), "");
  bool logged = false;
  for (const auto& e : log) {
    if (e.message.starts_with("Error while downloading cloud config: ")) {
      logged = true;
      EXPECT_EQ(e.severity, google::GLOG_ERROR);
      EXPECT_THAT(e.message, HasSubstr("500"));
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(Has(log, "Config loaded successfully"));
  EXPECT_THAT(worker_->getExcludedUsers(), ElementsAre("alice"));
  EXPECT_FALSE(Enabled());
  // The reload hook still ran with the configuration in force.
  EXPECT_TRUE(Has(log, "Reloaded excluded users (1):"));
}

TEST_F(WorkerCommandsTest, RunModuleOptionReloadsOnlyForReload) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string args;
    bool reloads;
  };
  const std::vector<Case> cases{
      {R"(["reload"])", true},  {R"(["reload", "more"])", true},
      {R"(["Reload"])", false}, {R"(["RELOAD"])", false},
      {R"([])", false},         {R"([1])", false},
      {R"([null])", false},     {R"([" reload"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    standin_.ClearRequests();
    const auto log = Run("RunModuleOptionCommand", c.args);
    EXPECT_EQ(ErrorOf(log, "RunModuleOptionCommand"), "");
    EXPECT_EQ(Has(log, "Reloading config"), c.reloads);
    EXPECT_EQ(standin_.Requests(kConfigPath).size(), c.reloads ? 1u : 0u);
    EXPECT_EQ(Has(log, "Config loaded successfully"), c.reloads);
    EXPECT_EQ(Has(log, "Reloaded excluded users"), c.reloads);
  }
}

TEST_F(WorkerCommandsTest, GetModuleConfigLogsTheSwitchesAsSortedJson) {
  standin_.SetCloudConfig(kModuleName,
                          {{"core", {{"excluded_users", {"alice", "bob"}}, {"excluded_commands", {"wp-cron.php"}}}}});
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto log = Run("GetModuleConfigCommand", R"(["ignored"])");
  EXPECT_EQ(ErrorOf(log, "GetModuleConfigCommand"), "");
  EXPECT_EQ(ReportAfter(log, "\n=== Process Analysis Configuration ==="),
            R"({
  "excluded_commands": [
    "wp-cron.php"
  ],
  "excluded_users": [
    "alice",
    "bob"
  ],
  "exec_source": "auto",
  "is_enabled_auditd": false,
  "module_enabled": 0,
  "process_names": [
    "/usr/bin/php",
    "/usr/local/bin/lsphp"
  ],
  "python_process_enabled": true
})");
}

TEST_F(WorkerCommandsTest, GetModuleConfigWritesMissingListsEmpty) {
  // Nothing downloaded and no lists in the defaults.
  defaults_ = R"({"core": {"is_enabled_auditd": 1}})";
  standin_.SetFault(kConfigPath, Fault{.status = 503});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_FALSE(Enabled());
  const auto log = Run("GetModuleConfigCommand");
  EXPECT_EQ(ReportAfter(log, "\n=== Process Analysis Configuration ==="),
            R"({
  "excluded_commands": [],
  "excluded_users": [],
  "exec_source": "auto",
  "is_enabled_auditd": true,
  "module_enabled": 0,
  "process_names": [],
  "python_process_enabled": false
})");
}

TEST_F(WorkerCommandsTest, StatusLogsFlatConfigurationAndRules) {
  standin_.SetCloudConfig(kModuleName, {{"core", {{"excluded_users", {"alice"}}}}, {"extra", {{"deep", {{"n", 5}}}}}});
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto log = Run("StatusCommand", "[1, 2]");
  EXPECT_EQ(ErrorOf(log, "StatusCommand"), "");
  const std::string text = ReportAfter(log, "\n=== Process Analysis Status ===");
  const json report = json::parse(text);
  // Keys in alphabetical order, two blanks per level.
  EXPECT_EQ(report.dump(2), text);
  EXPECT_EQ(report.size(), 6u);
  // Audit monitoring is off here: no stream to report.
  EXPECT_TRUE(report["audit_stream"].is_null());
  // The mode, and the counters of the status file.
  EXPECT_EQ(report["mode"], "enforcing");
  EXPECT_EQ(report["status"]["mode"], "enforcing");
  EXPECT_EQ(report["status"]["kills"], 0);

  const json& raw = report["raw_config"];
  EXPECT_EQ(raw["core.excluded_users"], json({"alice"}));
  EXPECT_EQ(raw["core.is_enabled_auditd"], 0);
  EXPECT_EQ(raw["core.process_names"], json({"/usr/bin/php", "/usr/local/bin/lsphp"}));
  EXPECT_EQ(raw["extra.deep.n"], 5);
  EXPECT_FALSE(raw.contains("core"));
  EXPECT_FALSE(raw.contains("extra"));

  const auto loaded = worker_->validating()->ValidationRules();
  ASSERT_TRUE(loaded && !loaded->empty());
  EXPECT_EQ(report["validation_rules_count"], loaded->size());
  const json& rules = report["validation_rules"];
  ASSERT_TRUE(rules.is_array());
  ASSERT_EQ(rules.size(), loaded->size());
  for (size_t i = 0; i < rules.size(); ++i) {
    const json& r = rules[i];
    const Rule& want = (*loaded)[i];
    // Which keys a rule has; their order in the text is what the comparison of
    // the dumped report above checks (a parsed object always lists them sorted).
    std::set<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"action", "description", "name", "path_capture_group", "regex", "type",
                                           "validate_path_exists"}));
    EXPECT_EQ(r["name"], want.Name);
    EXPECT_EQ(r["regex"], want.Regex);
    EXPECT_EQ(r["action"], want.Action);
    EXPECT_EQ(r["type"], want.Type);
    EXPECT_TRUE(r["path_capture_group"].is_number_integer());
    EXPECT_EQ(r["path_capture_group"], want.PathCaptureGroup);
    EXPECT_TRUE(r["validate_path_exists"].is_boolean());
  }
}

TEST_F(WorkerCommandsTest, StatusWithoutRulesLogsNull) {
  // A rules file that is no rules file: nothing loads until an update.
  std::filesystem::create_directories(dir_ / "var/ProcessAnalysis");
  vx::testing::WriteFile(dir_ / "var/ProcessAnalysis/rules.json", "not json");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(worker_->validating()->ValidationRules() == nullptr || worker_->validating()->ValidationRules()->empty());
  const auto log = Run("StatusCommand");
  const std::string text = ReportAfter(log, "\n=== Process Analysis Status ===");
  EXPECT_THAT(text, HasSubstr("\n  \"validation_rules\": null,\n  \"validation_rules_count\": 0\n}"));
  EXPECT_TRUE(json::parse(text)["raw_config"].contains("core.module_enabled"));
}

}  // namespace
}  // namespace vx::processanalysis

namespace vx::processanalysis {
namespace {

// The worker's task that runs every `seconds`.
std::shared_ptr<ManualTicker> TaskTicker(const ManualTickers& tickers, std::chrono::seconds seconds) {
  for (size_t i = 0; i < tickers.Count(); ++i) {
    if (auto t = tickers.Get(i); t && t->interval() == seconds) return t;
  }
  return nullptr;
}

// A module file broken by hand does not switch protection off: the module
// starts on the copy that loaded last, says so in its status, and takes the
// file up again as soon as it is fixed (with the cloud layer merged again).
TEST_F(WorkerCommandsTest, BrokenConfigRunsOnTheLastGoodCopyUntilTheFileIsFixed) {
  const std::filesystem::path user = UserConfigPath((dir_ / "var").string(), kModuleName);
  std::filesystem::create_directories(user.parent_path());
  vx::testing::WriteFile(LastGoodConfigPath(user.string()), R"({"core": {"process_names": ["/opt/php7/bin/php"]}})");
  vx::testing::WriteFile(user, R"({"core": {"process_names": [)");
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(worker_->Settings().processNames, std::vector<std::string>{"/opt/php7/bin/php"});
  // The cloud layer, merged at start, is in force too.
  EXPECT_EQ(worker_->Settings().excludedUsers, kDefaultUsers);
  const json status = json::parse(vx::testing::ReadFile(StatusFilePath(varDir_)));
  EXPECT_FALSE(status["config"]["valid"].get<bool>()) << status.dump(2);
  EXPECT_EQ(status["config"]["load_failures"], 1u);
  EXPECT_NE(StatusForPerson(status).find("Configuration: NOT LOADED"), std::string::npos);

  auto scan = TaskTicker(idle_, std::chrono::seconds(WorkerProcessAnalysis::kScanInterval));
  ASSERT_NE(scan, nullptr);
  LogCapture log;
  ASSERT_TRUE(scan->TickAndWait());
  EXPECT_FALSE(log.Contains("changed; loading it again"));

  const std::string fixedText = R"({"core": {"process_names": ["/opt/php8/bin/php"], "exclude_users": []}})";
  vx::testing::WriteFile(user, fixedText);
  ASSERT_TRUE(scan->TickAndWait());
  EXPECT_TRUE(log.Contains("changed; loading it again"));
  EXPECT_EQ(worker_->Settings().processNames, std::vector<std::string>{"/opt/php8/bin/php"});
  EXPECT_EQ(worker_->Settings().excludedUsers, kDefaultUsers);
  EXPECT_TRUE(log.Contains("core.exclude_users: unknown key"));
  const json fixed = json::parse(vx::testing::ReadFile(StatusFilePath(varDir_)));
  EXPECT_TRUE(fixed["config"]["valid"].get<bool>()) << fixed.dump(2);
  EXPECT_EQ(fixed["config"]["problems"].size(), 1u);
  EXPECT_EQ(vx::testing::ReadFile(LastGoodConfigPath(user.string())), fixedText);
  // Loaded once: a further tick leaves it alone.
  ASSERT_TRUE(scan->TickAndWait());
  EXPECT_EQ(log.Count("changed; loading it again"), 1);
}

}  // namespace
}  // namespace vx::processanalysis
