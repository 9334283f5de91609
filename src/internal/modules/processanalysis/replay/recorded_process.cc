/*
 * Works out from recorded arguments what a process runs and whether the rules or an exclusion
 * settle it. DecideRecorded tries the excluded users, the interpreter, the excluded commands and
 * the rules in that order and returns at the first that ends the matter, so the fields of later
 * steps then keep their defaults. Its input is a RecordedProcess, filled by the caller or cut from
 * a title by FromTitle.
 */
#include "internal/modules/processanalysis/replay/recorded_process.h"

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

namespace vx::processanalysis {
namespace {

std::string_view BaseNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The interpreter a record's program is, and the path it is known by. Only the
// name can tell: the daemon also recognises renamed copies by their content,
// which a record does not carry.
std::pair<Interpreter, std::string> InterpreterOf(const RecordedProcess& p) {
  // The recorded program goes before argv[0], which whoever starts a process may set to anything.
  if (!p.exe.empty()) return {InterpreterOfName(p.exe), p.exe};
  if (p.argv.empty()) return {Interpreter::None, ""};
  const std::string& first = p.argv.front();
  // A LiteSpeed worker's title, "lsphp:/home/u/x.php", is how it names its script.
  if (const size_t colon = first.find(':'); colon != std::string::npos) {
    // For "lsphp:/home/u/x.php" this compares "lsphp" with the known prefixes. When none fits, the
    // whole first argument is judged by its name below.
    const std::string_view program = BaseNameOf(std::string_view(first).substr(0, colon));
    for (const auto& family : InterpreterFamilies()) {
      for (const auto& member : family.members) {
        // Every string starts with an empty prefix, so a member without one must be passed over
        // first.
        if (!member.titleScriptPrefix.empty() && program.starts_with(member.titleScriptPrefix)) {
          return {member.interpreter, first.substr(0, colon)};
        }
      }
    }
  }
  return {InterpreterOfName(first), first};
}

}  // namespace

RecordedProcess RecordedProcess::FromTitle(std::string_view title, std::string user) {
  RecordedProcess p;
  p.user = std::move(user);
  size_t at = 0;
  // Runs of blanks count as one cut and give no empty arguments. Quotes mean nothing here: `a "b
  // c"` becomes the three arguments `a`, `"b` and `c"`.
  while (at < title.size()) {
    const size_t start = title.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    size_t end = title.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = title.size();
    p.argv.emplace_back(title.substr(start, end - start));
    at = end;
  }
  return p;
}

RecordedDecision DecideRecorded(const ProcessAnalyzerValidating& v, const RecordedProcess& p,
                                const std::string& cwdStandIn) {
  RecordedDecision d;
  // A first title for the two early returns below; it is replaced once the interpreter is known.
  d.title = fmt::format("{}", fmt::join(p.argv, " "));
  if (!p.user.empty()) {
    for (const auto& entry : *v.ExcludedUsers()) {
      // Tried with one entry at a time, so that the entry that matches can be named in
      // `excludedBy`.
      if (ProcessAnalyzerValidating::IsExcludedUser(p.user, {entry})) {
        d.outcome = RecordedDecision::Outcome::ExcludedUser;
        d.excludedBy = entry;
        return d;
      }
    }
  }
  const auto [interpreter, path] = InterpreterOf(p);
  if (interpreter == Interpreter::None) {
    d.outcome = RecordedDecision::Outcome::NotInterpreter;
    return d;
  }
  const Invocation own = Interpret(interpreter, p.argv);
  const CommandTitle title = MakeCommandTitle(interpreter, path, p.argv);
  d.title = title.text;

  // Pattern by pattern, so the one that excludes can be named.
  RE2::Options quiet;
  quiet.set_log_errors(false);
  for (const auto& text : v.ExcludedCommands()->texts) {
    auto re = std::make_shared<const RE2>(text, quiet);
    // A pattern that does not compile excludes nothing and does not stop the others.
    if (!re->ok()) continue;
    const CommandPatterns one{.texts = {text}, .compiled = {re}};
    if (ProcessAnalyzerValidating::IsExcludedCommand(title, own, one)) {
      d.outcome = RecordedDecision::Outcome::ExcludedCommand;
      d.excludedBy = text;
      return d;
    }
  }

  const std::string base = p.cwd.empty() ? cwdStandIn : p.cwd;
  // Passed as a function, so a missing directory is an error only for a title whose decision asks
  // for it.
  const CwdFn cwd = [&base]() -> Result<std::string> {
    if (base.empty()) return Fail("the working directory is not in the record");
    return base;
  };
  auto decided = v.ValidatingProcTitleByRegex(title.text, {}, cwd);
  if (!decided) {
    d.outcome = RecordedDecision::Outcome::NoRule;
    d.refusal = decided.error().message();
    return d;
  }
  d.outcome = RecordedDecision::Outcome::Decided;
  d.rule = decided->rule;
  d.rule.CompiledRegex.reset();

  // What runs is read from the arguments as the interpreter reads them; only
  // a LiteSpeed worker's script comes from the rule's capture.
  Invocation runs = own;
  if (IsLiteSpeedTitle(interpreter, p.argv)) {
    // The reading of the arguments is dropped for such a title, and a captured path replaces it
    // only when it is absolute.
    runs = Invocation{};
    if (decided->rule.Action == kActionExtractPath && decided->path.starts_with("/")) {
      runs.runs = Invocation::Runs::Script;
      runs.script = decided->path;
    }
  }
  d.runs = runs.runs;
  if (runs.runs == Invocation::Runs::Script) {
    d.script = runs.script;
    // Joined by text alone, without following symbolic links: "../b/x.php" under "/home/u/a"
    // becomes "/home/u/b/x.php". An absolute script is kept as written.
    if (!d.script.starts_with('/') && !base.empty()) {
      d.script = std::filesystem::path(base + "/" + d.script).lexically_normal().string();
    }
  } else if (runs.runs == Invocation::Runs::InlineCode) {
    d.code = runs.code;
  }
  return d;
}

}  // namespace vx::processanalysis
