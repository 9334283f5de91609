#include "internal/modules/processanalysis/respond/evaluation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string_view>

#include <glog/logging.h>
#include <re2/re2.h>

#include "internal/modules/processanalysis/rules/rules.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;

// Deeper than anything the module writes; bounds a hostile tree.
constexpr int kMaxWalkDepth = 64;

// "YYYY-MM-DD HH:MM:SS" as local time.
std::optional<std::chrono::system_clock::time_point> ParseLocalDateTime(const std::string& text) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return std::nullopt;
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::chrono::system_clock::time_point MTimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status DatabaseScanResultStore::BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) {
  auto inserted = db_.BulkInsertProcessInfos(groups);
  if (!inserted) return Fail(inserted.error());
  return Ok();
}

Result<std::optional<int64_t>> DatabaseScanResultStore::FindScanResult(const std::string& userName,
                                                                       const std::string& md5, int64_t size) {
  auto row = db_.FindProcessInfo(userName, md5, size);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>((*row)->ScanResult);
}

std::vector<Result<std::optional<int64_t>>> DatabaseScanResultStore::FindScanResults(const std::vector<Key>& keys) {
  return db_.FindScanResults(keys);
}

ResultEvaluation::ResultEvaluation(ScanResultStore& store, CommunicationHandler& handler, std::string runningCodesDir,
                                   EvaluationOptions options)
    : store_(store),
      runningCodesDir_(std::move(runningCodesDir)),
      options_(std::move(options)),
      responder_(handler, ResponderOptions{runningCodesDir_, options_.procRoot, options_.systemFiles, options_.signing},
                 ResponseMode{options_.reportOnly, options_.counters}) {}

ResultEvaluation::~ResultEvaluation() {
  // Its requests act on this evaluation.
  if (options_.signing) options_.signing->Stop();
  std::vector<std::shared_ptr<Task>> tasks;
  {
    MutexLock lock(tasksMu_);
    stopping_ = true;
    tasks = std::move(delayedTouches_);
    if (checkTask_) tasks.push_back(std::move(checkTask_));
    if (cleanTask_) tasks.push_back(std::move(cleanTask_));
  }
  for (auto& t : tasks) t->Stop();
}

void ResultEvaluation::StartBackgroundLoops() {
  // A loop must survive anything one round throws: the task would end for good.
  auto guarded = [](const char* name, std::function<void()> round) {
    return [name, round = std::move(round)](Task&) -> Status {
      try {
        round();
      } catch (const std::exception& e) {
        LOG(INFO) << "Error: " << name << ": " << e.what();
      }
      return Ok();
    };
  };
  MutexLock lock(tasksMu_);
  if (stopping_ || checkTask_) return;
  checkTask_ = runTimer(kCheckRunningCodesInterval, true, guarded("CheckRunningCodes", [this] { CheckRunningCodes(); }),
                        options_.tickers);
  cleanTask_ = runTimer(kCleanRunningCodesInterval, true,
                        guarded("CleanRunningCodesDir", [this] { CleanRunningCodesDir(); }), options_.tickers);
}

std::shared_ptr<ResultEvaluation> NewResultEvaluation(ScanResultStore& store, CommunicationHandler& handler,
                                                      EvaluationOptions options) {
  const RunningCodesDir dir = GetRunningCodesDir(options.runningCodesDir);
  if (dir.error) LOG(INFO) << "Error: while getting running codes directory: " << *dir.error;
  auto evaluation = std::make_shared<ResultEvaluation>(store, handler, dir.path, std::move(options));
  evaluation->StartBackgroundLoops();
  return evaluation;
}

// ---------------------------------------------------------------------------
// Gathering and deciding

struct ResultEvaluation::Item {
  std::shared_ptr<GroupProcessInfo> group;
  Facts facts;
  Verdict verdict;
  std::optional<StartedProgram> program;
};

