/*
 * Decides by rules whether a process title is of interest and which script it runs, and builds a
 * ProcessInfo from the `ps` columns, the process's user and that decision. Both GetProcessInfo
 * overloads end in processInfo, which parses the numbers, calls decide and falls back on open
 * files or the working directory where a rule needs them. The excluded users, excluded commands
 * and rules are shared state behind one mutex, handed out as pointers to constant lists. Exclusion
 * is a separate test that the caller has to make, since building a record does not consult those
 * two lists. Rules must be installed before any title can be accepted.
 */
#include "internal/modules/processanalysis/analyzer/validating.h"

#include <algorithm>
#include <filesystem>

#include <glog/logging.h>
#include <re2/re2.h>

#include "internal/modules/processanalysis/lib/default_rules.h"
#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    const size_t begin = line.find_first_not_of(kSpace, pos);
    if (begin == std::string_view::npos) return out;
    // find_first_of gives npos for the last word, and the minimum turns that into the end of the
    // line.
    const size_t end = std::min(line.find_first_of(kSpace, begin), line.size());
    out.push_back(line.substr(begin, end - begin));
    pos = end;
  }
}

// Only A to Z are folded, independent of the locale; other bytes, such as those of UTF-8 letters,
// must be equal.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// `dir` joined with `rel`, cleaned as text ("//", "." and ".." resolved).
std::string CleanJoin(const std::string& dir, std::string_view rel) {
  // Plain concatenation: a "rest" that starts with "/" stays below `dir`.
  std::string joined = std::filesystem::path(dir + "/" + std::string(rel)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined.empty() ? "." : joined;
}

// Keeps RE2 from writing its own log line for each pattern that does not compile; callers test
// ok() instead.
RE2::Options QuietOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// Positions in `compiled` need not match those in `texts`, because a pattern that fails is left
// out of the former. The texts are moved only after the loop, which still reads them.
std::shared_ptr<const CommandPatterns> CompilePatterns(std::vector<std::string> texts) {
  auto p = std::make_shared<CommandPatterns>();
  for (const auto& t : texts) {
    auto re = std::make_shared<const RE2>(t, QuietOptions());
    if (re->ok()) p->compiled.push_back(std::move(re));
  }
  p->texts = std::move(texts);
  return p;
}

}  // namespace

// The rules start as an empty list, not a null pointer, so readers can dereference what they get
// at once. Until SetValidationRules installs something, no title finds a matching rule and each
// process is refused.
ProcessAnalyzerValidating::ProcessAnalyzerValidating(std::vector<std::string> excludedUsers,
                                                     std::vector<std::string> excludedCommands,
                                                     std::string rulesPath, std::shared_ptr<RulesUpdater> rulesUpdater,
                                                     std::shared_ptr<const ProcessFacts> facts)
    : rulesPath_(std::move(rulesPath)),
      rulesUpdater_(std::move(rulesUpdater)),
      facts_(facts ? std::move(facts) : std::make_shared<const ProcFacts>()),
      excludedUsers_(std::make_shared<const std::vector<std::string>>(std::move(excludedUsers))),
      excludedCommands_(CompilePatterns(std::move(excludedCommands))),
      rules_(std::make_shared<const std::vector<Rule>>()) {}

// The lock covers only the copying of the pointer. The list behind it is constant and stays alive
// while a reader holds it, even after a setter has replaced it, so a caller should take it once
// and use that copy for a whole pass.
std::shared_ptr<const std::vector<std::string>> ProcessAnalyzerValidating::ExcludedUsers() const {
  std::lock_guard lock(mu_);
  return excludedUsers_;
}

std::shared_ptr<const CommandPatterns> ProcessAnalyzerValidating::ExcludedCommands() const {
  std::lock_guard lock(mu_);
  return excludedCommands_;
}

std::shared_ptr<const std::vector<Rule>> ProcessAnalyzerValidating::ValidationRules() const {
  std::lock_guard lock(mu_);
  return rules_;
}

// The new list is complete before the lock is taken, so readers wait for no more than the pointer
// exchange. Lists are replaced, not edited, because readers may still be walking the old one.
void ProcessAnalyzerValidating::SetExcludedUsers(std::vector<std::string> users) {
  auto next = std::make_shared<const std::vector<std::string>>(std::move(users));
  std::lock_guard lock(mu_);
  excludedUsers_ = std::move(next);
}

void ProcessAnalyzerValidating::SetExcludedCommands(std::vector<std::string> patterns) {
  auto next = CompilePatterns(std::move(patterns));  // compiled outside the lock
  std::lock_guard lock(mu_);
  excludedCommands_ = std::move(next);
}

