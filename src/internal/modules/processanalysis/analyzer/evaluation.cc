/*
 * Judges groups of processes by the script or inline code they run and acts on each one: leave,
 * kill, inspect, sign or watch. EvaluateResult gathers facts and cache verdicts, records groups in
 * one write, then decides and hands each group to Respond. Watch stores inline code in a file and
 * queues a copy of the group, which CheckRunningCodes later takes up on a timer, while
 * CleanRunningCodesDir removes idle files. The mutex mu_ guards the observation list and the seen
 * validating processes; tasksMu_ guards the timer tasks. StartBackgroundLoops must follow
 * construction, and the destructor stops whatever it started.
 */
#include "internal/modules/processanalysis/analyzer/evaluation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string_view>

#include <glog/logging.h>
#include <re2/re2.h>

#include "internal/modules/processanalysis/lib/rules.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;

// Deeper than anything the module writes; bounds a hostile tree.
constexpr int kMaxWalkDepth = 64;

// The error number is an argument because formatting the message could itself change errno.
std::string OsError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

// "YYYY-MM-DD HH:MM:SS" as local time.
std::optional<std::chrono::system_clock::time_point> ParseLocalDateTime(const std::string& text) {
  // Each 'd' stands for one digit and other characters must match exactly. strptime alone would
  // take shorter fields: "2024-1-5 3:04:05" has 16 characters instead of 19 and is refused here.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return std::nullopt;
  // A negative value lets mktime work out whether daylight saving time applies; zero would shift
  // summer times by an hour in zones that use it.
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  // The same value also means one second before the epoch, so that single moment counts as
  // unreadable too.
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::chrono::system_clock::time_point MTimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// On false, errno still holds the error of the failed write, and Watch reads it for its message.
// Empty data succeeds without a write.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data: with 10 bytes left and 4 accepted, the next round
    // sends the remaining 6.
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

// Has three outcomes that callers must keep apart: an error when the cache gave no answer, an
// empty optional when it has no row, and otherwise the stored code.
Result<std::optional<int64_t>> DatabaseScanResultStore::FindScanResult(const std::string& userName,
                                                                       const std::string& md5, int64_t size) {
  auto row = db_.FindProcessInfo(userName, md5, size);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>((*row)->ScanResult);
}

// The responder is built from the members, not from the moved-from parameters, so runningCodesDir_
// and options_ must be declared before responder_ in the class.
ResultEvaluation::ResultEvaluation(ScanResultStore& store, CommunicationHandler& handler, std::string runningCodesDir,
                                   EvaluationOptions options)
    : store_(store),
      runningCodesDir_(std::move(runningCodesDir)),
      options_(std::move(options)),
      responder_(handler, ResponderOptions{runningCodesDir_, options_.procRoot},
                 ResponseMode{options_.reportOnly, options_.counters}) {}

ResultEvaluation::~ResultEvaluation() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // Set under the same lock that guards the task lists, so a concurrent TouchLater has either
    // added its task already, and it is stopped below, or sees the flag and adds none.
    stopping_ = true;
    tasks = std::move(delayedTouches_);
    if (checkTask_) tasks.push_back(std::move(checkTask_));
    if (cleanTask_) tasks.push_back(std::move(cleanTask_));
  }
  // Stopping waits for a running round, so it happens after the lock is released. The rounds use
  // this object through a plain pointer and must end before its members go.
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
  std::lock_guard lock(tasksMu_);
  // A second call finds checkTask_ set and does nothing, so there is at most one pair of loops.
  if (stopping_ || checkTask_) return;
  checkTask_ = runTimer(kCheckRunningCodesInterval, true,
                        guarded("CheckRunningCodes", [this] { CheckRunningCodes(); }), options_.tickers);
  cleanTask_ = runTimer(kCleanRunningCodesInterval, true,
                        guarded("CleanRunningCodesDir", [this] { CleanRunningCodesDir(); }), options_.tickers);
}

