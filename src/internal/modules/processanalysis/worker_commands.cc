// The module's commands, as they arrive on its command channel.

#include <charconv>
#include <cmath>
#include <limits>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/worker.h"
#include "pkg/agent/commands.h"
#include "pkg/util/logging.h"

namespace vx::processanalysis {
namespace {

// A state number with its fraction dropped. A number beyond the 64-bit range
// (a JSON number may be 1e300) saturates instead of converting undefinedly;
// either way the switch refuses it.
int64_t DropFraction(double d) {
  // 2^63 is exact as a double, while the largest int64_t, 2^63 - 1, is not and would round up to
  // it. So the upper test uses >= and the lower one a plain <, since -2^63 itself still fits. NaN
  // must be caught by name because it fails both comparisons and would reach the cast. Otherwise
  // the cast cuts towards zero: 1.9 gives 1 and -0.5 gives 0.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(d) || d < -kLimit) return std::numeric_limits<int64_t>::min();
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

// Accepts a decimal number only when it fills the whole text: "1" and "-3" pass, while "", " 1",
// "+1", "1.5" and "1x" fail, as does a number too large for 64 bits. After a failure `*out` can
// still have changed ("12x" leaves 12 there), so callers must not use it unless true came back.
bool ParseInt64(const std::string& s, int64_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

// Each handler captures `this`, so the table must not be used after the worker is gone. The keys
// are the command names as they arrive on the channel; a new command needs its entry here as well
// as its method.
CommandTable WorkerProcessAnalysis::CommandHandlers() {
  auto bind = [this](Status (WorkerProcessAnalysis::*fn)(const ValueList&)) {
    return [this, fn](const ValueList& args) { return (this->*fn)(args); };
  };
  return {
      {"ModuleTurnOnOffCommand", bind(&WorkerProcessAnalysis::ModuleTurnOnOffCommand)},
      {"TurnOnOffCommand", bind(&WorkerProcessAnalysis::TurnOnOffCommand)},
      {"GetAndLoadCloudConfigCommand", bind(&WorkerProcessAnalysis::GetAndLoadCloudConfigCommand)},
      {"RunModuleOptionCommand", bind(&WorkerProcessAnalysis::RunModuleOptionCommand)},
      {"GetModuleConfigCommand", bind(&WorkerProcessAnalysis::GetModuleConfigCommand)},
      {"StatusCommand", bind(&WorkerProcessAnalysis::StatusCommand)},
  };
}

Status WorkerProcessAnalysis::ModuleTurnOnOffCommand(const ValueList& args) {
  if (!framework_) return Fail("module runner not attached");
  ValueList a = args;
  if (a.size() >= 2) {
    if (const auto* text = a[1].As<std::string>()) {
      int64_t v = 0;
      if (ParseInt64(*text, &v)) a[1] = v;
    } else if (const auto* d = a[1].As<double>()) {
      a[1] = DropFraction(*d);
    }
  }
  // The vx:: is needed: inside this class the plain name finds the member TurnOnOffCommand, which
  // takes other arguments.
  return vx::TurnOnOffCommand(*framework_, a);
}

// Takes the state alone, as first argument, and supplies the module name and "Dashboard" itself. A
// missing argument, text that is no number or a value of another type all count as state 0: "1"
// gives 1, "on" gives 0.
Status WorkerProcessAnalysis::TurnOnOffCommand(const ValueList& args) {
  if (!framework_) return Fail("module runner not attached");
  int64_t state = 0;
  if (!args.empty()) {
    if (const auto* text = args[0].As<std::string>()) {
      // The reset matters: ParseInt64 may have stored the leading digits of a text it then
      // refused, so "1x" would otherwise pass as 1.
      if (!ParseInt64(*text, &state)) state = 0;
    } else if (const auto* i = args[0].As<int64_t>()) {
      state = *i;
    } else if (const auto* d = args[0].As<double>()) {
      state = DropFraction(*d);
    }
  }
  return vx::TurnOnOffCommand(*framework_, {kModuleName, state, "Dashboard"});
}

// The download comes first, so that the settings read below are those in force after it. A module
// that is already on is enabled again even if the settings do not say 1; it is disabled only when
// neither holds. The reload follows in every case, also without a framework. All results are
// dropped, so the command answers Ok even when one of these steps failed.
Status WorkerProcessAnalysis::GetAndLoadCloudConfigCommand(const ValueList&) {
  DownloadConfigNow();
  if (framework_) {
    if (getModuleStatus() || Settings().moduleEnabled == 1) {
      (void)framework_->EnableModule(kModuleName);
    } else {
      (void)framework_->DisableModule(kModuleName);
    }
  }
  (void)OnReload();
  return Ok();
}

// Only the exact text "reload" as first argument does anything; any other option, or none, is
// answered with Ok and no action.
Status WorkerProcessAnalysis::RunModuleOptionCommand(const ValueList& args) {
  if (!args.empty()) {
    if (const auto* option = args[0].As<std::string>(); option && *option == "reload") {
      LOG(INFO) << "Reloading config";
      return GetAndLoadCloudConfigCommand(args);
    }
  }
  return Ok();
}

namespace {

// Keys sorted (nlohmann's object), two-blank indentation; invalid UTF-8 in a
// user-controlled value makes dump throw.
Status LogJsonReport(const char* title, const nlohmann::json& j) {
  std::string text;
  try {
    text = j.dump(2);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Error marshaling config to JSON: " << e.what();
    return Fail("{}", e.what());
  }
  // The heading's and the JSON's line breaks are layout (JSON escapes its values').
  LOG(INFO) << logging::Layout{title};
  LOG(INFO) << logging::Layout{text};
  return Ok();
}

}  // namespace

Status WorkerProcessAnalysis::GetModuleConfigCommand(const ValueList&) {
  // One snapshot for all the fields, so a configuration change halfway cannot mix old and new
  // values in the report.
  const ModuleSettings s = Settings();
  nlohmann::json j = nlohmann::json::object();
  j["excluded_commands"] = s.excludedCommands;
  j["excluded_users"] = s.excludedUsers;
  j["exec_source"] = s.execSource.empty() ? "auto" : s.execSource;
  j["is_enabled_auditd"] = s.auditEnabled;
  j["module_enabled"] = s.moduleEnabled;
  j["process_names"] = s.processNames;
  j["python_process_enabled"] = s.pythonEnabled;
  return LogJsonReport("\n=== Process Analysis Configuration ===", j);
}

namespace {

// Turns nested objects into one level with dotted keys: {"a":{"b":1,"c":{}}} gives "a.b": 1 and
// "a.c": {}. Arrays and empty objects are kept whole as values, so an empty section still shows
// up. An empty root has no key to go under and adds nothing.
void Flatten(const nlohmann::json& node, const std::string& prefix, nlohmann::json& out) {
  if (node.is_object() && !node.empty()) {
    for (const auto& [k, v] : node.items()) Flatten(v, prefix.empty() ? k : fmt::format("{}.{}", prefix, k), out);
    return;
  }
  if (!prefix.empty()) out[prefix] = node;
}

}  // namespace

Status WorkerProcessAnalysis::StatusCommand(const ValueList&) {
  nlohmann::json raw = nlohmann::json::object();
  Flatten(state_->GetConfig().Snapshot(), "", raw);
  nlohmann::json j = nlohmann::json::object();
  j["raw_config"] = raw;
  // Stays null, with a count of 0, both when there is no validating analyzer yet (before Init) and
  // when its rule list is missing or empty.
  nlohmann::json rules = nullptr;
  size_t count = 0;
  if (auto v = validating()) {
    auto list = v->ValidationRules();
    if (list && !list->empty()) {
      rules = nlohmann::json::array();
      for (const auto& r : *list) {
        rules.push_back({{"action", r.Action},
                         {"description", r.Description},
                         {"name", r.Name},
                         {"path_capture_group", r.PathCaptureGroup},
                         {"regex", r.Regex},
                         {"type", r.Type},
                         {"validate_path_exists", r.ValidatePathExists}});
      }
      count = list->size();
    }
  }
  j["validation_rules"] = rules;
  j["validation_rules_count"] = count;
  j["audit_stream"] = AuditStreamStatus();
  j["mode"] = options_.evaluation.reportOnly ? "report-only" : "enforcing";
  // Converting to the plain json type sorts the keys here, whereas the status file keeps the order
  // StatusDocument gives them.
  j["status"] = StatusDocument();
  return LogJsonReport("\n=== Process Analysis Status ===", j);
}

}  // namespace vx::processanalysis
