#pragma once
// A reported start in the terms of the analysis the audit path feeds: the row
// of the process data map that says what the process was started to run,
// read from its arguments at the start and the directory it started in,
// exactly as the row of an audit record is built.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/exec/exec_event.h"
#include "internal/modules/processanalysis/scan/invocation.h"
#include "internal/modules/processanalysis/scan/process_info.h"

namespace vx::processanalysis {

// The arguments to read the start from: the event's own, or, when the source
// had to cut them short, those under /proc (`now`) if they still begin with
// what the source read (the process has not rewritten them).
[[nodiscard]] const std::vector<std::string>& StartArguments(const ExecEvent& event,
                                                             const std::vector<std::string>& now);

// The script (absolute inside the process's root) or the inline code of a
// process that `interpreter` runs with `argv`; nullopt when the start names no script that can be placed and no
// inline code (the analysis then reads the process as the scan does).
[[nodiscard]] std::optional<ProcessDataRow> ExecRow(const ExecEvent& event, Interpreter interpreter,
                                                    const std::vector<std::string>& argv);

// Tells one start apart from another start of the same process (a second
// exec, a change of user): its identity, user, executable and arguments.
[[nodiscard]] uint64_t ExecStartKey(const ExecEvent& event);

}  // namespace vx::processanalysis