namespace {

Facts::File FileFact(ScriptFile::State s) {
  switch (s) {
    case ScriptFile::State::Hashed: return Facts::File::Hashed;
    case ScriptFile::State::Deleted: return Facts::File::Deleted;
    case ScriptFile::State::NotRegular: return Facts::File::NotRegular;
    case ScriptFile::State::Unreadable: return Facts::File::Unreadable;
    default: return Facts::File::Unresolved;
  }
}

const ScriptFile* FileOf(const GroupProcessInfo& g) {
  return g.Evidence && g.Evidence->located ? &g.Evidence->file : nullptr;
}

}  // namespace

bool ResultEvaluation::ValidatingSeen(const ProcessInfo& first) {
  const ProcessEvidence* ev = first.Evidence.get();
  const std::pair<int64_t, uint64_t> key{first.Pid, ev && ev->handle ? ev->handle->identity().id.startTicks : 0};
  MutexLock lock(mu_);
  return !sentValidatingPids_.insert(key).second;
}

void ResultEvaluation::EvaluateResult(const GroupedMap& groups) {
  std::vector<Item> items;
  std::vector<size_t> asked;  // items whose verdict is looked up, in the order of `keys`
  std::vector<ScanResultStore::Key> keys;
  for (const auto& [user, scripts] : groups) {
    for (const auto& [key, group] : scripts) {
      if (!group || group->ProcessInfos.empty()) continue;
      Item it;
      it.group = group;
      Facts& f = it.facts;
      const ProcessInfo& first = group->ProcessInfos.front();
      f.validating = first.RuleType == kRuleTypeValidating;
      if (f.validating) f.validatingSeen = ValidatingSeen(first);
      if (!group->RunningCode.empty()) {
        f.runs = Facts::Runs::InlineCode;
        const std::string content = "<?php\n" + group->RunningCode + "\n";
        it.program = OpenStartedProgram(*group, CheckRegexContent(content), &options_.counters->reported);
        f.startsProgram = it.program.has_value();
        struct stat st{};
        f.codeFileExists = ::lstat(group->Script.c_str(), &st) == 0;
      } else if (const ScriptFile* file = FileOf(*group)) {
        f.runs = Facts::Runs::Script;
        f.file = FileFact(file->state);
        f.hashed = file->hashed();
      }
      if (f.runs == Facts::Runs::Script && f.hashed && !(f.validating && f.validatingSeen)) {
        it.verdict.lookup = Verdict::Lookup::Failed;
        asked.push_back(items.size());
        keys.push_back({group->UserName, group->Md5, group->Size});
      }
      items.push_back(std::move(it));
    }
  }
  // All in one call: the cache answers what it remembers and looks up the
  // rest in one read transaction.
  const auto rows = store_.FindScanResults(keys);
  for (size_t i = 0; i < asked.size() && i < rows.size(); ++i) {
    Verdict& v = items[asked[i]].verdict;
    const auto& row = rows[i];
    if (!row) {
      // After one failed lookup the rest of this pass does not wait for the cache.
      ++options_.counters->cacheErrors;
      LOG(INFO) << "Error: scan result cache lookup failed: " << row.error()
                << "; the scripts it was asked about wait for the next scan";
      break;
    }
    if (*row) {
      v.lookup = Verdict::Lookup::Row;
      v.code = **row;
    } else {
      v.lookup = Verdict::Lookup::NoRow;
    }
  }

  // Recorded before any decision, in one call (short transactions).
  std::vector<std::shared_ptr<GroupProcessInfo>> record;
  for (const auto& it : items) {
    if (Recorded(it.facts, it.verdict)) record.push_back(it.group);
  }
  bool saved = true;
  if (!record.empty()) {
    if (auto s = store_.BulkInsertProcessInfos(record); !s) {
      LOG(INFO) << "Error: while bulk insert process infos: " << s.error();
      ++options_.counters->cacheErrors;
      saved = false;
    }
  }

  uint64_t waiting = 0;
  for (auto& it : items) {
    it.verdict.saved = saved;
    const Decision d = Decide(it.facts, it.verdict);
    CountDecision(*options_.counters, d.act);
    if (d.act == Act::Wait) ++waiting;
    Respond(it, d);
  }
  if (waiting > 0) {
    waited_ += waiting;
    LOG(INFO) << fmt::format("{} script(s) wait for the next scan: the scan result cache gave no answer", waiting);
  }
}

