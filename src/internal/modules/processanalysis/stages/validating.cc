/*
 * Decides whether a listed process is an interpreter worth analysing and builds its record, with
 * evidence of what it runs. GetProcessInfo drives the work: it identifies the program, tests the
 * command exclusions, lets decide() pick the first rule that settles the title, then works out the
 * script from the arguments, the title or an audit row. AddAroundRuns and ReadIniRunFiles add the
 * files php runs before and after the program. Users, patterns and rules are immutable lists
 * behind shared pointers, swapped under one mutex; remembered ini files have a second. Rules must
 * be installed before any process can be accepted.
 */
#include "internal/modules/processanalysis/stages/validating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <glog/logging.h>
#include <re2/re2.h>

#include "internal/modules/processanalysis/rules/default_rules.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "pkg/common/files.h"
#include "pkg/filesystem/path.h"

namespace vx::processanalysis {
namespace {

// The size test comes first because std::equal takes its length from `a` alone. Only A to Z are
// folded, whatever the locale; other bytes must be identical.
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

// RE2 logs each pattern it cannot parse unless told otherwise. Callers here test ok() themselves
// and drop such patterns quietly.
RE2::Options QuietOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// `compiled` can be shorter than `texts`, so an index into one does not fit the other. The texts
// are moved only after the loop, which still reads them.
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

// The three lists are non-null from the start, so getters and decide() can dereference them before
// any setter has run. A null host is replaced by the real one, which keeps GetHost valid.
ProcessAnalyzerValidating::ProcessAnalyzerValidating(std::vector<std::string> excludedUsers,
                                                     std::vector<std::string> excludedCommands, std::string rulesPath,
                                                     std::shared_ptr<RulesUpdater> rulesUpdater,
                                                     std::shared_ptr<Host> host)
    : rulesPath_(std::move(rulesPath)),
      rulesUpdater_(std::move(rulesUpdater)),
      host_(host ? std::move(host) : std::make_shared<RealHost>()),
      excludedUsers_(std::make_shared<const std::vector<std::string>>(std::move(excludedUsers))),
      excludedCommands_(CompilePatterns(std::move(excludedCommands))),
      rules_(std::make_shared<const std::vector<Rule>>()) {}

// The lock covers only the copy of the pointer. The caller then reads without it: the list is
// const, and the shared pointer keeps it alive even if a setter replaces it meanwhile.
std::shared_ptr<const std::vector<std::string>> ProcessAnalyzerValidating::ExcludedUsers() const {
  MutexLock lock(mu_);
  return excludedUsers_;
}

std::shared_ptr<const CommandPatterns> ProcessAnalyzerValidating::ExcludedCommands() const {
  MutexLock lock(mu_);
  return excludedCommands_;
}

std::shared_ptr<const std::vector<Rule>> ProcessAnalyzerValidating::ValidationRules() const {
  MutexLock lock(mu_);
  return rules_;
}

// The new list is built before the lock is taken, so no reader waits for the allocation.
void ProcessAnalyzerValidating::SetExcludedUsers(std::vector<std::string> users) {
  auto next = std::make_shared<const std::vector<std::string>>(std::move(users));
  MutexLock lock(mu_);
  excludedUsers_ = std::move(next);
}

void ProcessAnalyzerValidating::SetExcludedCommands(std::vector<std::string> patterns) {
  auto next = CompilePatterns(std::move(patterns));  // compiled outside the lock
  MutexLock lock(mu_);
  excludedCommands_ = std::move(next);
}

void ProcessAnalyzerValidating::SetValidationRules(std::vector<Rule> rules) {
  auto next = std::make_shared<const std::vector<Rule>>(std::move(rules));
  MutexLock lock(mu_);
  rules_ = std::move(next);
}

// A missing file, a parse error and a file with no usable rule all look the same to the caller: an
// empty list. Installing that list makes decide() fail for every title.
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
  // A member of a local is not moved implicitly on return; without std::move the whole rule list
  // would be copied.
  return std::move(load.rules);
}

namespace {

// An audit event tells about the process that had the PID when the event
// happened: a process that started later got the PID after it, and the
// event's script is not its own.
bool StartedBy(const Host& host, const ProcessSnapshot& snap, const ProcessDataRow& row) {
  if (!row.time) return true;  // no time: as before
  const double event = *row.time;
  const double now = std::chrono::duration<double>(host.Now().time_since_epoch()).count();
  // The wall clock minus the uptime is the boot time, which turns the event into seconds since
  // boot. With now = 1000000 and 5000 s of uptime, boot was at 995000, so an event at 999000 lies
  // 4000 s after boot.
  const double eventSinceBoot = event - (now - host.SecondsSinceBoot());
  const double startSinceBoot = static_cast<double>(snap.id.startTicks) / static_cast<double>(host.TicksPerSecond());
  // Start times count in ticks, event times in milliseconds.
  constexpr double kSlack = 0.02;
  // The slack favours accepting the event when rounding puts the start just after it. At 100 ticks
  // per second, an event at 4000 s accepts a start at tick 400001 (4000.01 s) and rejects one at
  // tick 410000 (4100 s).
  return startSinceBoot <= eventSinceBoot + kSlack;
}

}  // namespace

// Fills only what the listing's columns supply. User, IDs, path, rule and evidence are left to the
// caller; GetProcessInfo takes the IDs from the snapshot.
void TakeColumns(ProcessInfo& info, const PsColumns& c, std::string_view line) {
  info.Cpu = c.Cpu;
  info.Mem = c.Mem;
  info.Vsz = c.Vsz;
  info.Rss = c.Rss;
  info.Tty = c.Tty;
  info.Stat = c.Stat;
  info.Start = c.Start;
  info.Time = c.Time;
  info.Command = CommandWords(c.Command);
  info.ProcessLine = std::string(line);
}

// Tests that need only the snapshot run first, and the process is pinned only once they pass. What
// it runs is then settled in layers, each replacing the one before: its arguments, a LiteSpeed
// title, the audit row. The evidence fields derived from the invocation must therefore be filled
// after the last layer.
std::optional<ProcessInfo> ProcessAnalyzerValidating::GetProcessInfo(const ListedProcess& l) const {
  const ProcessSnapshot& snap = l.snapshot;
  const int64_t pid = snap.id.pid;
  auto refuse = [](std::string_view what, const Error& e) {
    VLOG(2) << fmt::format("Error: in {}: {}", what, e);
    return std::nullopt;
  };

  // The title is the process's to write; the program it runs is not.
  const InterpreterMatch match = host_->Identify(snap);
  // The interpreter's own arguments must begin inside argv. The lower limit of 1 lets a process
  // with an empty argv pass when argvStart is 0, while two arguments with argvStart 2 are refused
  // because nothing is left for the interpreter.
  if (match.interpreter == Interpreter::None || match.argvStart >= std::max<size_t>(snap.argv.size(), 1)) {
    VLOG(2) << fmt::format("Process [{}] runs {}, which is no interpreter", pid, snap.exe.empty() ? "?" : snap.exe);
    return std::nullopt;
  }
  // Started through the dynamic loader, the interpreter's arguments begin
  // where the loader's end.
  const std::vector<std::string> loaded =
      match.argvStart == 0
          ? std::vector<std::string>()
          : std::vector<std::string>(snap.argv.begin() + static_cast<ptrdiff_t>(match.argvStart), snap.argv.end());
  // Both branches are const lvalues, so the usual case binds to the snapshot without a copy.
  // Indexes in `own` and offsets in `title` count from this vector: with argvStart 2, argument 0
  // is snap.argv[2].
  const std::vector<std::string>& argv = match.argvStart == 0 ? snap.argv : loaded;
  Invocation own = Interpret(match.interpreter, argv);
  const CommandTitle title = MakeCommandTitle(match.interpreter, match.path, argv);
  // One copy of the pattern list serves both the program and the files around it, so a concurrent
  // SetExcludedCommands cannot judge one process by two lists.
  const auto patterns = ExcludedCommands();
  const bool programExcluded = IsExcludedCommand(title, own, *patterns);
  // Files named on the command line that php runs around the program earn
  // their exclusion on their own; one named in an ini file cannot.
  const bool mayRunAround = own.runsAroundProgram && (own.prepend || own.append || own.iniPath);
  // A program that is excluded but may have files run around it goes on; whether it is dropped is
  // settled after AddAroundRuns.
  if (programExcluded && !mayRunAround) {
    VLOG(2) << fmt::format("Process [{}] is excluded by a command pattern: {}", pid, title.text);
    return std::nullopt;
  }

  auto handle = host_->Pin(snap);
  if (!handle) return refuse("pinning the process", handle.error());
  const std::shared_ptr<ProcessHandle>& h = *handle;

  // The open files are listed only for a rule that completes its path from them.
  std::optional<std::vector<std::string>> fileList;
  std::optional<Error> listError;
  // A failure is remembered like a success, so the descriptors are listed at most once for each
  // process. The pointer handed out refers to `fileList`, which outlives the call to decide().
  auto files = [&]() -> Result<const std::vector<std::string>*> {
    if (!fileList && !listError) {
      auto fds = h->Descriptors();
      if (!fds) {
        listError = fds.error();
      } else {
        fileList.emplace();
        for (auto& d : *fds) {
          if (!S_ISDIR(d.mode) && d.link.ends_with(".php")) fileList->push_back(std::move(d.link));
        }
      }
    }
    if (listError) return Fail(*listError);
    return &*fileList;
  };
  auto decided = decide(title.text, files, [&h] { return h->ReadEntryLink("cwd"); });
  if (!decided) {
    VLOG(2) << decided.error();
    return std::nullopt;
  }

  auto ev = std::make_shared<ProcessEvidence>();
  ev->handle = h;
  ev->interpreter = match.interpreter;
  ev->interpreterPath = match.path;
  if (snap.argvCut && !argv.empty()) {
    // Decided on what was read: a script named by an argument read whole
    // stands (what follows it are the script's own arguments), and so does
    // inline code as far as it was read; anything else would be a guess.
    const size_t last = argv.size() - 1;
    // The last argument may itself have been cut short. With five arguments read, a script at
    // index 1 is whole, but one at index 4 might be only the beginning of its name.
    const bool told =
        (own.runs == Invocation::Runs::Script && own.argIndex < last) || own.runs == Invocation::Runs::InlineCode;
    if (!told) {
      // This also clears the prepend, append and ini settings. `mayRunAround` was computed earlier
      // and may still be true, but AddAroundRuns then has nothing to add.
      own = Invocation{};
      ev->commandLineCut = true;
      LOG(INFO) << fmt::format(
          "Process [{}] of {}: its command line is longer than the {} bytes read, and what it runs is not among "
          "them; it is left alone",
          pid, l.user, snap.cmdlineBytes);
    }
  }
  ev->invocation = own;
  ev->script.interpreter = match.interpreter;
  if (IsLiteSpeedTitle(match.interpreter, snap.argv)) {
    // The worker names the script it serves in its title; the rule read it.
    ev->invocation = Invocation{};
    // The path comes from the rule's capture, possibly completed by decide(). Anything but an
    // absolute path leaves the invocation at its defaults.
    if (decided->rule.Action == kActionExtractPath && decided->path.starts_with("/")) {
      ev->invocation.runs = Invocation::Runs::Script;
      ev->invocation.script = decided->path;
    }
  }
  std::string recordPath;
  if (l.auditRow != nullptr && !StartedBy(*host_, snap, *l.auditRow)) {
    VLOG(2) << fmt::format("Process [{}] started after the audit event of its PID; the event is not its own", pid);
  } else if (l.auditRow != nullptr) {
    // What the process was started with, from the working directory it was
    // started in: the audit record knows this better than the process now.
    const std::string& code = l.auditRow->runningCode;
    const std::string& auditPath = l.auditRow->path;
    // Code takes precedence when the row carries both code and a path. A row with neither leaves
    // the earlier invocation in place.
    if (!code.empty()) {
      ev->invocation = Invocation{};
      ev->invocation.runs = Invocation::Runs::InlineCode;
      ev->invocation.code = code;
    } else if (!auditPath.empty()) {
      ev->invocation = Invocation{};
      ev->invocation.runs = Invocation::Runs::Script;
      ev->invocation.script = auditPath;
      recordPath = auditPath;
    }
  }
  ev->script.runs = ev->invocation.runs;
  // An empty key is passed on as the `sameRoot` flag when the working directory or an ini file is
  // looked up, so it must be set before the script is placed and before AddAroundRuns.
  ev->rootKey = host_->RootKey(*h);
  if (ev->invocation.runs == Invocation::Runs::Script) {
    const std::string& script = ev->invocation.script;
    // An absolute name does not depend on a working directory, so startCwd can be set. A relative
    // one is placed from the directory the process has now, which may differ from the one it
    // started in, and the flag keeps its default.
    if (script.starts_with("/")) {
      ev->script.inRoot = script;
      ev->script.startCwd = true;
    } else if (auto cwd = CwdInRoot(*h, ev->rootKey.empty())) {
      ev->script.inRoot = *cwd + "/" + script;
    } else {
      VLOG(2) << fmt::format("Script {} of process [{}] cannot be placed: {}", script, pid, cwd.error());
    }
    // A path from the audit row is recorded as it stands. Otherwise the placed path is recorded in
    // cleaned form, or the bare name from the invocation when it could not be placed.
    if (recordPath.empty()) recordPath = ev->script.inRoot.empty() ? script : CleanPath(ev->script.inRoot);
  }
  VLOG(2) << fmt::format("Process [{}] matches rule '{}'; it runs {}", pid, decided->rule.Name,
                         recordPath.empty() ? "no script file" : recordPath);
  // The test looks at the final invocation, so inline code from an audit row also rules out files
  // around the program. It must follow the placing of the script, whose path AddAroundRuns uses to
  // spot duplicates.
  if (ev->invocation.runs != Invocation::Runs::InlineCode && mayRunAround) {
    AddAroundRuns(*ev, own, title, *patterns);
  }
  if (programExcluded) {
    // With a pattern that excludes job.php, a command that also prepends /x/a.php still gives a
    // record if /x/a.php survives its own test. The record is then marked programExcluded; with no
    // such file left the process is dropped.
    if (ev->around.empty()) {
      VLOG(2) << fmt::format("Process [{}] is excluded by a command pattern: {}", pid, title.text);
      return std::nullopt;
    }
    ev->programExcluded = true;
    VLOG(2) << fmt::format("Process [{}] is excluded by a command pattern, but not the files php runs around it: {}",
                           pid, title.text);
  }

  ProcessInfo info;
  info.UserName = std::string(l.user);
  info.Uid = snap.uid;
  info.Pid = pid;
  TakeColumns(info, l.columns, l.line);
  info.Path = std::move(recordPath);
  info.MonitoringTool = std::string(l.monitoringTool);
  // The decision owns a copy of the rule, so moving its strings out does not touch the shared rule
  // list.
  info.RuleName = std::move(decided->rule.Name);
  info.RuleType = std::move(decided->rule.Type);
  info.Evidence = std::move(ev);
  return info;
}

namespace {

// An ini file names two settings; anything larger than this is no ini file
// of a user's own making.
constexpr off_t kMaxIniBytes = 256 * 1024;
constexpr size_t kMaxRememberedIniFiles = 256;

}  // namespace

// Resolves the path inside the process's root, checks what it names through a descriptor, and only
// then reads and parses it. Nullopt means the file gave no settings; AddAroundRuns then goes by
// the -d settings alone.
std::optional<IniRunFiles> ProcessAnalyzerValidating::ReadIniRunFiles(const ProcessHandle& h, bool sameRoot,
                                                                      const std::string& path,
                                                                      Interpreter interpreter) const {
  auto skip = [&h, &path](std::string_view why) -> std::optional<IniRunFiles> {
    VLOG(2) << fmt::format("The ini file {} of process [{}] is not read: {}", path, h.pid(), why);
    return std::nullopt;
  };
  auto root = h.OpenEntry("root", O_PATH | O_DIRECTORY);
  if (!root) return skip(root.error().message());
  std::string inRoot = path;
  if (!path.starts_with('/')) {
    auto cwd = CwdInRoot(h, sameRoot);
    if (!cwd) return skip(cwd.error().message());
    inRoot = *cwd + "/" + path;
  }
  // Named, never opened for reading, until it proves to be a small regular
  // file that the process's user could read: a name may lead to a device.
  auto fd = OpenInRoot(root->get(), inRoot, O_PATH);
  struct stat st{};
  if (!fd || ::fstat(fd->get(), &st) != 0) return skip("not there");
  if (S_ISDIR(st.st_mode)) {
    std::optional<UniqueFd> found;
    // The order of the names matters: the first that is a regular file wins, and missing or other
    // entries are passed over.
    for (const auto& name : IniFileNames(interpreter)) {
      auto in = OpenInRoot(root->get(), inRoot + "/" + name, O_PATH);
      if (in && ::fstat(in->get(), &st) == 0 && S_ISREG(st.st_mode)) {
        found = std::move(*in);
        break;
      }
    }
    if (!found) return skip("no ini file in that directory");
    // `st` was refilled by the fstat that accepted this file, so the checks below apply to it and
    // no longer to the directory.
    fd = std::move(*found);
  }
  if (!S_ISREG(st.st_mode)) return skip("not a regular file");
  // The limit is inclusive: 262144 bytes are accepted, 262145 are not.
  if (st.st_size > kMaxIniBytes) return skip(fmt::format("{} bytes, more than {}", st.st_size, kMaxIniBytes));
  // Only the owner and the read bit for others count; group access is not considered. A file of
  // another user with mode 0644 passes, one with 0640 is skipped.
  if (static_cast<int64_t>(st.st_uid) != h.identity().uid && (st.st_mode & S_IROTH) == 0) {
    return skip("the process's user could not read it");
  }
  {
    MutexLock lock(iniMu_);
    // Device and inode identify the file whatever path led to it, so processes can share an entry.
    // The checks above run before this lookup on every call, so a remembered file is still tested
    // against the current process's user.
    if (auto it = iniMemo_.find({st.st_dev, st.st_ino}); it != iniMemo_.end() && SameStamp(it->second.first, st)) {
      return it->second.second;
    }
  }
  // Reopening through the descriptor reaches the file already checked instead of resolving its
  // name again. O_NONBLOCK keeps the open from waiting, and the fstat below confirms the device
  // and inode. The memo's lock is not held here, so reading does not hold up other threads.
  UniqueFd in(::open(fmt::format("/proc/self/fd/{}", fd->get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat rst{};
  if (!in.valid() || ::fstat(in.get(), &rst) != 0 || rst.st_dev != st.st_dev || rst.st_ino != st.st_ino) {
    return skip("it changed while being opened");
  }
  // The buffer is sized by the limit, not by st_size, so a file that grows after the check is
  // still read to 262144 bytes at most.
  std::string text(static_cast<size_t>(kMaxIniBytes), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(in.get(), text.data() + got, text.size() - got);
    // A signal that interrupts the read is no end of file, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  IniRunFiles files = ParseIniRunFiles(text);
  MutexLock lock(iniMu_);
  // Reaching 256 entries drops them all. This bounds the memory and costs only another read of
  // files still in use.
  if (iniMemo_.size() >= kMaxRememberedIniFiles) iniMemo_.clear();
  // The stamp kept is the one taken before the read, so a change made while reading is compared
  // with the older state on the next lookup.
  iniMemo_[{st.st_dev, st.st_ino}] = {st, files};
  return files;
}

// Collects the prepended file, then the appended one, and gives each its own evidence sharing the
// process handle of `ev`. Needs ev.handle, interpreter, rootKey, invocation and script to be
// filled already.
void ProcessAnalyzerValidating::AddAroundRuns(ProcessEvidence& ev, const Invocation& own, const CommandTitle& title,
                                              const CommandPatterns& patterns) const {
  const ProcessHandle& h = *ev.handle;
  std::optional<IniRunFiles> ini;
  // Settings given with -d override the ini file's.
  if (own.iniPath && (!own.prepend || !own.append)) {
    // The file is read only if -d left at least one of the two settings open.
    ini = ReadIniRunFiles(h, ev.rootKey.empty(), own.iniPath->value, ev.interpreter);
  }
  struct Named {
    std::string file;
    size_t argIndex = 0;  // 0: from the ini file
  };
  std::vector<Named> named;
  auto take = [&](const std::optional<Invocation::Setting>& given, const std::optional<std::string>& fromIni) {
    if (given) {
      // An empty value given with -d still overrides the ini file, so it switches the setting off:
      // `-d auto_prepend_file=` adds nothing even when the ini file names a.php.
      if (!given->value.empty()) named.push_back({given->value, given->argIndex});
    } else if (fromIni && !fromIni->empty()) {
      named.push_back({*fromIni, 0});
    }
  };
  take(own.prepend, ini ? ini->prepend : std::nullopt);
  take(own.append, ini ? ini->append : std::nullopt);
  std::vector<std::string> seen;
  // Starting with the program's own script keeps it from being listed again as a file run around
  // itself.
  if (ev.invocation.runs == Invocation::Runs::Script && !ev.script.inRoot.empty()) {
    seen.push_back(CleanPath(ev.script.inRoot));
  }
  for (const auto& n : named) {
    // The file is presented as if it were the script of its argument, so a pattern must cover this
    // file's base name. A match on the main script does not exclude it. Files from the ini file
    // have no argument and skip the test.
    if (n.argIndex != 0) {
      Invocation asScript;
      asScript.runs = Invocation::Runs::Script;
      asScript.argIndex = n.argIndex;
      asScript.script = n.file;
      if (IsExcludedCommand(title, asScript, patterns)) {
        VLOG(2) << fmt::format("{} of process [{}] is excluded by a command pattern", n.file, h.pid());
        continue;
      }
    }
    ScriptRef ref;
    ref.interpreter = ev.interpreter;
    ref.runs = Invocation::Runs::Script;
    ref.aroundProgram = true;
    if (n.file.starts_with('/')) {
      ref.inRoot = n.file;
      ref.startCwd = true;
    } else if (auto cwd = CwdInRoot(h, ev.rootKey.empty())) {
      ref.inRoot = *cwd + "/" + n.file;
    } else {
      VLOG(2) << fmt::format("{} of process [{}] cannot be placed: {}", n.file, h.pid(), cwd.error());
      continue;
    }
    std::string path = CleanPath(ref.inRoot);
    // The comparison uses cleaned paths, so a file both prepended and appended gives one entry.
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    auto e = std::make_shared<ProcessEvidence>();
    e->handle = ev.handle;
    e->interpreter = ev.interpreter;
    e->interpreterPath = ev.interpreterPath;
    e->invocation.runs = Invocation::Runs::Script;
    e->invocation.argIndex = n.argIndex;
    e->invocation.script = n.file;
    e->script = std::move(ref);
    e->rootKey = ev.rootKey;
    VLOG(2) << fmt::format("Process [{}] runs {} around its program", h.pid(), path);
    ev.around.push_back(AroundRun{std::move(path), std::move(e)});
  }
}

Result<RuleDecision> ProcessAnalyzerValidating::ValidatingProcTitleByRegex(std::string_view procTitle,
                                                                           const std::vector<std::string>& fileList,
                                                                           const CwdFn& cwd) const {
  // The callback lends the caller's list without copying it; decide() uses the pointer only during
  // this call.
  return decide(procTitle, [&fileList]() -> Result<const std::vector<std::string>*> { return &fileList; }, cwd);
}

// Rules are tried in list order and the first that settles the title ends the search. A rule
// without a usable capture passes on to the next, but a failure to complete its path or to read
// the working directory ends the search with that error.
Result<RuleDecision> ProcessAnalyzerValidating::decide(std::string_view procTitle, const FileListFn& files,
                                                       const CwdFn& cwdOf) const {
  const auto rules = ValidationRules();
  const re2::StringPiece title(procTitle.data(), procTitle.size());
  for (const Rule& rule : *rules) {
    if (!rule.CompiledRegex) {
      LOG(WARNING) << fmt::format("Rule '{}' has no compiled regex, skipping.", rule.Name);
      continue;
    }
    const RE2& re = *rule.CompiledRegex;
    if (rule.Action == kActionSkip) {
      // A matching skip rule is a success with an empty path, not a refusal: GetProcessInfo still
      // builds a record under this rule's name.
      if (RE2::PartialMatch(title, re)) return RuleDecision{std::string(), rule};
      continue;
    }
    // Any other action never decides, whether it matches or not.
    if (rule.Action != kActionExtractPath) continue;

    const int groups = re.NumberOfCapturingGroups();
    // Zero stands for a group the regex does not have. The match is still run, so that a bad group
    // number is logged only for titles the rule matches: with two groups and path_capture_group 3,
    // a match logs the warning and the next rule is tried.
    const int wanted =
        rule.PathCaptureGroup >= 1 && rule.PathCaptureGroup <= groups ? static_cast<int>(rule.PathCaptureGroup) : 0;
    // Slot 0 receives the whole match, hence one slot more than the wanted group number.
    std::vector<re2::StringPiece> sub(static_cast<size_t>(wanted) + 1);
    if (!re.Match(title, 0, title.size(), RE2::UNANCHORED, sub.data(), wanted + 1)) continue;
    if (rule.PathCaptureGroup < 1) {
      LOG(INFO) << fmt::format("Error: Rule '{}' has invalid path_capture_group: {}", rule.Name, rule.PathCaptureGroup);
      continue;
    }
    if (wanted == 0) {
      LOG(INFO) << fmt::format("Warning:Rule '{}' matched, but capture group {} not found in result: {}", rule.Name,
                               rule.PathCaptureGroup, procTitle);
      continue;
    }
    const re2::StringPiece captured = sub[static_cast<size_t>(wanted)];
    // A group that took no part in the match has null data. Neither that nor an empty capture
    // names a script, so later rules get their chance.
    if (captured.data() == nullptr || captured.empty()) continue;
    std::string path(captured.data(), captured.size());
    if (rule.ValidatePathExists) {
      auto fileList = files();
      if (!fileList) return Fail(fileList.error());
      auto found = LsPhpFindPath(path, **fileList);
      if (!found) return Fail(found.error());
      path = std::move(*found);
    }
    // This runs after completion, so it sees the final path. From /srv/app, "./bin/../run.php"
    // becomes "/srv/app/run.php"; a relative path without "./" stays as captured.
    if (path.starts_with("./")) {
      auto cwd = cwdOf();
      if (!cwd) return Fail(cwd.error());
      path = CleanJoin(*cwd, std::string_view(path).substr(2));
    }
    VLOG(2) << fmt::format("Process title matches rule '{}', extracted path: {}", rule.Name, path);
    return RuleDecision{std::move(path), rule};
  }
  return Fail("skipped, unknown process pattern (no matching rule): {}", procTitle);
}

// Borrows the missing leading directories from an open file. For "app/pub/index.php" with
// "/home/u/app/lib/x.php" open, the prefixes "app/pub/index.php" and "app/pub" are not found, but
// "app" is at offset 8, giving "/home/u/app/pub/index.php". With no open files, only paths
// beginning with the listed directories are accepted, unchanged.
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
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
      const std::string_view prefix = procTitle.substr(0, *it);
      // Every file is tried with one prefix before a shorter one is used, so the longest shared
      // part wins over the order of the files.
      for (const auto& file : fileList) {
        const size_t at = file.find(prefix);
        if (at != std::string::npos) return file.substr(0, at) + std::string(procTitle);
      }
    }
  } else if (procTitle.starts_with("/var") || procTitle.starts_with("/home") || procTitle.starts_with("/tmp")) {
    return std::string(procTitle);
  }
  return Fail("skipped, unknown process pattern (no matching rule): {}", procTitle);
}

bool ProcessAnalyzerValidating::IsExcludedCommand(std::string_view command,
                                                  const std::vector<std::string>& excludedCommands) {
  const re2::StringPiece text(command.data(), command.size());
  for (const auto& pattern : excludedCommands) {
    const RE2 re(pattern, QuietOptions());
    if (re.ok() && RE2::PartialMatch(text, re)) return true;
  }
  return false;
}

// Patterns are searched for anywhere in the text; one that must match the whole command needs its
// own anchors.
bool ProcessAnalyzerValidating::IsExcludedCommand(std::string_view command, const CommandPatterns& excludedCommands) {
  const re2::StringPiece text(command.data(), command.size());
  return std::any_of(excludedCommands.compiled.begin(), excludedCommands.compiled.end(),
                     [&](const auto& re) { return RE2::PartialMatch(text, *re); });
}

bool ProcessAnalyzerValidating::IsExcludedCommand(const CommandTitle& title, const Invocation& runs,
                                                  const CommandPatterns& excludedCommands) {
  if (runs.runs == Invocation::Runs::Stdin) {
    // No argument names what runs: the program's arguments (after the "--" or
    // "-" marker) earn nothing, and neither do the interpreter's options. A
    // pattern excludes only when it matches the command without the
    // program's arguments and still matches the interpreter alone.
    if (title.starts.empty()) return false;
    // `starts` holds the offset of each argument in the text, and the -1 drops the blank before
    // it. For "python3 -u - x" with programArgs 3, `own` is "python3 -u -" and `alone` is
    // "python3". The pattern "python3" matches both and excludes; "-u" matches only the first and
    // does not.
    const size_t cut = runs.programArgs < title.starts.size() ? title.starts[runs.programArgs] - 1 : title.text.size();
    const size_t first = title.starts.size() > 1 ? title.starts[1] - 1 : title.text.size();
    const re2::StringPiece own(title.text.data(), cut);
    const re2::StringPiece alone(title.text.data(), first);
    return std::any_of(excludedCommands.compiled.begin(), excludedCommands.compiled.end(),
                       [&](const auto& re) { return RE2::PartialMatch(own, *re) && RE2::PartialMatch(alone, *re); });
  }
  const bool script = runs.runs == Invocation::Runs::Script;
  // Without an argument that names what runs, there is nothing to cover or take out, so the whole
  // title is searched.
  if ((!script && runs.runs != Invocation::Runs::InlineCode) || runs.argIndex == 0 ||
      runs.argIndex >= title.starts.size()) {
    return IsExcludedCommand(title.text, excludedCommands);
  }
  const std::string& text = title.text;
  const size_t argBegin = title.starts[runs.argIndex];
  // The end leaves out the blank before the next argument. In "php -q /a/job.php x" the script at
  // index 2 spans offsets 7 to 17.
  const size_t argEnd = runs.argIndex + 1 < title.starts.size() ? title.starts[runs.argIndex + 1] - 1 : text.size();
  // A script is covered by its base name; inline code, which has none, whole.
  // A script named inside its argument (-d auto_prepend_file=x.php) is
  // covered by the base name of what the argument names.
  size_t coverFrom = argBegin;
  std::string_view arg = std::string_view(text).substr(argBegin, argEnd - argBegin);
  // Narrows "auto_prepend_file=/x/a.php" to "/x/a.php", so the setting's name need not be covered.
  // The base name is then cut from that part.
  if (const std::string named = TitleText(runs.script); script && named.size() < arg.size() && arg.ends_with(named)) {
    coverFrom = argEnd - named.size();
    arg = arg.substr(arg.size() - named.size());
  }
  if (const size_t slash = arg.rfind('/'); script && slash != std::string_view::npos) {
    // `arg` is still a view into `text`, which is what makes the pointer difference a valid
    // offset. For /a/job.php at offset 7, the last slash is at 2 within it, so cover begins at 10.
    coverFrom = static_cast<size_t>(arg.data() - text.data()) + slash + 1;
  }
  // Used to see whether the pattern matches without the script; if it does, other words earned the
  // match.
  const std::string without = text.substr(0, argBegin) + text.substr(argEnd);
  const re2::StringPiece full(text.data(), text.size());
  const re2::StringPiece rest(without.data(), without.size());
  for (const auto& re : excludedCommands.compiled) {
    re2::StringPiece m;
    if (!re->Match(full, 0, full.size(), RE2::UNANCHORED, &m, 1)) continue;
    const size_t begin = static_cast<size_t>(m.data() - text.data());
    const size_t end = begin + m.size();
    // In "php -q /a/job.php x" the match must reach from offset 10 or earlier to at least 17.
    // "job\.php" does and no longer matches without the argument, so it excludes. "job" stops at
    // 13, and "php.*" covers the name but still matches the rest, so neither does.
    if (begin <= coverFrom && end >= argEnd && !RE2::PartialMatch(rest, *re)) return true;
  }
  return false;
}

// Entries are compared as whole names, not as patterns, so a partial name excludes nobody.
bool ProcessAnalyzerValidating::IsExcludedUser(std::string_view user, const std::vector<std::string>& excludedUsers) {
  return std::any_of(excludedUsers.begin(), excludedUsers.end(),
                     [&](const std::string& u) { return EqualFoldAscii(u, user); });
}

Result<std::string> ProcessAnalyzerValidating::UserName(int64_t uid, UserNames& names) const {
  auto known = names.find(uid);
  // The map stores the Result itself, so a failed lookup is remembered too and not repeated for
  // each process of that user.
  if (known == names.end()) known = names.emplace(uid, host_->Users().NameOf(uid)).first;
  return known->second;
}

// The order matters: the built-in rules are written if the file is missing, then the updater is
// created for the directory, and only then are the rules loaded, so that the load sees what both
// left there.
std::shared_ptr<ProcessAnalyzerValidating> NewProcessAnalyzerValidating(std::vector<std::string> excludedUsers,
                                                                        std::vector<std::string> excludedCommands,
                                                                        const std::string& rulesPath,
                                                                        ValidatingOptions options) {
  std::string dir = std::filesystem::path(rulesPath).parent_path().string();
  // A bare file name has no parent path; the updater then works in the current directory.
  if (dir.empty()) dir = ".";
  // A failed write is only logged. The load below may still find usable rules, and otherwise
  // installs an empty list.
  if (auto s = WriteDefaultRulesIfMissing(rulesPath); !s) {
    LOG(INFO) << "Error: while writing the built-in rules: " << s.error();
  }
  auto updater = NewRulesUpdater(dir, std::move(options.updater));
  auto v = std::make_shared<ProcessAnalyzerValidating>(std::move(excludedUsers), std::move(excludedCommands), rulesPath,
                                                       std::move(updater), std::move(options.host));
  v->SetValidationRules(v->LoadAndGetCompiledRules());
  return v;
}

}  // namespace vx::processanalysis
