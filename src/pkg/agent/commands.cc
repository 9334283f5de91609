/*
 * Decides where a received command runs: directly on the calling thread through a core handler, or
 * by handing it to the worker state of the module it names. CommandRouter holds the agent given to
 * Bind and refuses commands until there is one; ExecuteCommand then tries the core table first and
 * the modules second. The handlers take positional arguments and check them themselves, since the
 * table gives them all one signature.
 */
#include "pkg/agent/commands.h"

#include <array>
#include <functional>

#include <glog/logging.h>

#include "pkg/util/strings.h"

namespace vx {
namespace {

using CoreHandler = Status (*)(Framework&, const ValueList&);

struct CoreEntry {
  const char* key;
  CoreHandler handler;
};

// Fixed at start; "*" marks a command common to every module.
constexpr std::array<CoreEntry, 3> kCoreTable = {{
    {"System.ModuleTurnOnOffCommand", &TurnOnOffCommand},
    {"framework.ReloadAllCommand", &ReloadAllCommand},
    {"*.ReloadConfigCommand", &ReloadCommand},
}};

// Rethrowing is the way to reach the object behind an exception_ptr; the second catch covers
// thrown values not derived from std::exception, such as an int.
std::string FailureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Status ExecuteCommand(Framework& framework, const CommandData& command) {
  const std::string display = command.ModuleName + "." + command.ClassName;
  for (const auto& entry : kCoreTable) {
    const std::string_view key = entry.key;
    const auto dot = key.find('.');
    // Split at the first dot: "*.ReloadConfigCommand" gives "*" and "ReloadConfigCommand".
    const std::string_view prefix = key.substr(0, dot), name = key.substr(dot + 1);
    // A common command is matched by class name alone; the module name only selects its target, so
    // an unknown module fails here without trying the rest of the table.
    if (prefix == "*" && EqualFold(name, command.ClassName)) {
      ModuleRef module = framework.GetModule(command.ModuleName);
      if (!module) return Fail("invalid module: {}", command.ModuleName);
      // The command is const, so its arguments are copied. The module goes last because
      // ReloadCommand reads the last argument: ["a"] becomes ["a", module].
      ValueList args = command.Args;
      args.emplace_back(module);
      try {
        if (auto s = entry.handler(framework, args); !s) {
          LOG(INFO) << "Error: Error while executing common command [" << name << "] for module [" << command.ModuleName
                    << "]: " << s.error();
          return s;
        }
      } catch (...) {
        // A returned error goes back to the caller, but a thrown exception is reported to the
        // framework and the command then yields Ok.
        framework.ReportFailure(module.get(), key, FailureText(std::current_exception()));
      }
      return Ok();
    }
    if (prefix != "*" && EqualFold(display, key)) {
      try {
        if (auto s = entry.handler(framework, command.Args); !s) {
          LOG(INFO) << "Error: Error while executing CORE command [" << key << "]: " << s.error();
          return s;
        }
      } catch (...) {
        // A core command belongs to no single module, hence the null one.
        framework.ReportFailure(nullptr, key, FailureText(std::current_exception()));
      }
      return Ok();
    }
  }
  for (const auto& module : framework.Modules()) {
    // Compared exactly, unlike the core names, which go through EqualFold.
    if (module->GetModuleWorkerState().GetName() == command.ModuleName) {
      // Ok means the command was handed over; how the module fares with it is not seen here.
      module->GetModuleWorkerState().PushCommand(ModuleCommand{command.ClassName, command.Args});
      return Ok();
    }
  }
  return Fail("invalid module: {}", command.ModuleName);
}

void CommandRouter::Bind(std::shared_ptr<Agent> agent) {
  MutexLock lock(mu_);
  agent_ = std::move(agent);
}

Status CommandRouter::Execute(const CommandData& command) const {
  std::shared_ptr<Agent> agent;
  {
    // The lock covers only the copy of the pointer. That copy keeps the agent alive while the
    // command runs, and a slow handler does not hold up Bind.
    MutexLock lock(mu_);
    agent = agent_;
  }
  if (!agent) return Fail("invalid module: {} (the agent is still starting)", command.ModuleName);
  return ExecuteCommand(agent->framework(), command);
}

Status TurnOnOffCommand(Framework& framework, const ValueList& args) {
  // Expected order: module name, state, sender. Arguments beyond the third are ignored.
  if (args.size() < 3) {
    return Fail("number of arguments invalid for TurnOnOffCommand: got {}, expected at least {}", args.size(), 3);
  }
  const auto* name = args[0].As<std::string>();
  if (name == nullptr) return Fail("invalid argument for TurnOnOffCommand [moduleName: {}]", args[0].ToText());
  const auto* state = args[1].As<int64_t>();
  if (state == nullptr) return Fail("invalid argument for TurnOnOffCommand [moduleState: {}]", args[1].ToText());
  // For example, 1 enables the module, 0 disables it and 2 is refused before the framework is
  // touched.
  if (*state != 0 && *state != 1) return Fail("invalid state for TurnOnOffCommand [moduleState: {}]", *state);
  const auto* from = args[2].As<std::string>();
  if (from == nullptr) return Fail("invalid argument for TurnOnOffCommand [from: {}]", args[2].ToText());
  LOG(INFO) << "Setting module [" << *name << "] to [" << (*state == 1 ? "enabled" : "disabled") << "] from [" << *from
            << "]...";
  return *state == 1 ? framework.EnableModule(*name) : framework.DisableModule(*name);
}

Status ReloadAllCommand(Framework& framework, const ValueList&) {
  for (const auto& module : framework.Modules()) {
    // One module's failure is logged and the loop goes on, so the remaining modules still reload
    // and the result is Ok.
    if (auto s = framework.ReloadModuleConfigs(module); !s) {
      LOG(INFO) << "Error: Failed to reload module [" << module->GetModuleWorkerState().GetName()
                << "] config: " << s.error();
    }
  }
  return Ok();
}

Status ReloadCommand(Framework& framework, const ValueList& args) {
  // Covers an empty list, a last argument of another type and a null module reference alike.
  const ModuleRef* module = args.empty() ? nullptr : args.back().As<ModuleRef>();
  if (module == nullptr || !*module) return Fail("invalid module: ");
  return framework.ReloadModuleConfigs(*module);
}

}  // namespace vx