// ---------------------------------------------------------------------------
// Response

void ResultEvaluation::Respond(Item& it, const Decision& d) {
  GroupProcessInfo& g = *it.group;
  if (!d.reason.empty()) g.Reason = std::string(d.reason);
  const ScriptFile* file = FileOf(g);
  switch (d.act) {
    case Act::Skip:
    case Act::Drop: return;
    case Act::Wait: VLOG(2) << fmt::format("Script {} of {} waits for the next scan", g.Script, g.UserName); return;
    case Act::Leave:
      if (d.reason == kReasonUnknown) {
        LOG(INFO) << fmt::format("Process is unknown. Skipping. UserName: [{}] Path: [{}] Size: [{}]", g.UserName,
                                 g.FullPath, g.Size);
      }
      return;
    case Act::Kill:
      if (d.reason == kReasonFileMissing) {
        LOG(INFO) << fmt::format(
            "\nIN-MEMORY PHP hack detected! Path from process title: {}. \nFile is missing, but directory matched. "
            "\nFull process line was: [{}]",
            g.Script, g.ProcessInfos.front().ProcessLine);
      }
      (void)responder_.Kill(g, file);
      return;
    case Act::KillMalware:
      // Report-only: the process runs on and is found again at every scan.
      if (!options_.reportOnly ||
          FirstOrHeldBack(options_.counters->reported, fmt::format("malware {} {} {}", g.UserName, g.FullPath, g.Md5),
                          "malware_detected")) {
        LOG(INFO) << fmt::format("Malware detected. UserName: [{}] Path: [{}]", g.UserName, g.FullPath);
      }
      if (file != nullptr && file->fd && !options_.reportOnly) Responder::Touch(file->fd->get(), file->name);
      (void)responder_.Kill(g, file);
      return;
    case Act::Inspect:
      if (file != nullptr) responder_.Inspect(g, *file);
      return;
    case Act::Watch:
      if (options_.reportOnly) {
        if (options_.counters->reported.First("watch " + g.Script)) {
          LOG(INFO) << fmt::format("Would watch the running code of process [{}] of {}: {}", g.ProcessInfos.front().Pid,
                                   g.UserName, g.Script);
          ++options_.counters->wouldWatch;
        }
        return;
      }
      Watch(g);
      return;
    case Act::StartedProgram:
      if (it.program) RespondStartedProgram(it.group, *it.program);
      return;
  }
}

void ResultEvaluation::RespondStartedProgram(const std::shared_ptr<GroupProcessInfo>& target,
                                             const StartedProgram& program) {
  GroupProcessInfo& group = *target;
  LOG(INFO) << fmt::format(
      "PHP hack detected! Path from process title: {}. \nRunning code contains binary code. \nMatched path: {}",
      group.Script, program.path);
  if (options_.reportOnly) {
    if (options_.counters->reported.First(fmt::format("sign {} {}", program.st.st_dev, program.st.st_ino))) {
      LOG(INFO) << fmt::format("Would create signature of {}: {}", program.name, kReasonBinaryCode);
      ++options_.counters->wouldSign;
    }
    group.EmbeddedBinary = program.path;
    (void)responder_.Kill(group, nullptr);
    if (group.ProcessInfos.front().RuleType != kRuleTypeValidating) {
      (void)responder_.KillUsersOfFile(program.st, program.st.st_uid, program.name);
    }
    return;
  }
  // The signature first, the kills only once it is made: a signature the
  // tool refuses leaves the processes running. With a signing queue the
  // whole response runs there, on a copy of the group, so that a tool that
  // hangs holds this group alone and not the next kill.
  auto g = options_.signing ? std::make_shared<GroupProcessInfo>(group) : target;
  responder_.Sign(fmt::format("program {} {}", program.st.st_dev, program.st.st_ino),
                  [this, g, program] { SignThenKill(*g, program); });
}