void ProcessAnalyzerValidating::SetValidationRules(std::vector<Rule> rules) {
  auto next = std::make_shared<const std::vector<Rule>>(std::move(rules));
  std::lock_guard lock(mu_);
  rules_ = std::move(next);
}

// An empty result stands for any failure, and the reason goes only to the log. SetValidationRules
// would install an empty list as readily as a full one, so a caller that wants to keep its present
// rules must test for empty first.
std::vector<Rule> ProcessAnalyzerValidating::LoadAndGetCompiledRules() const {
  auto bytes = GetContent(rulesPath_);
  if (!bytes) {
    LOG(INFO) << fmt::format("Error: while reading rules file: {}", bytes.error());
    return {};
  }
  RulesLoad load = LoadRules(*bytes);
  if (load.parseError) {
    LOG(INFO) << fmt::format("Error: while parsing rules file: {}", *load.parseError);
    return {};
  }
  if (load.noneCompiled) {
    LOG(INFO) << fmt::format("Error: no valid validation rules could be loaded/compiled from: {}", rulesPath_);
    return {};
  }
  return std::move(load.rules);
}

std::optional<ProcessInfo> ProcessAnalyzerValidating::GetProcessInfo(std::string_view path, std::string_view line,
                                                                     const PsFields& f,
                                                                     std::string_view monitoringTool) const {
  const auto pid = ParseDecimal(f.Pid);
  // Starts as -1 when the pid is readable, just to have a value until the status has been read, or
  // carries the pid's error onwards.
  Result<int64_t> uid = pid ? Result<int64_t>(-1) : Fail(pid.error());
  if (pid) {
    auto status = facts_->ReadStatus(*pid);
    uid = status ? ParseUidFromStatus(*status) : Fail(status.error());
  }
  // A failed uid is passed on as -1, which ProcFacts::UserName answers with an error. The error in
  // `uid` itself is handed over too, so processInfo refuses the record in either case.
  return processInfo(path, line, f, monitoringTool, uid, facts_->UserName(uid ? *uid : -1));
}

std::optional<ProcessInfo> ProcessAnalyzerValidating::GetProcessInfo(std::string_view path, std::string_view line,
                                                                     const PsFields& f, std::string_view monitoringTool,
                                                                     const ProcessUser& known) const {
  // The known ID and name convert to successful results, so the two user checks in processInfo
  // pass and only the columns and the rules can refuse.
  return processInfo(path, line, f, monitoringTool, known.uid, known.name);
}