std::shared_ptr<ResultEvaluation> NewResultEvaluation(ScanResultStore& store, CommunicationHandler& handler,
                                                     EvaluationOptions options) {
  // Read from the options before they are moved into the evaluation. An error here is only logged:
  // the evaluation is still created, and Watch and CleanRunningCodesDir check the directory
  // themselves before using it.
  const RunningCodesDir dir = GetRunningCodesDir(options.runningCodesDir);
  if (dir.error) LOG(INFO) << "Error: while getting running codes directory: " << *dir.error;
  auto evaluation = std::make_shared<ResultEvaluation>(store, handler, dir.path, std::move(options));
  evaluation->StartBackgroundLoops();
  return evaluation;
}

// ---------------------------------------------------------------------------
// Gathering and deciding

struct ResultEvaluation::Item {
  // Shared with the caller's map, so the reason and paths set during the response show up in the
  // caller's groups.
  std::shared_ptr<GroupProcessInfo> group;
  Facts facts;
  Verdict verdict;
  // Filled for inline code only, and kept from the gathering pass so that Respond acts on the
  // program already opened instead of looking it up again.
  std::optional<StartedProgram> program;
};

namespace {

Facts::File FileFact(ScriptFile::State s) {
  switch (s) {
    case ScriptFile::State::Hashed:
      return Facts::File::Hashed;
    case ScriptFile::State::Deleted:
      return Facts::File::Deleted;
    case ScriptFile::State::NotRegular:
      return Facts::File::NotRegular;
    case ScriptFile::State::Unreadable:
      return Facts::File::Unreadable;
    // Any state not named above, one added later included, counts as Unresolved and so never
    // passes for a hashed file.
    default:
      return Facts::File::Unresolved;
  }
}

// Returns null when the group has no evidence or its script was not located. The pointer leads
// into the group's evidence and is valid only as long as that is.
const ScriptFile* FileOf(const GroupProcessInfo& g) {
  return g.Evidence && g.Evidence->located ? &g.Evidence->file : nullptr;
}

}  // namespace

// Asking also records, so call it once per group and pass. The start ticks tell a reused process
// id apart: (4200, 9000) gives false, then true, while (4200, 9500) gives false again. Without a
// handle the ticks are 0 and the process id alone decides.
bool ResultEvaluation::ValidatingSeen(const ProcessInfo& first) {
  const ProcessEvidence* ev = first.Evidence.get();
  const std::pair<int64_t, uint64_t> key{first.Pid, ev && ev->handle ? ev->handle->identity().id.startTicks : 0};
  std::lock_guard lock(mu_);
  return !sentValidatingPids_.insert(key).second;
}

