#include "internal/modules/processanalysis/respond/running_code_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <set>
#include <string_view>

#include <glog/logging.h>

#include "internal/modules/processanalysis/decide/decision.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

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

}  // namespace

RunningCodeWatch::RunningCodeWatch(std::string dir, Responder& responder, Options options)
    : dir_(std::move(dir)),
      responder_(responder),
      limits_(options.limits),
      procRoot_(std::move(options.procRoot)),
      counters_(std::move(options.counters)),
      clock_(std::move(options.clock)),
      files_(options.files != nullptr ? *options.files : RealFiles()) {}

void RunningCodeWatch::Watch(GroupProcessInfo& group) {
  const std::string& fileName = group.Script;
  const WatchLimits& limits = limits_;
  if (group.RunningCode.size() > limits.maxCodeBytes) {
    bool first = false;
    {
      MutexLock lock(mu_);
      first = ForgetLocked(fileName);
    }
    if (first) {
      ++counters_->codesTooLarge;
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
  if (auto s = EnsurePrivateDirectory(dir_); !s) {
    LOG(INFO) << "Error: while writing running code to file: " << s.error();
    return;
  }
  struct stat dir{};
  const bool dirKnown = files_.Lstat(dir_, dir) == 0;
  if (dirKnown) {
    // Watched, and its file removed from the directory it was written in:
    // the check kills its processes; writing it again would undo that.
    MutexLock lock(mu_);
    for (const auto& c : runningCodesCache_) {
      if (c.file == fileName && c.dirDev == dir.st_dev && c.dirIno == dir.st_ino) return;
    }
  }
  // Exclusive, never through a link, readable by root alone.
  std::string_view step;
  if (const int err = files_.CreateExclusive(fileName, content, &step); err != 0) {
    if (step == "open" && err == EEXIST) return;
    LOG(INFO) << fmt::format("Error: while writing running code to file: {} {}: {}", step, fileName, ErrnoText(err));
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
          if (pushedOut_.size() >= limits_.forgottenCodes && !pushedOut_.contains(user)) pushedOut_.clear();
          if (++pushedOut_[user] == 1) flooder = user;
        }
        ForgetLocked(victim->file);
        dropped.emplace_back(std::move(*victim), ofUser);
        runningCodesCache_.erase(victim);
      }
    }
  }
  if (!flooder.empty()) {
    ++counters_->watchFlooders;
    LOG(WARNING) << fmt::format(
        "User {} floods the running code watch: more distinct running codes at once than its share ({} codes, {} "
        "bytes); their first code stays watched, later ones are dropped",
        flooder, limits.perUserCodes, limits.perUserBytes);
  }
  // Out of the watch (and remembered) before the file goes, so the check
  // never takes the removal for the suite's scanner having found the code.
  for (const auto& [d, ofUser] : dropped) {
    (void)files_.Remove(d.file);
    ++counters_->codesDropped;
    LOG(INFO) << fmt::format(
        "Running code watch is full{}: stopped watching {} of user {}, {}; it is not written again",
        ofUser ? " for this user" : "", d.file, d.userName, ofUser ? "the oldest after their first" : "the oldest");
  }
}

