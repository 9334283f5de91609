#pragma once
// The command channel's payloads: bytes in, the command to run out. Pure: no
// I/O, no logging, no clock (the caller passes the time).

#include <cstdint>
#include <string_view>

#include "pkg/channel/command_message.h"
#include "pkg/util/error.h"

namespace vx {

// Parses one payload into a command message: an envelope (its command data
// names a module) is used as it is; anything else is a short form, completed
// and wrapped in a new envelope whose "sentAt" is `now`. `findModuleName`
// re-targets short forms on a shared channel. The error is the decoder's.
[[nodiscard]] Result<CommandMessage> parseMessage(std::string_view payload, std::string_view findModuleName,
                                                  int64_t now);

// The command a message runs: its own command data, or for a
// "ModuleCommandDispatcherCommand" the command its first three arguments name
// (module, command, argument list). The error says why a dispatcher message
// cannot be dispatched.
[[nodiscard]] Result<CommandData> CommandToRun(const CommandData& data);

}  // namespace vx