// Works in three passes: facts and lookups, one bulk write, then decisions. The write must come
// before the decisions because its outcome is part of the verdict that Decide reads.
void ResultEvaluation::EvaluateResult(const GroupedMap& groups) {
  std::vector<Item> items;
  std::optional<Error> cacheDown;  // after one failed lookup, the rest of this pass does not wait for the cache
  for (const auto& [user, scripts] : groups) {
    for (const auto& [key, group] : scripts) {
      // Later steps take the first process without checking, here and in Respond, so empty groups
      // must be dropped at this point.
      if (!group || group->ProcessInfos.empty()) continue;
      Item it;
      it.group = group;
      Facts& f = it.facts;
      const ProcessInfo& first = group->ProcessInfos.front();
      f.validating = first.RuleType == kRuleTypeValidating;
      if (f.validating) f.validatingSeen = ValidatingSeen(first);
      // Inline code takes precedence over a script file. A group with neither keeps the default
      // value of runs and is not looked up.
      if (!group->RunningCode.empty()) {
        f.runs = Facts::Runs::InlineCode;
        // The same wrapping that Watch writes to disk, so the pattern is searched in the text the
        // file would hold.
        const std::string content = "<?php\n" + group->RunningCode + "\n";
        it.program = OpenStartedProgram(*group, CheckRegexContent(content));
        f.startsProgram = it.program.has_value();
        struct stat st{};
        // For inline code, Script is the name of the file Watch would create. lstat also reports a
        // dangling link as existing, which matches the exclusive open in Watch.
        f.codeFileExists = ::lstat(group->Script.c_str(), &st) == 0;
      } else if (const ScriptFile* file = FileOf(*group)) {
        f.runs = Facts::Runs::Script;
        f.file = FileFact(file->state);
        f.hashed = file->hashed();
      }
      // The lookup key needs a content hash, so other scripts are not asked about. A validating
      // process seen before skips the lookup as well.
      if (f.runs == Facts::Runs::Script && f.hashed && !(f.validating && f.validatingSeen)) {
        // Assumed until an answer arrives. If the first of three lookups fails, cacheErrors rises
        // by one and the other two scripts keep Failed without a query.
        it.verdict.lookup = Verdict::Lookup::Failed;
        if (!cacheDown) {
          auto row = store_.FindScanResult(group->UserName, group->Md5, group->Size);
          if (!row) {
            cacheDown = row.error();
            ++options_.counters->cacheErrors;
            LOG(INFO) << "Error: scan result cache lookup failed: " << row.error()
                      << "; the scripts it was asked about wait for the next scan";
          } else if (*row) {
            it.verdict.lookup = Verdict::Lookup::Row;
            it.verdict.code = **row;
          } else {
            it.verdict.lookup = Verdict::Lookup::NoRow;
          }
        }
      }
      items.push_back(std::move(it));
    }
  }

  // Recorded before any decision, in one statement.
  std::vector<std::shared_ptr<GroupProcessInfo>> record;
  for (const auto& it : items) {
    if (Recorded(it.facts, it.verdict)) record.push_back(it.group);
  }
  // One flag serves the whole batch: a failed write marks every item as unsaved, even those not in
  // the record list. With nothing to record it stays true.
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
    // Counts what was decided, before Respond runs, so report-only mode is counted in the same
    // way.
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
  // An empty reason keeps the one the group already has. It is set before the switch because the
  // responder is given the group.
  if (!d.reason.empty()) g.Reason = std::string(d.reason);
  const ScriptFile* file = FileOf(g);
  switch (d.act) {
    case Act::Skip:
    case Act::Drop:
      return;
    case Act::Wait:
      VLOG(2) << fmt::format("Script {} of {} waits for the next scan", g.Script, g.UserName);
      return;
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
      LOG(INFO) << fmt::format("Malware detected. UserName: [{}] Path: [{}]", g.UserName, g.FullPath);
      // Works on the descriptor opened earlier, so the examined file is touched even if its name
      // now leads elsewhere. The responder was given the report-only mode when built, but the
      // static Touch is not told of it, hence the check.
      if (file != nullptr && file->fd && !options_.reportOnly) Responder::Touch(file->fd->get(), file->name);
      (void)responder_.Kill(g, file);
      return;
    case Act::Inspect:
      if (file != nullptr) responder_.Inspect(g, *file);
      return;
    case Act::Watch:
      if (options_.reportOnly) {
        // The prefix keeps these keys apart from the "sign" keys that RespondStartedProgram puts
        // in the same place.
        if (options_.counters->reported.First("watch " + g.Script)) {
          LOG(INFO) << fmt::format("Would watch the running code of process [{}] of {}: {}",
                                   g.ProcessInfos.front().Pid, g.UserName, g.Script);
          ++options_.counters->wouldWatch;
        }
        return;
      }
      Watch(g);
      return;
    case Act::StartedProgram:
      if (it.program) RespondStartedProgram(g, *it.program);
      return;
  }
}