void ResultEvaluation::SignThenKill(GroupProcessInfo& group, const StartedProgram& program) {
  auto output = responder_.SignStartedProgram(program);
  if (!output) {
    LOG(INFO) << "Error: while creating signature: " << output.error();
    return;
  }
  // A program no signature may be made of (a copy of a system file) is still
  // the user's own copy, started by code that matched: the response to the
  // processes stays as it is.
  if (*output) LOG(INFO) << "Signature created successfully: " << **output;
  group.EmbeddedBinary = program.path;
  (void)responder_.Kill(group, nullptr);
  if (group.ProcessInfos.front().RuleType == kRuleTypeValidating) return;
  (void)responder_.KillUsersOfFile(program.st, program.st.st_uid, program.name);
  TouchLater(program.fd, program.name);
}

void ResultEvaluation::Watch(GroupProcessInfo& group) {
  const std::string& fileName = group.Script;
  const WatchLimits& limits = options_.watch;
  if (group.RunningCode.size() > limits.maxCodeBytes) {
    bool first = false;
    {
      MutexLock lock(mu_);
      first = ForgetLocked(fileName);
    }
    if (first) {
      ++options_.counters->codesTooLarge;
      LOG(INFO) << fmt::format(
          "Running code of process [{}] of {} is {} bytes, above the limit of {}; it is not "
          "written to a file",
          group.ProcessInfos.empty() ? 0 : group.ProcessInfos.front().Pid, group.UserName, group.RunningCode.size(),
          limits.maxCodeBytes);
    }
    return;
  }
  {
    // A dropped code is not written again while its processes run on.
    MutexLock lock(mu_);
    if (forgotten_.contains(fileName)) return;
  }
  const std::string content = "<?php\n" + group.RunningCode + "\n";
  // Taken back first when someone else's entry stands at the name.
  if (auto s = EnsurePrivateDirectory(runningCodesDir_); !s) {
    LOG(INFO) << "Error: while writing running code to file: " << s.error();
    return;
  }
  struct stat dir{};
  const bool dirKnown = ::lstat(runningCodesDir_.c_str(), &dir) == 0;
  if (dirKnown) {
    // Watched, and its file removed from the directory it was written in:
    // the check kills its processes; writing it again would undo that.
    MutexLock lock(mu_);
    for (const auto& c : runningCodesCache_) {
      if (c.file == fileName && c.dirDev == dir.st_dev && c.dirIno == dir.st_ino) return;
    }
  }
  // Exclusive, never through a link, readable by root alone.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    LOG(INFO) << fmt::format("Error: while writing running code to file: open {}: {}", fileName, ErrnoText(errno));
    return;
  }
  const bool written = WriteAll(fd, content);
  const int writeErr = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    // A partial file would pass for an observed one next time.
    ::unlink(fileName.c_str());
    LOG(INFO) << fmt::format("Error: while writing running code to file: {} {}: {}", written ? "close" : "write",
                             fileName, ErrnoText(written ? errno : writeErr));
    return;
  }
  LOG(INFO) << "Created running code file: " << fileName;
  group.RunningCodeFilePath = fileName;

  WatchedCode entry = Stamp(group, content.size());
  if (dirKnown) {
    entry.dirDev = dir.st_dev;
    entry.dirIno = dir.st_ino;
  }
  std::vector<std::pair<WatchedCode, bool>> dropped;  // and whether for the user's share
  std::string flooder;                                // a user pushing their own codes out for the first time
  {
    MutexLock lock(mu_);
    entry.seq = ++watchSeq_;
    const std::string user = entry.userName;
    runningCodesCache_.push_back(std::move(entry));
    auto over = [&](bool ofUser) REQUIRES(mu_) {
      size_t n = 0;
      uint64_t bytes = 0;
      for (const auto& c : runningCodesCache_) {
        if (ofUser && c.userName != user) continue;
        ++n;
        bytes += c.bytes;
      }
      return ofUser ? (n > limits.perUserCodes || bytes > limits.perUserBytes)
                    : (n > limits.totalCodes || bytes > limits.totalBytes);
    };
    // A user's first code stays: whoever starts codes of their own after it
    // to push it out (the suite's scanner may not have seen it yet) pushes out
    // the newer ones instead. What goes is the oldest of the others: of this
    // user while the user is over its share, then of anyone while the watch
    // is over its total, a user's first code only when nothing else is left.
    for (bool ofUser : {true, false}) {
      while (!runningCodesCache_.empty() && over(ofUser)) {
        std::set<std::string> firstSeen;
        auto victim = runningCodesCache_.end();
        for (auto it = runningCodesCache_.begin(); it != runningCodesCache_.end(); ++it) {
          if (ofUser && it->userName != user) continue;
          if (firstSeen.insert(it->userName).second) continue;  // that user's first
          victim = it;
          break;
        }
        if (victim == runningCodesCache_.end()) {
          victim = std::find_if(runningCodesCache_.begin(), runningCodesCache_.end(),
                                [&](const WatchedCode& c) { return !ofUser || c.userName == user; });
        }
        if (ofUser) {
          if (pushedOut_.size() >= options_.watch.forgottenCodes && !pushedOut_.contains(user)) pushedOut_.clear();
          if (++pushedOut_[user] == 1) flooder = user;
        }
        ForgetLocked(victim->file);
        dropped.emplace_back(std::move(*victim), ofUser);
        runningCodesCache_.erase(victim);
      }
    }
  }
  if (!flooder.empty()) {
    ++options_.counters->watchFlooders;
    LOG(WARNING) << fmt::format(
        "User {} floods the running code watch: more distinct running codes at once than its share ({} codes, {} "
        "bytes); their first code stays watched, later ones are dropped",
        flooder, limits.perUserCodes, limits.perUserBytes);
  }
  // Out of the watch (and remembered) before the file goes, so the check
  // never takes the removal for the suite's scanner having found the code.
  for (const auto& [d, ofUser] : dropped) {
    ::unlink(d.file.c_str());
    ++options_.counters->codesDropped;
    LOG(INFO) << fmt::format(
        "Running code watch is full{}: stopped watching {} of user {}, {}; it is not written again",
        ofUser ? " for this user" : "", d.file, d.userName, ofUser ? "the oldest after their first" : "the oldest");
  }
}

