#pragma once
// What the daemon holds about one listed process besides its record: the
// handle on the process and what its exact command line runs. It travels with
// the record through grouping, enrichment and evaluation and never reaches
// the wire.

#include <memory>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/scan/invocation.h"
#include "internal/modules/processanalysis/scan/pin.h"
#include "internal/modules/processanalysis/scan/script_file.h"

namespace vx::processanalysis {

struct ProcessEvidence {
  std::shared_ptr<ProcessHandle> handle;
  Interpreter interpreter = Interpreter::None;
  std::string interpreterPath;
  Invocation invocation;  // what runs: from the audit record when there is one, else from the exact arguments
  // The command line was longer than was read and what runs could not be
  // told from what was (the process is left alone, and counted).
  bool commandLineCut = false;
  ScriptRef script;     // how to find the script file, when one runs
  std::string rootKey;  // "" when the process sees the daemon's files
};

}  // namespace vx::processanalysis

namespace vx::processanalysis {

// What enrichment found for a group's script, through its first process.
struct GroupEvidence {
  ScriptFile file;
  bool located = false;  // a script was looked for (the group runs one)
};

}  // namespace vx::processanalysis
