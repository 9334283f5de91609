#pragma once
// Replay before roll-out: recorded traffic (raw audit records as `ausearch
// --raw` prints them, or `ps aux` lines, or plain command lines) taken through
// the daemon's own audit parsing, exclusions, rules and decision with a given
// configuration, printing what would be done to each process and a summary
// by action and rule. Nothing is acted on, written or sent: where the decision
// needs what only the live host has (the script's content, hence its MD5 and
// the cache's verdict; whether a program file belongs to the user), the
// replay says what would be looked at and what each answer would lead to.

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/modules/processanalysis/stages/validating.h"

namespace vx::processanalysis {

struct ReplaySummary {
  size_t events = 0;           // processes decided (audit events of the daemon's rules, or lines)
  size_t foreignEvents = 0;    // complete audit events of other rules: the daemon does not read them
  size_t unreadableLines = 0;  // lines that are neither audit records nor process lines
  std::map<std::string, size_t> byAction;
  std::map<std::string, size_t> byRule;  // "(no rule)" for processes no rule decided
  bool audit = false;                    // the input was audit records
};

// Decides every event or line of `input` with `validator` (its rules and
// exclusion lists) and prints one entry per process and then the summary.
ReplaySummary Replay(std::string_view input, const ProcessAnalyzerValidating& validator, std::ostream& out);

// The summary as Replay prints it.
void PrintReplaySummary(const ReplaySummary& summary, std::ostream& out);

}  // namespace vx::processanalysis