ResultEvaluation::WatchedCode ResultEvaluation::Stamp(const GroupProcessInfo& group, uint64_t bytes) const {
  WatchedCode c;
  c.file = group.RunningCodeFilePath;
  c.userName = group.UserName;
  c.createdAt = group.CreatedAt;
  c.bytes = bytes;
  if (group.RunningCode.size() <= options_.watch.keptCodeBytes) c.code = group.RunningCode;
  for (const auto& p : group.ProcessInfos) {
    if (c.processes.size() >= options_.watch.processesPerCode) break;
    WatchedProcess w;
    const ProcessEvidence* ev = p.Evidence.get();
    if (ev != nullptr && ev->handle) {
      w.id = ev->handle->identity();
    } else {
      w.id.id.pid = p.Pid;
      w.id.uid = p.Uid;
    }
    w.userName = p.UserName;
    w.ruleName = p.RuleName;
    w.ruleType = p.RuleType;
    w.monitoringTool = p.MonitoringTool;
    c.processes.push_back(std::move(w));
  }
  if (!c.processes.empty()) c.uid = c.processes.front().id.uid;
  return c;
}

namespace {

// A process whose stamp no longer names a live process: every act is refused.
class GoneProcess final : public ProcessHandle {
 public:
  GoneProcess(PinnedIdentity id, Error why) : id_(id), why_(std::move(why)) {}
  [[nodiscard]] const PinnedIdentity& identity() const override { return id_; }
  [[nodiscard]] Status Check() const override { return Fail(why_); }
  [[nodiscard]] Status Signal(int) const override { return Fail(why_); }
  [[nodiscard]] Result<UniqueFd> OpenEntry(const std::string&, int) const override { return Fail(why_); }
  [[nodiscard]] Result<std::string> ReadEntryLink(const std::string&) const override { return Fail(why_); }
  [[nodiscard]] Result<std::vector<Descriptor>> Descriptors() const override { return Fail(why_); }

