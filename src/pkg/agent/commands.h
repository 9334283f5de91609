#pragma once
// Routing of one command: core commands run at once on the caller's thread,
// common commands ("*" prefix) run for the named module, everything else is
// queued on the module.

#include "pkg/messaging/command_message.h"
#include "pkg/modules/framework.h"

namespace vx {

[[nodiscard]] Status ExecuteCommand(Framework& framework, const CommandData& command);

// Core handlers; reachable through the core table and, for the on/off switch,
// from a module's own commands.
[[nodiscard]] Status TurnOnOffCommand(Framework& framework, const ValueList& args);
[[nodiscard]] Status ReloadAllCommand(Framework& framework, const ValueList& args);
[[nodiscard]] Status ReloadCommand(Framework& framework, const ValueList& args);

}  // namespace vx
