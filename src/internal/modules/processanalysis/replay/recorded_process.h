#pragma once
// A process known only from a record (a title typed by hand, a `ps aux` line,
// an audit event), taken through the daemon's own steps as far as a record
// allows: the excluded users, the interpreter by its program, the excluded
// commands, the rules, and what the command line runs. Nothing here touches
// the host: no /proc, no files, no cache.

#include <optional>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/rules/rules.h"
#include "internal/modules/processanalysis/scan/invocation.h"
#include "internal/modules/processanalysis/stages/validating.h"

namespace vx::processanalysis {

struct RecordedProcess {
  std::string user;               // "" when the record does not say
  std::vector<std::string> argv;  // the exact arguments, or the title cut at blanks
  bool exactArgs = false;         // argv as the kernel kept it (an audit event)
  std::string exe;                // the program run, when the record says (audit); else argv[0] names it
  std::string cwd;                // the working directory at the start; "" when not known

  // A title or a `ps` command column, cut at blanks.
  [[nodiscard]] static RecordedProcess FromTitle(std::string_view title, std::string user = "");
};

struct RecordedDecision {
  enum class Outcome {
    ExcludedUser,     // an excluded user's process
    NotInterpreter,   // the program is no php or python by its name
    ExcludedCommand,  // an excluded command pattern covers it
    NoRule,           // no rule decides its title (or the rule refuses its path)
    Decided,          // a rule decided: `rule`, and what it runs
  };
  Outcome outcome = Outcome::NoRule;
  std::string title;       // as the rules and the command patterns read it
  std::string excludedBy;  // the user entry or the command pattern
  std::string refusal;     // NoRule: why
  Rule rule;               // Decided
  Invocation::Runs runs = Invocation::Runs::Nothing;
  std::string script;  // Runs::Script: absolute when the working directory is known
  std::string code;    // Runs::InlineCode
};

// Decides `p` with the validator's rules and exclusion lists. A relative
// script is joined to the record's working directory, or `cwdStandIn` when
// the record has none ("" leaves it relative).
[[nodiscard]] RecordedDecision DecideRecorded(const ProcessAnalyzerValidating& validator, const RecordedProcess& p,
                                              const std::string& cwdStandIn = "");

}  // namespace vx::processanalysis