 private:
  const PinnedIdentity id_;
  const Error why_;
};

// The code a running-code file holds, without the wrapper it was written with.
std::string CodeFromFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string text(limit + 16, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  constexpr std::string_view kHead = "<?php\n";
  if (!text.starts_with(kHead) || !text.ends_with('\n')) return "";
  return text.substr(kHead.size(), text.size() - kHead.size() - 1);
}

}  // namespace

GroupProcessInfo ResultEvaluation::GroupOf(const WatchedCode& c, bool pin) const {
  GroupProcessInfo g;
  g.UserName = c.userName;
  g.Script = c.file;
  g.FullPath = kFullPathNotFound;
  g.FileMissing = true;
  g.CreatedAt = c.createdAt;
  g.RunningCode = c.code;
  g.RunningCodeFilePath = c.file;
  g.Count = static_cast<int64_t>(c.processes.size());
  for (const auto& w : c.processes) {
    ProcessInfo p;
    p.UserName = w.userName;
    p.Uid = w.id.uid;
    p.Pid = w.id.id.pid;
    p.Path = c.file;
    p.RuleName = w.ruleName;
    p.RuleType = w.ruleType;
    p.MonitoringTool = w.monitoringTool;
    if (pin) {
      auto ev = std::make_shared<ProcessEvidence>();
      if (auto h = PinnedProcess::Pin(w.id, options_.procRoot)) {
        ev->handle = std::move(*h);
      } else {
        ev->handle = std::make_shared<GoneProcess>(w.id, h.error());
      }
      p.Evidence = std::move(ev);
    }
    g.ProcessInfos.push_back(std::move(p));
  }
  return g;
}

bool ResultEvaluation::ForgetLocked(const std::string& file) {
  if (!forgotten_.insert(file).second) return false;
  forgottenOrder_.push_back(file);
  while (forgottenOrder_.size() > options_.watch.forgottenCodes) {
    forgotten_.erase(forgottenOrder_.front());
    forgottenOrder_.pop_front();
  }
  return true;
}

bool ResultEvaluation::Claim(uint64_t seq) {
  MutexLock lock(mu_);
  auto it = std::find_if(runningCodesCache_.begin(), runningCodesCache_.end(),
                         [seq](const WatchedCode& c) { return c.seq == seq; });
  if (it == runningCodesCache_.end()) return false;
  runningCodesCache_.erase(it);
  return true;
}

std::vector<std::string> ResultEvaluation::CheckRegexContent(const std::string& content) {
  static const RE2 re("%3C%3Fphp%20%20%20run%28%22(.*?)%20%26%20%3E%20");
  re2::StringPiece match[2];
  if (!re.Match(content, 0, content.size(), RE2::UNANCHORED, match, 2)) return {};
  std::vector<std::string> out;
  for (const auto& candidate : match) {
    if (!candidate.empty()) out.emplace_back(candidate.data(), candidate.size());
  }
  return out;
}

void ResultEvaluation::TouchLater(std::shared_ptr<UniqueFd> fd, std::string name) {
  MutexLock lock(tasksMu_);
  if (stopping_) return;
  std::erase_if(delayedTouches_, [](const std::shared_ptr<Task>& t) { return !t->isRunning; });
  delayedTouches_.push_back(runTimer(
      kStartedProgramTouchDelay, false,
      [fd = std::move(fd), name = std::move(name)](Task&) -> Status {
        Responder::Touch(fd->get(), name);
        return Ok();
      },
      options_.tickers));
}

// ---------------------------------------------------------------------------
// Background loops

