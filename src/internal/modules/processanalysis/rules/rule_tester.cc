/*
 * Tries a rules file on sample titles and prints what it finds. TestRules checks the keys against
 * the schema, parses the file, compiles the rules and gives the usable ones to a validator that
 * decides each title; a file that does not parse ends the run before that. Problems are gathered
 * along the way with the rule's position in the file, or 0 for the file's keys, and PrintRulesTest
 * uses that index to print the two kinds apart.
 */
#include "internal/modules/processanalysis/rules/rule_tester.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/modules/processanalysis/stages/ps_parse.h"

namespace vx::processanalysis {
namespace {

// Rules that compile but can never decide: the validator passes over them
// without a word (an unknown action) or only at verbosity 2.
std::optional<std::string> InertReason(const Rule& rule) {
  // A skip rule needs no path, so its capture group is not looked at.
  if (rule.Action == kActionSkip) return std::nullopt;
  if (rule.Action != kActionExtractPath) {
    return fmt::format("action \"{}\" never decides (\"{}\" or \"{}\")", rule.Action, kActionSkip, kActionExtractPath);
  }
  // The expression is dereferenced here, so CompiledRegex must be set before the call. Group 0,
  // the value when the key is absent, does not count as a group: "(a)(b)" has two, so 1 and 2 pass
  // while 0 and 3 are reported.
  const int groups = rule.CompiledRegex->NumberOfCapturingGroups();
  if (rule.PathCaptureGroup < 1 || rule.PathCaptureGroup > groups) {
    return fmt::format("path_capture_group {} is not a group of the expression (it has {}): never decides",
                       rule.PathCaptureGroup, groups);
  }
  return std::nullopt;
}

}  // namespace

// Warnings do not count: a file with a rule that can never decide is still valid.
bool RulesTest::Valid() const {
  if (parseError) return false;
  for (const auto& p : problems) {
    if (p.fatal) return false;
  }
  return true;
}

// A line counts as ps output only if its PID and CPU columns also read as numbers; a long command
// line that merely has enough words is taken whole as a title, without a user.
RecordedProcess RecordedFromLine(std::string_view line) {
  // A `ps aux` line: eleven or more columns, a numeric PID second.
  if (auto fields = ParsePsLine(line); fields && ParseDecimal(fields->Pid) && ParseFloat(fields->Cpu)) {
    return RecordedProcess::FromTitle(fields->Command, fields->User);
  }
  return RecordedProcess::FromTitle(line);
}

RulesTest TestRules(std::string_view bytes, const std::vector<std::string>& titles, const std::string& cwd,
                    const TestExclusions& exclusions) {
  RulesTest test;
  // Keys the daemon would ignore are as wrong as keys it cannot read: a rule
  // with "regx" never matches what its author meant.
  for (const auto& p : CheckJsonText(bytes, RulesFileSchema())) {
    if (p.kind == ConfigProblem::Kind::Syntax) break;  // said as the parse error below
    test.problems.push_back({0, p.path, p.message, p.error()});
  }
  auto parsed = ParseValidationRules(bytes);
  if (!parsed) {
    // Key problems found before this point stay in the result, next to the parse error.
    test.parseError = parsed.error();
    return test;
  }
  test.ruleCount = parsed->rules.size();
  RE2::Options opts;
  opts.set_log_errors(false);
  std::vector<Rule> compiled;
  for (size_t i = 0; i < parsed->rules.size(); ++i) {
    Rule& rule = parsed->rules[i];
    auto re = std::make_shared<const RE2>(rule.Regex, opts);
    if (!re->ok()) {
      // Numbered by position in the file, not among the compiled rules: if the second of three
      // rules fails here, the next is still reported as rule 3.
      test.problems.push_back({i + 1, rule.Name, fmt::format("does not compile: {}", re->error()), true});
      continue;
    }
    rule.CompiledRegex = std::move(re);
    // Has to stand between storing the expression, which InertReason reads, and the move below,
    // which takes the name away. A rule reported here still goes to the validator, in its place in
    // the order.
    if (auto why = InertReason(rule)) test.problems.push_back({i + 1, rule.Name, *why, false});
    compiled.push_back(std::move(rule));
  }

  ProcessAnalyzerValidating validator(exclusions.users, exclusions.commands, std::string(), nullptr, nullptr);
  validator.SetValidationRules(std::move(compiled));
  for (const auto& title : titles) {
    // Decided as a scan decides it; the title is shown as the rules read it
    // (a line feed as a blank, other control bytes as "?").
    test.titles.push_back({title, DecideRecorded(validator, RecordedFromLine(title), cwd)});
  }
  return test;
}

std::string RunsText(const RecordedDecision& d) {
  switch (d.runs) {
    case Invocation::Runs::Script: return "path " + d.script;
    case Invocation::Runs::InlineCode: return "path (none: inline code)";
    case Invocation::Runs::Stdin: return "path (none: the program comes on standard input)";
    // Shares the return after the switch.
    case Invocation::Runs::Nothing: break;
  }
  return "path (none)";
}

void PrintRulesTest(const RulesTest& test, std::ostream& out) {
  // Problems of the keys are printed before the parse error is looked at, so they appear even when
  // the report ends there.
  for (const auto& p : test.problems) {
    if (p.index == 0) out << fmt::format("{} {}: {}\n", p.fatal ? "Error:" : "Warning:", p.name, p.message);
  }
  if (test.parseError) {
    out << "Not a rules file: " << test.parseError->message() << "\n";
    return;
  }
  size_t broken = 0;
  // A rule that does not compile adds exactly one fatal problem with an index above 0, so the
  // difference printed below is the number compiled. Five rules, one that does not compile and one
  // that never decides, give "5 rules, 4 compiled".
  for (const auto& p : test.problems) broken += p.fatal && p.index > 0 ? 1 : 0;
  out << fmt::format("{} rules, {} compiled\n", test.ruleCount, test.ruleCount - broken);
  for (const auto& p : test.problems) {
    if (p.index == 0) continue;
    out << fmt::format("{} rule {} '{}': {}\n", p.fatal ? "Error:" : "Warning:", p.index, p.name, p.message);
  }
  // Also true for a file without rules, where both numbers are 0.
  if (test.ruleCount == broken) out << "Warning: no usable rule: every process is refused\n";
  using Outcome = RecordedDecision::Outcome;
  for (const auto& t : test.titles) {
    const RecordedDecision& d = t.decision;
    out << fmt::format("{}\n", t.title);
    switch (d.outcome) {
      case Outcome::ExcludedUser: out << fmt::format("  excluded by the excluded user '{}'\n", d.excludedBy); break;
      case Outcome::ExcludedCommand:
        out << fmt::format("  excluded by the excluded command pattern '{}'\n", d.excludedBy);
        break;
      case Outcome::NotInterpreter:
        out << "  refused: its program is no php or python interpreter by its name\n";
        break;
      case Outcome::NoRule: out << fmt::format("  refused: {}\n", d.refusal); break;
      case Outcome::Decided:
        out << fmt::format("  rule '{}', action {}, type {}, {}\n", d.rule.Name, d.rule.Action,
                           d.rule.Type.empty() ? "(none)" : d.rule.Type, RunsText(d));
        break;
    }
  }
}

}  // namespace vx::processanalysis
