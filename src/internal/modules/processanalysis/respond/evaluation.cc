/*
 * Decides what to do about each group of processes and does it. EvaluateResult makes one pass: it
 * gathers facts, asks the cache about all scripts in one call, records groups, and only then
 * decides and responds, so that each decision knows whether the recording worked. Responses go
 * through the responder, with running code handed to the watch and started programs signed before
 * their processes are killed. Timers run beside the passes; tasksMu_ and stopping_ govern their
 * start and end, and the loops begin with StartBackgroundLoops, not with the constructor.
 */
#include "internal/modules/processanalysis/respond/evaluation.h"

#include <sys/stat.h>

#include <exception>
#include <string_view>

#include <glog/logging.h>
#include <re2/re2.h>

#include "internal/modules/processanalysis/rules/rules.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "pkg/common/files.h"

namespace vx::processanalysis {

// The later initialisers read runningCodesDir_ and options_, because the parameters have been
// moved from. Both members must therefore stay declared before files_, responder_ and watch_.
ResultEvaluation::ResultEvaluation(ScanResultStore& store, CommunicationHandler& handler, std::string runningCodesDir,
                                   EvaluationOptions options)
    : store_(store),
      runningCodesDir_(std::move(runningCodesDir)),
      options_(std::move(options)),
      files_(options_.files != nullptr ? *options_.files : RealFiles()),
      responder_(
          handler,
          ResponderOptions{runningCodesDir_, options_.procRoot, options_.systemFiles, options_.signing, options_.files},
          ResponseMode{options_.reportOnly, options_.counters}),
      watch_(runningCodesDir_, responder_,
             RunningCodeWatch::Options{options_.watch, options_.procRoot, options_.counters, options_.clock,
                                       options_.files}) {}

ResultEvaluation::~ResultEvaluation() {
  // Its requests act on this evaluation.
  if (options_.signing) options_.signing->Stop();
  // Collected only after the signing queue was told to stop, since a signing request can still add
  // a delayed touch through TouchLater.
  std::vector<std::shared_ptr<Task>> tasks;
  {
    MutexLock lock(tasksMu_);
    // Set under the lock that StartBackgroundLoops and TouchLater take before they test it, so no
    // task can be added once the list is taken. The tasks are stopped after the lock is released,
    // so one that needs it can finish.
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
  // A second call finds checkTask_ set and changes nothing, so there is one pair of loops at most.
  if (stopping_ || checkTask_) return;
  checkTask_ = runTimer(kCheckRunningCodesInterval, true, guarded("CheckRunningCodes", [this] { CheckRunningCodes(); }),
                        options_.tickers);
  cleanTask_ = runTimer(kCleanRunningCodesInterval, true,
                        guarded("CleanRunningCodesDir", [this] { CleanRunningCodesDir(); }), options_.tickers);
}

std::shared_ptr<ResultEvaluation> NewResultEvaluation(ScanResultStore& store, CommunicationHandler& handler,
                                                      EvaluationOptions options) {
  const RunningCodesDir dir = GetRunningCodesDir(options.runningCodesDir);
  // An error here is logged and does not end the start: the evaluation is built with `dir.path`
  // either way.
  if (dir.error) LOG(INFO) << "Error: while getting running codes directory: " << *dir.error;
  auto evaluation = std::make_shared<ResultEvaluation>(store, handler, dir.path, std::move(options));
  // Started once the object is complete, because the rounds call its methods through `this`.
  evaluation->StartBackgroundLoops();
  return evaluation;
}

// ---------------------------------------------------------------------------
// Gathering and deciding

struct ResultEvaluation::Item {
  std::shared_ptr<GroupProcessInfo> group;
  Facts facts;
  Verdict verdict;
  // Set only for running code whose matched program could be opened; `facts.startsProgram` says
  // the same to Decide, which does not see this field.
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

// Null when the group has no evidence or its script was not located. Such a group, if it has no
// running code either, goes to Decide without a kind or a file state.
const ScriptFile* FileOf(const GroupProcessInfo& g) {
  return g.Evidence && g.Evidence->located ? &g.Evidence->file : nullptr;
}

}  // namespace

// Asking also marks: the first call for a process stores it and answers false, later ones answer
// true. The start time in the key makes a reused pid count as new; without a handle it is 0 and
// the pid alone decides.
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
      // The first process speaks for the whole group: its rule type, and its pid when a validating
      // process is remembered.
      const ProcessInfo& first = group->ProcessInfos.front();
      f.validating = first.RuleType == kRuleTypeValidating;
      if (f.validating) f.validatingSeen = ValidatingSeen(first);
      if (!group->RunningCode.empty()) {
        f.runs = Facts::Runs::InlineCode;
        const std::string content = "<?php\n" + group->RunningCode + "\n";
        it.program = OpenStartedProgram(*group, CheckRegexContent(content), &options_.counters->reported, files_);
        f.startsProgram = it.program.has_value();
        struct stat st{};
        f.codeFileExists = files_.Lstat(group->Script, st) == 0;
      } else if (const ScriptFile* file = FileOf(*group)) {
        f.runs = Facts::Runs::Script;
        f.file = FileFact(file->state);
        f.hashed = file->hashed();
      }
      if (f.runs == Facts::Runs::Script && f.hashed && !(f.validating && f.validatingSeen)) {
        // Failed is the starting value, so a script whose answer never arrives is not mistaken for
        // one the cache does not know.
        it.verdict.lookup = Verdict::Lookup::Failed;
        // The position this item takes when it is pushed below; a pointer would break when `items`
        // grows. If items 0 and 2 are looked up, `asked` is {0, 2} and rows[1] belongs to
        // items[2].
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
      // The items not reached keep the Failed they were given above.
      break;
    }
    // The answer has two levels: the lookup itself worked, and now an empty value means that the
    // cache has no row for this script.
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
  // Stays true when there is nothing to record. One failed insert counts for every item of the
  // pass, also for those that were not in `record`.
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
    // Must be set before Decide, which takes the verdict as its input.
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
  // An empty reason leaves the one the group already carries.
  if (!d.reason.empty()) g.Reason = std::string(d.reason);
  const ScriptFile* file = FileOf(g);
  switch (d.act) {
    case Act::Skip:
    case Act::Drop: return;
    case Act::Wait: VLOG(2) << fmt::format("Script {} of {} waits for the next scan", g.Script, g.UserName); return;
    case Act::Leave:
      // Only an unknown script is logged; a group left alone for another reason passes silently.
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
    case Act::KillMalware: {
      const std::string line = fmt::format("Malware detected. UserName: [{}] Path: [{}]", g.UserName, g.FullPath);
      // Report-only: the process runs on and is found again at every scan,
      // so it is said once; the file's times are left as they are.
      (void)responder_.Carry(
          {fmt::format("malware {} {} {}", g.UserName, g.FullPath, g.Md5), line, nullptr, "malware_detected"}, [&] {
            LOG(INFO) << line;
            // The touch works on the open descriptor and is left out without one; the kill below
            // does not depend on it.
            if (file != nullptr && file->fd) responder_.Touch(file->fd->get(), file->name);
            return true;
          });
      (void)responder_.Kill(g, file);
      return;
    }
    case Act::Inspect:
      if (file != nullptr) responder_.Inspect(g, *file);
      return;
    case Act::Watch:
      (void)responder_.Carry({"watch " + g.Script,
                              fmt::format("Would watch the running code of process [{}] of {}: {}",
                                          g.ProcessInfos.front().Pid, g.UserName, g.Script),
                              &options_.counters->wouldWatch},
                             [&] {
                               watch_.Watch(g);
                               return true;
                             });
      return;
    case Act::StartedProgram:
      // Decide learns of a program through `startsProgram`, which is set only along with
      // `it.program`; the test keeps the dereference valid should the two ever part.
      if (it.program) RespondStartedProgram(it.group, *it.program, d.programUsers);
      return;
  }
}

void ResultEvaluation::RespondStartedProgram(const std::shared_ptr<GroupProcessInfo>& target,
                                             const StartedProgram& program, bool programUsers) {
  GroupProcessInfo& group = *target;
  LOG(INFO) << fmt::format(
      "PHP hack detected! Path from process title: {}. \nRunning code contains binary code. \nMatched path: {}",
      group.Script, program.path);
  // The signature first, the kills only once it is made: a signature the
  // tool refuses leaves the processes running. With a signing queue the
  // whole response runs there, on a copy of the group, so that a tool that
  // hangs holds this group alone and not the next kill. Report-only: no
  // signature is made, the kills are said at once.
  (void)responder_.Carry(
      {fmt::format("sign {} {}", program.st.st_dev, program.st.st_ino),
       fmt::format("Would create signature of {}: {}", program.name, kReasonBinaryCode), &options_.counters->wouldSign},
      [&] {
        // Without a queue `g` is the group itself, so the EmbeddedBinary that KillForProgram sets
        // shows in the caller's group; with a queue only the copy gets it.
        auto g = options_.signing ? std::make_shared<GroupProcessInfo>(group) : target;
        // Device and inode name the file itself, so two paths to one program give the same key.
        // `program` is captured by value because the item it comes from ends with the pass.
        responder_.Sign(fmt::format("program {} {}", program.st.st_dev, program.st.st_ino),
                        [this, g, program, programUsers] { SignThenKill(*g, program, programUsers); });
        return true;
      },
      [&] { KillForProgram(group, program, programUsers); });
}

void ResultEvaluation::KillForProgram(GroupProcessInfo& group, const StartedProgram& program, bool programUsers) {
  // Set before Kill, so that the group handed over already names the program. There is no script
  // file to pass, as the code came from the command line.
  group.EmbeddedBinary = program.path;
  (void)responder_.Kill(group, nullptr);
  if (programUsers) (void)responder_.KillUsersOfFile(program.st, program.st.st_uid, program.name);
}

void ResultEvaluation::SignThenKill(GroupProcessInfo& group, const StartedProgram& program, bool programUsers) {
  // The result has two levels: an error ends the response with no kill, while success without a
  // value means that no signature was made and the kills still follow.
  auto output = responder_.SignStartedProgram(program);
  if (!output) {
    LOG(INFO) << "Error: while creating signature: " << output.error();
    return;
  }
  // A program no signature may be made of (a copy of a system file) is still
  // the user's own copy, started by code that matched: the response to the
  // processes stays as it is.
  if (*output) LOG(INFO) << "Signature created successfully: " << **output;
  KillForProgram(group, program, programUsers);
  // Comes after the kills and only when the program's other users are dealt with too. The shared
  // descriptor keeps the file open until the timer fires.
  if (programUsers) TouchLater(program.fd, program.name);
}

std::vector<std::string> ResultEvaluation::CheckRegexContent(const std::string& content) {
  static const RE2 re("%3C%3Fphp%20%20%20run%28%22(.*?)%20%26%20%3E%20");
  re2::StringPiece match[2];
  if (!re.Match(content, 0, content.size(), RE2::UNANCHORED, match, 2)) return {};
  // The whole match comes first and the captured part after it, with empty ones left out; callers
  // take an empty list as no match.
  std::vector<std::string> out;
  for (const auto& candidate : match) {
    if (!candidate.empty()) out.emplace_back(candidate.data(), candidate.size());
  }
  return out;
}

void ResultEvaluation::TouchLater(std::shared_ptr<UniqueFd> fd, std::string name) {
  MutexLock lock(tasksMu_);
  if (stopping_) return;
  // Finished touches are removed whenever a new one is added, so the list does not grow with every
  // program ever handled.
  std::erase_if(delayedTouches_, [](const std::shared_ptr<Task>& t) { return !t->isRunning; });
  // Passes false where the background loops pass true: this timer is to fire once. The closure
  // owns a share of the descriptor, and the destructor stops the task before the evaluation it
  // points to is gone.
  delayedTouches_.push_back(runTimer(
      kStartedProgramTouchDelay, false,
      [this, fd = std::move(fd), name = std::move(name)](Task&) -> Status {
        responder_.Touch(fd->get(), name);
        return Ok();
      },
      options_.tickers));
}

}  // namespace vx::processanalysis