void ResultEvaluation::CheckRunningCodes() {
  const auto now = options_.clock();
  // A copy of the small entries: the watch stays in place (and bounded) while
  // the files are looked at, and an entry leaves it only through Claim.
  std::vector<WatchedCode> taken;
  {
    MutexLock lock(mu_);
    taken.assign(runningCodesCache_.begin(), runningCodesCache_.end());
  }
  for (const auto& observed : taken) {
    const std::string& file = observed.file;
    ObservedFacts f;
    struct stat st{};
    f.fileMissing = ::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    const auto created = ParseLocalDateTime(observed.createdAt);
    f.createdReadable = created.has_value();
    f.olderThanLimit = created && now - *created > kObservationLimit;
    const ObservedDecision d = DecideObserved(f);
    if (d.act == ObservedAct::Touch) {
      UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.valid()) Responder::Touch(fd.get(), file);
      continue;
    }
    // Dropped meanwhile to stay within the bounds: its file went with it.
    if (!Claim(observed.seq)) continue;
    switch (d.act) {
      case ObservedAct::Kill: {
        GroupProcessInfo group = GroupOf(observed, true);
        if (!d.reason.empty()) group.Reason = std::string(d.reason);
        (void)responder_.Kill(group, nullptr);
        break;
      }
      case ObservedAct::Forget: ::unlink(file.c_str()); break;
      case ObservedAct::Inspect: {
        LOG(INFO) << "Send file to API [" << file << "]";
        GroupProcessInfo group = GroupOf(observed, false);
        if (group.RunningCode.empty()) group.RunningCode = CodeFromFile(file, options_.watch.maxCodeBytes);
        if (!d.reason.empty()) group.Reason = std::string(d.reason);
        responder_.InspectOwnFile(group, file);
        ::unlink(file.c_str());
        break;
      }
      case ObservedAct::Touch: break;
    }
  }
}

void ResultEvaluation::CleanRunningCodesDir() {
  const auto now = options_.clock();
  // Someone else's entry under the fixed name is moved aside, never entered.
  if (auto s = EnsurePrivateDirectory(runningCodesDir_); !s) {
    LOG(INFO) << "Error walking through RunningCodesDir: " << s.error();
    return;
  }
  // Entries are examined without following links: a link is removed as an
  // entry of its own and never entered.
  std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
    if (depth > kMaxWalkDepth) {
      LOG(INFO) << "Error walking through RunningCodesDir: " << dir << ": too deep";
      return;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      LOG(INFO) << fmt::format("Error accessing file {}: {}", dir, ec.message());
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        LOG(INFO) << fmt::format("Error accessing file {}: {}", path, ErrnoText(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        walk(path, depth + 1);
        continue;
      }
      if (now - MTimeOf(st) > kIdleFileLimit && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG(INFO) << fmt::format("Failed to remove old file {}: {}", path, OsError("remove", path, errno).message());
      }
    }
    if (ec) LOG(INFO) << fmt::format("Error accessing file {}: {}", dir, ec.message());
  };
  struct stat root{};
  if (::lstat(runningCodesDir_.c_str(), &root) != 0) {
    LOG(INFO) << fmt::format("Error accessing file {}: {}", runningCodesDir_, ErrnoText(errno));
    return;
  }
  if (!S_ISDIR(root.st_mode)) return;
  walk(runningCodesDir_, 0);
}

std::vector<GroupProcessInfo> ResultEvaluation::ObservedGroups() const {
  std::vector<WatchedCode> codes;
  {
    MutexLock lock(mu_);
    codes.assign(runningCodesCache_.begin(), runningCodesCache_.end());
  }
  std::vector<GroupProcessInfo> out;
  out.reserve(codes.size());
  for (const auto& c : codes) out.push_back(GroupOf(c, false));
  return out;
}

std::pair<size_t, uint64_t> ResultEvaluation::WatchedSize() const {
  MutexLock lock(mu_);
  uint64_t bytes = 0;
  for (const auto& c : runningCodesCache_) bytes += c.bytes;
  return {runningCodesCache_.size(), bytes};
}

}  // namespace vx::processanalysis