std::optional<ProcessInfo> ProcessAnalyzerValidating::processInfo(std::string_view path, std::string_view line,
                                                                  const PsFields& f, std::string_view monitoringTool,
                                                                  const Result<int64_t>& uid,
                                                                  const Result<std::string>& userName) const {
  const auto pid = ParseDecimal(f.Pid);
  const auto cpu = ParseFloat(f.Cpu);
  const auto mem = ParseFloat(f.Mem);
  const auto vsz = ParseDecimal(f.Vsz);
  const auto rss = ParseDecimal(f.Rss);
  auto refuse = [](std::string_view what, const Error& e) {
    VLOG(2) << fmt::format("Error: in {}: {}", what, e);
    return std::nullopt;
  };
  // These checks guard every dereference below. Their order decides which reason is logged when
  // several values are bad: a missing user name is reported before a bad pid or a bad column.
  if (!userName) return refuse("getting username from uid", userName.error());
  if (!uid) return refuse("getting uid from pid", uid.error());
  if (!pid) return refuse("converting pid", pid.error());
  if (!cpu) return refuse("converting cpu", cpu.error());
  if (!mem) return refuse("converting mem", mem.error());
  if (!vsz) return refuse("converting vsz", vsz.error());
  if (!rss) return refuse("converting rss", rss.error());

  std::string scriptPath;
  Rule rule;
  if (!path.empty()) {
    // The rules still have to accept the title, though their path is not used. The file list is
    // empty here, so a rule that completes its path from open files succeeds only for a capture
    // starting with /var, /home or /tmp.
    auto decided = ValidatingProcTitleByRegex(f.Command, {}, *pid);
    VLOG(2) << fmt::format("Validating Proc Title Path: {}", decided ? decided->path : std::string());
    if (!decided) {
      VLOG(2) << decided.error();
      return std::nullopt;
    }
    // The audit record knows the script better than the title does.
    scriptPath = std::string(path);
    // `decided` owns a copy of the rule, so moving out of it does not touch the installed list.
    rule = std::move(decided->rule);
  } else {
    // The open files are listed only for a rule that completes its path from
    // them: for every other title the listing was most of a scan's analysis.
    std::optional<std::vector<std::string>> fileList;
    // At most one of fileList and listError is set by the callback below. Together they remember
    // its outcome, so a second call neither lists again nor retries a failure, and after decide
    // they show whether a listing took place.
    std::optional<Error> listError;
    auto files = [&]() -> Result<const std::vector<std::string>*> {
      if (!fileList && !listError) {
        auto targets = facts_->DescriptorTargets(*pid);
        if (!targets) {
          listError = targets.error();
        } else {
          fileList.emplace();
          for (auto& t : *targets) {
            if (t.ends_with(".php")) fileList->push_back(std::move(t));
          }
        }
      }
      if (listError) return Fail(*listError);
      // Points into the local fileList, which outlives the decide call that uses it.
      return &*fileList;
    };
    auto decided = decide(f.Command, files, *pid);
    // A process whose descriptors cannot be listed has most likely just
    // exited: there is no rule to name, so no record. Without a listing, one
    // look at its /proc entry tells the same.
    if (!listError && !fileList && !facts_->Alive(*pid)) listError = Error("process has exited");
    // Tested before the decision, since decide passes a listing failure on as its own error and
    // would hide what went wrong. It also refuses a process that has gone although its title
    // matched a rule.
    if (listError) {
      VLOG(2) << fmt::format("Error: in listing open files: {}", *listError);
      return std::nullopt;
    }
    if (!decided) {
      VLOG(2) << decided.error();
      return std::nullopt;
    }
    scriptPath = std::move(decided->path);
    rule = std::move(decided->rule);
  }

  ProcessInfo info;
  info.UserName = *userName;
  info.Uid = *uid;
  info.Pid = *pid;
  info.Cpu = *cpu;
  info.Mem = *mem;
  info.Vsz = *vsz;
  info.Rss = *rss;
  info.Tty = f.Tty;
  info.Stat = f.Stat;
  info.Start = f.Start;
  info.Time = f.Time;
  info.Command = f.Command;
  info.Path = std::move(scriptPath);
  info.ProcessLine = std::string(line);
  info.MonitoringTool = std::string(monitoringTool);
  info.RuleName = std::move(rule.Name);
  info.RuleType = std::move(rule.Type);
  return info;
}

// Wraps a ready list in the callback that decide expects. The captured reference is enough,
// because decide calls the function only while it runs and does not keep it.
Result<RuleDecision> ProcessAnalyzerValidating::ValidatingProcTitleByRegex(std::string_view procTitle,
                                                                           const std::vector<std::string>& fileList,
                                                                           int64_t pid) const {
  return decide(
      procTitle, [&fileList]() -> Result<const std::vector<std::string>*> { return &fileList; }, pid);
}