void ResultEvaluation::RespondStartedProgram(GroupProcessInfo& group, const StartedProgram& program) {
  LOG(INFO) << fmt::format(
      "PHP hack detected! Path from process title: {}. \nRunning code contains binary code. \nMatched path: {}",
      group.Script, program.path);
  if (options_.reportOnly) {
    // Device and inode identify the file, so one program reached through two paths has a single
    // key.
    if (options_.counters->reported.First(fmt::format("sign {} {}", program.st.st_dev, program.st.st_ino))) {
      LOG(INFO) << fmt::format("Would create signature of {}: {}", program.name, kReasonBinaryCode);
      ++options_.counters->wouldSign;
    }
    // Kill is still called in report-only mode, since the responder holds that mode itself. The
    // path is stored first so that the group it receives names the program.
    group.EmbeddedBinary = program.path;
    (void)responder_.Kill(group, nullptr);
    if (group.ProcessInfos.front().RuleType != kRuleTypeValidating) {
      (void)responder_.KillUsersOfFile(program.st, program.st.st_uid, program.name);
    }
    return;
  }
  auto output = responder_.SignStartedProgram(program);
  // Signing comes first and decides the rest: after a failure no process is killed and no touch is
  // scheduled.
  if (!output) {
    LOG(INFO) << "Error: while creating signature: " << output.error();
    return;
  }
  LOG(INFO) << "Signature created successfully: " << *output;
  group.EmbeddedBinary = program.path;
  (void)responder_.Kill(group, nullptr);
  // For a validating group the response ends with its own processes; other users of the program
  // are neither killed nor is the file touched.
  if (group.ProcessInfos.front().RuleType == kRuleTypeValidating) return;
  (void)responder_.KillUsersOfFile(program.st, program.st.st_uid, program.name);
  TouchLater(program.fd, program.name);
}

void ResultEvaluation::Watch(GroupProcessInfo& group) {
  const std::string& fileName = group.Script;
  const std::string content = "<?php\n" + group.RunningCode + "\n";
  // Checked on each call, because the directory may have changed since it was prepared at startup.
  if (!IsPrivateDirectory(runningCodesDir_)) {
    LOG(INFO) << "Error: while writing running code to file: " << runningCodesDir_
              << " is not a private directory of the daemon; it is not used";
    return;
  }
  // Exclusive, never through a link, readable by root alone.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The code already has its file, so there is nothing to write and no second entry for the same
    // file is queued.
    if (errno == EEXIST) return;
    LOG(INFO) << fmt::format("Error: while writing running code to file: open {}: {}", fileName, ErrnoText(errno));
    return;
  }
  const bool written = WriteAll(fd, content);
  // Saved at once because close may replace errno; it has meaning only when the write failed.
  const int writeErr = errno;
  // Runs even after a failed write, so the descriptor never leaks. Some file systems report a
  // write error only on close, so its result counts as well.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    // A partial file would pass for an observed one next time.
    ::unlink(fileName.c_str());
    LOG(INFO) << fmt::format("Error: while writing running code to file: {} {}: {}", written ? "close" : "write",
                             fileName, ErrnoText(written ? errno : writeErr));
    return;
  }
  LOG(INFO) << "Created running code file: " << fileName;
  // Must be set before the copy below, because CheckRunningCodes finds the file through this field
  // of the copy.
  group.RunningCodeFilePath = fileName;
  // The observation loop gets a copy of its own, so it never shares a group
  // with the pipeline call that built it.
  auto observed = std::make_shared<GroupProcessInfo>(group);
  std::lock_guard lock(mu_);
  runningCodesCache_.push_back(std::move(observed));
}

// Gives the whole match first and then the captured part, leaving out an empty one; no match gives
// an empty list. Only the first match in the content is used. The pieces point into the content,
// so they are copied into strings.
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

