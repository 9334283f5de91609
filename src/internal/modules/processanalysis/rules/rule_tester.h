#pragma once
// Tries a rules file on process titles before it goes out to servers: which
// rule decides each title, with what action, type and path, and which rules
// can never work. The titles go through the validator's own decision, so what
// this reports is what a scan would do with the same rules.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/rules/rules.h"
#include "internal/modules/processanalysis/stages/validating.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

// A rule the daemon would leave out (`fatal`: its expression does not
// compile) or that can never decide.
struct RuleProblem {
  size_t index = 0;  // 1-based position in the file
  std::string name;
  std::string message;
  bool fatal = false;
};

struct TitleDecision {
  std::string title;              // as the rules read it (TitleText)
  Result<RuleDecision> decision;  // the failure when no rule decides or the path is refused
};

struct RulesTest {
  std::optional<Error> parseError;  // the bytes are not a rules file
  size_t ruleCount = 0;             // rules in the file, compiled or not
  std::vector<RuleProblem> problems;
  std::vector<TitleDecision> titles;

  // The file decodes and every expression compiles.
  [[nodiscard]] bool Valid() const;
};

// Decodes and compiles the rules in `bytes` and decides each title with them
// the way a scan decides a process it found through the audit stream (no open
// files to complete a path with). `cwd` stands in for the working directory
// that "./" paths are joined to.
[[nodiscard]] RulesTest TestRules(std::string_view bytes, const std::vector<std::string>& titles,
                                  const std::string& cwd);

// The report for a person: the problems first, then one line per title.
void PrintRulesTest(const RulesTest& test, std::ostream& out);

}  // namespace vx::processanalysis