// Tries the rules in list order, and the first one that decides wins, so a skip rule must stand
// before an extracting rule that would match the same title. A rule that does not match, or gives
// no usable capture, passes the title on. A failure while completing the path ends the search with
// an error, and later rules are not tried.
Result<RuleDecision> ProcessAnalyzerValidating::decide(std::string_view procTitle, const FileListFn& files,
                                                       int64_t pid) const {
  // Holds one list for the whole loop, so rules installed meanwhile take effect with the next
  // title.
  const auto rules = ValidationRules();
  const re2::StringPiece title(procTitle.data(), procTitle.size());
  for (const Rule& rule : *rules) {
    if (!rule.CompiledRegex) {
      LOG(WARNING) << fmt::format("Rule '{}' has no compiled regex, skipping.", rule.Name);
      continue;
    }
    const RE2& re = *rule.CompiledRegex;
    if (rule.Action == kActionSkip) {
      // A skip match counts as success with an empty path, not as an error. The caller therefore
      // still builds a record, which carries the rule's name and type.
      if (RE2::PartialMatch(title, re)) return RuleDecision{std::string(), rule};
      continue;
    }
    // Any other action never decides, whether it matches or not.
    if (rule.Action != kActionExtractPath) continue;

    const int groups = re.NumberOfCapturingGroups();
    // Becomes 0 when the rule names a group the pattern does not have. With two groups, a setting
    // of 2 gives 2, while 5 or 0 gives 0. The match is still tried, so the messages below appear
    // just for titles the rule really matches.
    const int wanted = rule.PathCaptureGroup >= 1 && rule.PathCaptureGroup <= groups
                           ? static_cast<int>(rule.PathCaptureGroup)
                           : 0;
    // Slot 0 takes the whole match and slot n the n-th group, hence one more than the wanted
    // group: for group 2 there are three slots.
    std::vector<re2::StringPiece> sub(static_cast<size_t>(wanted) + 1);
    if (!re.Match(title, 0, title.size(), RE2::UNANCHORED, sub.data(), wanted + 1)) continue;
    if (rule.PathCaptureGroup < 1) {
      LOG(INFO) << fmt::format("Error: Rule '{}' has invalid path_capture_group: {}", rule.Name,
                               rule.PathCaptureGroup);
      continue;
    }
    if (wanted == 0) {
      LOG(INFO) << fmt::format("Warning:Rule '{}' matched, but capture group {} not found in result: {}", rule.Name,
                               rule.PathCaptureGroup, procTitle);
      continue;
    }
    const re2::StringPiece captured = sub[static_cast<size_t>(wanted)];
    // An optional group that took no part in the match has a null pointer, and one that matched
    // nothing is empty. Neither gives a path, so the next rule is tried.
    if (captured.data() == nullptr || captured.empty()) continue;
    std::string path(captured.data(), captured.size());
    // The one place that asks for the open files; rules without this flag cost no descriptor
    // listing.
    if (rule.ValidatePathExists) {
      auto fileList = files();
      if (!fileList) return Fail(fileList.error());
      auto found = LsPhpFindPath(path, **fileList);
      if (!found) return Fail(found.error());
      path = std::move(*found);
    }
    // Done after the completion from open files, so it applies to whatever path that step
    // returned. With the working directory /srv/app, "./bin/../run.php" becomes
    // "/srv/app/run.php".
    if (path.starts_with("./")) {
      auto cwd = ReadCwd(pid);
      if (!cwd) return Fail(cwd.error());
      path = CleanJoin(*cwd, std::string_view(path).substr(2));
    }
    VLOG(2) << fmt::format("Process title matches rule '{}', extracted path: {}", rule.Name, path);
    return RuleDecision{std::move(path), rule};
  }
  return Fail("skipped, unknown process pattern (no matching rule): {}", procTitle);
}

// Looks for an open file that shares a leading part with the captured path and puts whatever
// precedes that part in front of the path. With "/home/u/site/lib.php" open, "site/run.php" is not
// found whole, but "site" is found at position 8, so the result is "/home/u/" plus "site/run.php".
// The script itself need not be open, and its existence on disk is not checked.
Result<std::string> ProcessAnalyzerValidating::LsPhpFindPath(std::string_view procTitle,
                                                             const std::vector<std::string>& fileList) {
  if (!fileList.empty()) {
    // Prefixes of whole "/"-separated parts, longest first; for an absolute
    // path the last one is empty and matches every file at its start.
    std::vector<size_t> cuts;
    for (size_t i = 0; i < procTitle.size(); ++i) {
      if (procTitle[i] == '/') cuts.push_back(i);
    }
    cuts.push_back(procTitle.size());
    // All files are tried with a longer prefix before any is tried with a shorter one, so the
    // closest agreement wins; between equal prefixes the earlier file does.
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
      const std::string_view prefix = procTitle.substr(0, *it);
      for (const auto& file : fileList) {
        const size_t at = file.find(prefix);
        if (at != std::string::npos) return file.substr(0, at) + std::string(procTitle);
      }
    }
  } else if (procTitle.starts_with("/var") || procTitle.starts_with("/home") || procTitle.starts_with("/tmp")) {
    // With no PHP file open there is nothing to complete from, so a path with one of these
    // beginnings is taken as it stands and others are refused.
    return std::string(procTitle);
  }
  return Fail("skipped, unknown process pattern (no matching rule): {}", procTitle);
}

Result<std::string> ProcessAnalyzerValidating::ReadCwd(int64_t pid) const { return facts_->Cwd(pid); }

bool ProcessAnalyzerValidating::IsExcludedCommand(std::string_view command,
                                                  const std::vector<std::string>& excludedCommands) {
  const re2::StringPiece text(command.data(), command.size());
  for (const auto& pattern : excludedCommands) {
    // The pattern is built again on each call, which is costly over a long listing; the overload
    // that takes CommandPatterns avoids that.
    const RE2 re(pattern, QuietOptions());
    if (re.ok() && RE2::PartialMatch(text, re)) return true;
  }
  return false;
}