// The task shares ownership of the descriptor, which keeps the program's file open until the delay
// is over, whatever happens to its path or to the caller's item.
void ResultEvaluation::TouchLater(std::shared_ptr<UniqueFd> fd, std::string name) {
  std::lock_guard lock(tasksMu_);
  if (stopping_) return;
  // Finished tasks are dropped whenever a new one is added, so the list does not keep growing over
  // the life of the daemon.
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
  std::vector<std::shared_ptr<GroupProcessInfo>> taken;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list lets the round kill, inspect and touch without holding the lock, so
    // Watch can add entries meanwhile.
    taken.swap(runningCodesCache_);
  }
  // Only the Touch case puts an entry back; killed, forgotten and inspected ones leave observation
  // here.
  std::vector<std::shared_ptr<GroupProcessInfo>> kept;
  for (auto& observed : taken) {
    GroupProcessInfo& group = *observed;
    const std::string& file = group.RunningCodeFilePath;
    ObservedFacts f;
    struct stat st{};
    // Only these two errors prove that the file is gone. After another one, such as EACCES, it
    // still counts as present.
    f.fileMissing = ::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    const auto created = ParseLocalDateTime(group.CreatedAt);
    f.createdReadable = created.has_value();
    // Stays false when the creation time is unreadable, which createdReadable reports separately.
    // A group created at 09:00:00 is not yet older at exactly 12:00:00, but is one second later.
    f.olderThanLimit = created && now - *created > kObservationLimit;
    const ObservedDecision d = DecideObserved(f);
    if (!d.reason.empty()) group.Reason = std::string(d.reason);
    switch (d.act) {
      case ObservedAct::Kill:
        (void)responder_.Kill(group, nullptr);
        break;
      case ObservedAct::Forget:
        ::unlink(file.c_str());
        break;
      case ObservedAct::Touch: {
        // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place, and
        // O_NOFOLLOW refuses a link. The entry is kept even when the open fails.
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.valid()) Responder::Touch(fd.get(), file);
        kept.push_back(std::move(observed));
        break;
      }
      case ObservedAct::Inspect:
        LOG(INFO) << "Send file to API [" << file << "]";
        if (!group.ProcessInfos.empty()) group.ProcessInfos.front().Path = file;
        // The file has to exist until the responder is done with it, so it is removed afterwards.
        // Watch can then create it anew if the same code turns up again.
        responder_.InspectOwnFile(group, file);
        ::unlink(file.c_str());
        break;
    }
  }
  std::lock_guard lock(mu_);
  // Entries added by Watch during the round stay in front, and the kept ones follow them.
  for (auto& o : kept) runningCodesCache_.push_back(std::move(o));
}

void ResultEvaluation::CleanRunningCodesDir() {
  const auto now = options_.clock();
  // Someone else's directory under the fixed name is left alone.
  if (!IsPrivateDirectory(runningCodesDir_)) {
    LOG(INFO) << "Error walking through RunningCodesDir: " << runningCodesDir_ << " is not a private directory";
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
    // On an error, increment sets ec and turns the iterator into the end value. The loop then
    // stops as if finished, and the check after it tells the two cases apart.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        LOG(INFO) << fmt::format("Error accessing file {}: {}", path, ErrnoText(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // Directories are entered but not removed, even when they end up empty.
        walk(path, depth + 1);
        continue;
      }
      // A file changed 601 seconds ago is removed, one changed exactly 600 seconds ago stays.
      // Watched files survive as long as the Touch step of CheckRunningCodes keeps their
      // modification time recent. ENOENT is ignored because that loop may have removed the file
      // first.
      if (now - MTimeOf(st) > kIdleFileLimit && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG(INFO) << fmt::format("Failed to remove old file {}: {}", path, OsError("remove", path, errno));
      }
    }
    if (ec) LOG(INFO) << fmt::format("Error accessing file {}: {}", dir, ec.message());
  };
  struct stat root{};
  if (::lstat(runningCodesDir_.c_str(), &root) != 0) {
    LOG(INFO) << fmt::format("Error accessing file {}: {}", runningCodesDir_, ErrnoText(errno));
    return;
  }
  // The directory iterator would follow a link given as the starting path, so the root itself must
  // be a real directory.
  if (!S_ISDIR(root.st_mode)) return;
  walk(runningCodesDir_, 0);
}

std::vector<GroupProcessInfo> ResultEvaluation::ObservedGroups() const {
  // During a round of CheckRunningCodes the groups it has taken are absent from the result.
  std::lock_guard lock(mu_);
  std::vector<GroupProcessInfo> out;
  out.reserve(runningCodesCache_.size());
  for (const auto& o : runningCodesCache_) out.push_back(*o);
  return out;
}

}  // namespace vx::processanalysis
