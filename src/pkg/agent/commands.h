#pragma once
// Routing of one command: core commands run at once on the caller's thread,
// common commands ("*" prefix) run for the named module, everything else is
// queued on the module.

#include <memory>

#include "pkg/agent/agent.h"
#include "pkg/channel/command_message.h"
#include "pkg/modules/framework.h"
#include "pkg/util/thread_annotations.h"

namespace vx {

[[nodiscard]] Status ExecuteCommand(Framework& framework, const CommandData& command);

// Core handlers; reachable through the core table and, for the on/off switch,
// from a module's own commands.
[[nodiscard]] Status TurnOnOffCommand(Framework& framework, const ValueList& args);
[[nodiscard]] Status ReloadAllCommand(Framework& framework, const ValueList& args);
[[nodiscard]] Status ReloadCommand(Framework& framework, const ValueList& args);

// The command channels subscribe before the agent exists (they are shared
// services registered ahead of the bootstrap); commands that arrive before
// Bind find no module and are refused like any command for an unknown one.
class CommandRouter {
 public:
  void Bind(std::shared_ptr<Agent> agent);
  [[nodiscard]] Status Execute(const CommandData& command) const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<Agent> agent_ GUARDED_BY(mu_);
};

}  // namespace vx