RunningCodeWatch::WatchedCode RunningCodeWatch::Stamp(const GroupProcessInfo& group, uint64_t bytes) const {
  WatchedCode c;
  c.file = group.RunningCodeFilePath;
  c.userName = group.UserName;
  c.createdAt = group.CreatedAt;
  c.bytes = bytes;
  if (group.RunningCode.size() <= limits_.keptCodeBytes) c.code = group.RunningCode;
  for (const auto& p : group.ProcessInfos) {
    if (c.processes.size() >= limits_.processesPerCode) break;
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
std::string CodeFromFile(const HostFiles& files, const std::string& path, size_t limit) {
  const std::string text = files.ReadHead(path, limit + 16);
  constexpr std::string_view kHead = "<?php\n";
  if (!text.starts_with(kHead) || !text.ends_with('\n')) return "";
  return text.substr(kHead.size(), text.size() - kHead.size() - 1);
}

}  // namespace

GroupProcessInfo RunningCodeWatch::GroupOf(const WatchedCode& c, bool pin) const {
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
      if (auto h = PinnedProcess::Pin(w.id, procRoot_)) {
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

bool RunningCodeWatch::ForgetLocked(const std::string& file) {
  if (!forgotten_.insert(file).second) return false;
  forgottenOrder_.push_back(file);
  while (forgottenOrder_.size() > limits_.forgottenCodes) {
    forgotten_.erase(forgottenOrder_.front());
    forgottenOrder_.pop_front();
  }
  return true;
}

bool RunningCodeWatch::Claim(uint64_t seq) {
  MutexLock lock(mu_);
  auto it = std::find_if(runningCodesCache_.begin(), runningCodesCache_.end(),
                         [seq](const WatchedCode& c) { return c.seq == seq; });
  if (it == runningCodesCache_.end()) return false;
  runningCodesCache_.erase(it);
  return true;
}

void RunningCodeWatch::Check() {
  const auto now = clock_();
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
    const int err = files_.Lstat(file, st);
    f.fileMissing = err == ENOENT || err == ENOTDIR;
    const auto created = ParseLocalDateTime(observed.createdAt);
    f.createdReadable = created.has_value();
    f.olderThanLimit = created && now - *created > kObservationLimit;
    const ObservedDecision d = DecideObserved(f);
    if (d.act == ObservedAct::Touch) {
      UniqueFd fd = files_.Open(file, O_RDONLY | O_NONBLOCK);
      if (fd.valid()) responder_.Touch(fd.get(), file);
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
      case ObservedAct::Forget: (void)files_.Remove(file); break;
      case ObservedAct::Inspect: {
        LOG(INFO) << "Send file to API [" << file << "]";
        GroupProcessInfo group = GroupOf(observed, false);
        if (group.RunningCode.empty()) group.RunningCode = CodeFromFile(files_, file, limits_.maxCodeBytes);
        if (!d.reason.empty()) group.Reason = std::string(d.reason);
        responder_.InspectOwnFile(group, file);
        (void)files_.Remove(file);
        break;
      }
      case ObservedAct::Touch: break;
    }
  }
}

void RunningCodeWatch::Clean() {
  const auto now = clock_();
  // Someone else's entry under the fixed name is moved aside, never entered.
  if (auto s = EnsurePrivateDirectory(dir_); !s) {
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
    std::vector<std::string> paths;
    const int listErr = files_.List(dir, paths);
    for (const std::string& path : paths) {
      struct stat st{};
      if (const int err = files_.Lstat(path, st); err != 0) {
        LOG(INFO) << fmt::format("Error accessing file {}: {}", path, ErrnoText(err));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        walk(path, depth + 1);
        continue;
      }
      if (now - MTimeOf(st) <= kIdleFileLimit) continue;
      if (const int err = files_.Remove(path); err != 0 && err != ENOENT) {
        LOG(INFO) << fmt::format("Failed to remove old file {}: {}", path, OsError("remove", path, err).message());
      }
    }
    if (listErr != 0) LOG(INFO) << fmt::format("Error accessing file {}: {}", dir, ErrnoText(listErr));
  };
  struct stat root{};
  if (const int err = files_.Lstat(dir_, root); err != 0) {
    LOG(INFO) << fmt::format("Error accessing file {}: {}", dir_, ErrnoText(err));
    return;
  }
  if (!S_ISDIR(root.st_mode)) return;
  walk(dir_, 0);
}

std::vector<GroupProcessInfo> RunningCodeWatch::ObservedGroups() const {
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

std::pair<size_t, uint64_t> RunningCodeWatch::WatchedSize() const {
  MutexLock lock(mu_);
  uint64_t bytes = 0;
  for (const auto& c : runningCodesCache_) bytes += c.bytes;
  return {runningCodesCache_.size(), bytes};
}

}  // namespace vx::processanalysis
