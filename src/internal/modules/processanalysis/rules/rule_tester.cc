#include "internal/modules/processanalysis/rules/rule_tester.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace vx::processanalysis {
namespace {

// Rules that compile but can never decide: the validator passes over them
// without a word (an unknown action) or only at verbosity 2.
std::optional<std::string> InertReason(const Rule& rule) {
  if (rule.Action == kActionSkip) return std::nullopt;
  if (rule.Action != kActionExtractPath) {
    return fmt::format("action \"{}\" never decides (\"{}\" or \"{}\")", rule.Action, kActionSkip, kActionExtractPath);
  }
  const int groups = rule.CompiledRegex->NumberOfCapturingGroups();
  if (rule.PathCaptureGroup < 1 || rule.PathCaptureGroup > groups) {
    return fmt::format("path_capture_group {} is not a group of the expression (it has {}): never decides",
                       rule.PathCaptureGroup, groups);
  }
  return std::nullopt;
}

}  // namespace

bool RulesTest::Valid() const {
  if (parseError) return false;
  for (const auto& p : problems) {
    if (p.fatal) return false;
  }
  return true;
}

RulesTest TestRules(std::string_view bytes, const std::vector<std::string>& titles, const std::string& cwd) {
  RulesTest test;
  auto parsed = ParseValidationRules(bytes);
  if (!parsed) {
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
      test.problems.push_back({i + 1, rule.Name, fmt::format("does not compile: {}", re->error()), true});
      continue;
    }
    rule.CompiledRegex = std::move(re);
    if (auto why = InertReason(rule)) test.problems.push_back({i + 1, rule.Name, *why, false});
    compiled.push_back(std::move(rule));
  }

  ProcessAnalyzerValidating validator({}, {}, std::string(), nullptr, nullptr);
  validator.SetValidationRules(std::move(compiled));
  const CwdFn cwdFn = [&cwd] { return Result<std::string>(cwd); };
  for (const auto& title : titles) {
    // As a scan shows a title to the rules: a line feed as a blank, other
    // control bytes as "?".
    std::string shown = TitleText(title);
    auto decision = validator.ValidatingProcTitleByRegex(shown, {}, cwdFn);
    test.titles.push_back({std::move(shown), std::move(decision)});
  }
  return test;
}

void PrintRulesTest(const RulesTest& test, std::ostream& out) {
  if (test.parseError) {
    out << "Not a rules file: " << test.parseError->message() << "\n";
    return;
  }
  size_t broken = 0;
  for (const auto& p : test.problems) broken += p.fatal ? 1 : 0;
  out << fmt::format("{} rules, {} compiled\n", test.ruleCount, test.ruleCount - broken);
  for (const auto& p : test.problems) {
    out << fmt::format("{} rule {} '{}': {}\n", p.fatal ? "Error:" : "Warning:", p.index, p.name, p.message);
  }
  if (test.ruleCount == broken) out << "Warning: no usable rule: every process is refused\n";
  for (const auto& t : test.titles) {
    out << fmt::format("{}\n", t.title);
    if (t.decision) {
      const Rule& r = t.decision->rule;
      out << fmt::format("  rule '{}', action {}, type {}, path {}\n", r.Name, r.Action,
                         r.Type.empty() ? "(none)" : r.Type, t.decision->path.empty() ? "(none)" : t.decision->path);
    } else {
      out << fmt::format("  refused: {}\n", t.decision.error().message());
    }
  }
}

}  // namespace vx::processanalysis
