#pragma once
// Tries a rules file on process titles before it goes out to servers: which
// rule decides each title, with what action and type, which file the process
// would be taken to run, which exclusion covers it, and which rules or keys
// of the file can never work. The titles go through the daemon's own steps
// (replay/recorded_process.h), so what this reports is what a scan would do
// with the same rules and exclusions.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/replay/recorded_process.h"
#include "internal/modules/processanalysis/rules/rules.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

// A rule the daemon would leave out (`fatal`: its expression does not
// compile) or that can never decide; or (index 0) a key of the file the
// daemon does not read or cannot read (`fatal`).
struct RuleProblem {
  size_t index = 0;  // 1-based position in the file; 0 for a problem of the file's keys
  std::string name;
  std::string message;
  bool fatal = false;
};

struct TitleDecision {
  std::string title;
  RecordedDecision decision;  // its title as the rules read it
};

// What the scan would leave out before any rule.
struct TestExclusions {
  std::vector<std::string> users;
  std::vector<std::string> commands;
};

struct RulesTest {
  std::optional<Error> parseError;  // the bytes are not a rules file
  size_t ruleCount = 0;             // rules in the file, compiled or not
  std::vector<RuleProblem> problems;
  std::vector<TitleDecision> titles;

  // The file decodes, holds only keys the daemon reads, and every expression compiles.
  [[nodiscard]] bool Valid() const;
};

// Decodes and compiles the rules in `bytes` and decides each title with them
// the way a scan decides a process the audit stream reported (no open files
// to complete a path with). A title is a command line, or a `ps aux` line
// (whose user the excluded users apply to). `cwd` stands in for the working
// directory that relative paths are joined to.
[[nodiscard]] RulesTest TestRules(std::string_view bytes, const std::vector<std::string>& titles,
                                  const std::string& cwd, const TestExclusions& exclusions = {});

// A line of `ps aux` (user, pid, ... command), or a plain title.
[[nodiscard]] RecordedProcess RecordedFromLine(std::string_view line);

// The report for a person: the problems first, then one line per title.
void PrintRulesTest(const RulesTest& test, std::ostream& out);

// How a decided process is shown: "path P" for a script, "path (none: inline
// code)" or "path (none)".
[[nodiscard]] std::string RunsText(const RecordedDecision& d);

}  // namespace vx::processanalysis
