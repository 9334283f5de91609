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

struct ProcessEvidence;

// A file php runs before or after the program (auto_prepend_file,
// auto_append_file): the process is analysed for it as for a script of its
// own, in a group of its own.
struct AroundRun {
  std::string path;                                 // the record's Path
  std::shared_ptr<const ProcessEvidence> evidence;  // the process, running that file
};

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
  std::vector<AroundRun> around;
  // An excluded command pattern matched the program itself: only the files
  // in `around` are analysed.
  bool programExcluded = false;
};

}  // namespace vx::processanalysis

namespace vx::processanalysis {

// What enrichment found for a group's script, through its first process.
struct GroupEvidence {
  ScriptFile file;
  bool located = false;  // a script was looked for (the group runs one)
};

}  // namespace vx::processanalysis