// The match may lie anywhere in the command, so the pattern "cron" also excludes "/usr/bin/crond
// -n". Patterns meant for the whole command need their own anchors.
bool ProcessAnalyzerValidating::IsExcludedCommand(std::string_view command, const CommandPatterns& excludedCommands) {
  const re2::StringPiece text(command.data(), command.size());
  return std::any_of(excludedCommands.compiled.begin(), excludedCommands.compiled.end(),
                     [&](const auto& re) { return RE2::PartialMatch(text, *re); });
}

// Compares whole names, not patterns: "WWW-Data" excludes "www-data", but "www" does not.
bool ProcessAnalyzerValidating::IsExcludedUser(std::string_view user, const std::vector<std::string>& excludedUsers) {
  return std::any_of(excludedUsers.begin(), excludedUsers.end(),
                     [&](const std::string& u) { return EqualFoldAscii(u, user); });
}

Result<std::string> ProcessAnalyzerValidating::GetProcessUser(int64_t pid) const {
  // A cache for this one call, so nothing is remembered afterwards. Callers that walk a listing
  // should keep their own and use the other overload.
  UserNames names;
  auto user = GetProcessUser(pid, names);
  if (!user) return Fail(user.error());
  return std::move(user->name);
}

// Finds the Uid line in the status text and turns its first number into a name through `names`. An
// unreadable status, a bad number, an unknown user and a missing line each give an error, so a
// returned ProcessUser has both parts set.
Result<ProcessUser> ProcessAnalyzerValidating::GetProcessUser(int64_t pid, UserNames& names) const {
  auto status = facts_->ReadStatus(pid);
  if (!status) return Fail(status.error());
  std::string_view rest = *status;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // On a last line without a newline, `nl` is npos and substr takes all that is left; the next
    // statement then empties `rest` and ends the loop.
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("Uid:")) continue;
    // The line lists the real ID first, then the effective, saved and file system ones.
    // "Uid:\t33\t0\t0\t0" splits into five fields, and fields[1] is the real ID, 33.
    const auto fields = SplitFields(line);
    if (fields.size() < 2) continue;
    auto uid = ParseDecimal(fields[1]);
    if (!uid) {
      VLOG(2) << fmt::format("Error: in getting user from uid: user: unknown userid {}", fields[1]);
      return Fail("user: unknown userid {}", fields[1]);
    }
    auto known = names.find(*uid);
    // The result is stored even when the lookup failed, so an ID without a name is also looked up
    // just once per pass.
    if (known == names.end()) known = names.emplace(*uid, facts_->UserName(*uid)).first;
    if (!known->second) {
      VLOG(2) << fmt::format("Error: in getting user from uid: {}", known->second.error());
      return Fail(known->second.error());
    }
    // The name is copied out of the cache, so the result stays valid when the caller drops the
    // map.
    return ProcessUser{*uid, *known->second};
  }
  const std::string statusPath = facts_->StatusPath(pid);
  VLOG(2) << fmt::format("Uid not found in {}", statusPath);
  return Fail("Uid not found in {}", statusPath);
}

// The order of steps matters: the built-in rules are written if there is no file, then the updater
// is created, and the rules are loaded last, so that they come from whatever file those two steps
// left.
std::shared_ptr<ProcessAnalyzerValidating> NewProcessAnalyzerValidating(std::vector<std::string> excludedUsers,
                                                                        std::vector<std::string> excludedCommands,
                                                                        const std::string& rulesPath,
                                                                        ValidatingOptions options) {
  std::string dir = std::filesystem::path(rulesPath).parent_path().string();
  // A bare file name has no parent path, and "." makes the updater work in the current directory.
  if (dir.empty()) dir = ".";
  // A failed write is only logged. If there is then no file to read, the load below logs that as
  // well and installs an empty list.
  if (auto s = WriteDefaultRulesIfMissing(rulesPath); !s) {
    LOG(INFO) << "Error: while writing the built-in rules: " << s.error();
  }
  auto updater = NewRulesUpdater(dir, std::move(options.updater));
  // Given facts take precedence, and procRoot is then not used.
  auto facts = options.facts ? std::move(options.facts) : std::make_shared<const ProcFacts>(options.procRoot);
  auto v = std::make_shared<ProcessAnalyzerValidating>(std::move(excludedUsers), std::move(excludedCommands),
                                                       rulesPath, std::move(updater), std::move(facts));
  // Loading does not install anything by itself, so both calls are needed. `v` has not been handed
  // out yet, so no reader sees the empty list it starts with.
  v->SetValidationRules(v->LoadAndGetCompiledRules());
  return v;
}

}  // namespace vx::processanalysis
