#include "internal/modules/processanalysis/stages/enricher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "internal/modules/processanalysis/scan/evidence.h"

namespace vx::processanalysis {

ProcessInfoEnricher::ProcessInfoEnricher(std::shared_ptr<cache::DatabaseManager> cache,
                                         std::shared_ptr<SymlinkAttackProtector> symlinkAttackProtector,
                                         EnricherOptions options)
    : cache_(std::move(cache)),
      sap_(std::move(symlinkAttackProtector)),
      options_(std::move(options)),
      md5Memo_(options_.maxRememberedHashes) {}

void ProcessInfoEnricher::EnrichProcessInfo(GroupedMap& groups, const ProcessDataMap&) const {
  OwnerNamesMemo owners;
  for (auto& [user, scripts] : groups) {
    for (auto& [key, g] : scripts) {
      if (g && !g->ProcessInfos.empty()) isAndSetupGroupProcessInfo(*g, owners);
    }
  }
}

namespace {

constexpr auto kForgetLocated = std::chrono::seconds(60);

}  // namespace

ScriptFile ProcessInfoEnricher::Locate(const ProcessEvidence& ev) const {
  const ProcessHandle& h = *ev.handle;
  const auto now = options_.clock();
  const LocatedKey key{h.pid(), h.identity().id.startTicks, ev.script.inRoot, ev.script.interpreter};
  if (ev.script.runs == Invocation::Runs::Script) {
    std::shared_ptr<UniqueFd> root;
    ScriptFile known;
    {
      MutexLock lock(locatedMu_);
      if (auto it = located_.find(key); it != located_.end()) {
        it->second.used = now;
        known = it->second.file;
        root = it->second.root;
      }
    }
    if (root) {
      struct stat st{}, at{};
      auto path = OpenInRoot(root->get(), ev.script.inRoot, O_PATH);
      if (::fstat(known.fd->get(), &st) == 0 && st.st_nlink > 0 && SameStamp(st, known.st) && path &&
          ::fstat(path->get(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino && h.Check()) {
        return known;
      }
    }
  }
  ScriptFile file = LocateScript(h, ev.script, md5Memo_, LocateOptions{options_.maxHashBytes});
  MutexLock lock(locatedMu_);
  if (now - locatedSwept_ > kForgetLocated) {
    std::erase_if(located_, [&](const auto& e) { return now - e.second.used > kForgetLocated; });
    locatedSwept_ = now;
  }
  located_.erase(key);
  if (ev.script.runs == Invocation::Runs::Script && file.state == ScriptFile::State::Hashed && file.fd) {
    if (auto root = h.OpenEntry("root", O_PATH | O_DIRECTORY)) {
      located_.emplace(key, Located{file, std::make_shared<UniqueFd>(std::move(*root)), now});
    }
  }
  return file;
}

void ProcessInfoEnricher::isAndSetupGroupProcessInfo(GroupProcessInfo& group, OwnerNamesMemo& owners) const {
  const ProcessInfo& first = group.ProcessInfos.front();
  const ProcessEvidence* ev = first.Evidence.get();
  group.Evidence = std::make_shared<GroupEvidence>();
  if (ev == nullptr) return;
  const Invocation::Runs runs = ev->invocation.runs;
  if (runs == Invocation::Runs::InlineCode) {
    group.FullPath = kMarkerNotFound;
    group.FileMissing = true;
    group.RunningCode = ev->invocation.code;
    group.CreatedAt = FormatDateTime(std::chrono::system_clock::to_time_t(options_.clock()));
    return;
  }
  if (runs != Invocation::Runs::Script && runs != Invocation::Runs::Stdin) return;

  GroupEvidence& found = *group.Evidence;
  found.located = true;
  found.file = Locate(*ev);
  const ScriptFile& file = found.file;
  switch (file.state) {
    case ScriptFile::State::Unresolved:
      group.FullPath = kMarkerMissing;
      group.FileMissing = true;
      ++unresolved_;
      VLOG(2) << fmt::format("Script {} of process [{}] is left alone: {}", group.Script, first.Pid, file.why);
      return;
    case ScriptFile::State::NotRegular:
      group.FullPath = kMarkerNotFound;
      VLOG(2) << fmt::format("Script {} of process [{}] is left alone: {}", group.Script, first.Pid, file.why);
      return;
    case ScriptFile::State::Unreadable:
      group.FullPath = file.name;
      ++unresolved_;
      VLOG(2) << fmt::format("Script {} of process [{}] is left alone: {}", group.Script, first.Pid, file.why);
      return;
    case ScriptFile::State::Deleted:
      VLOG(2) << fmt::format("Script {} of process [{}]: {}", group.Script, first.Pid, file.why);
      group.FileMissing = true;
      break;
    case ScriptFile::State::Hashed:
      if (!file.why.empty()) VLOG(2) << fmt::format("Script {}: {}", group.Script, file.why);
      group.FileMissing = false;
      break;
  }
  group.FullPath = file.name;
  if (!file.hashed()) return;
  const struct stat& st = file.st;
  auto known = owners.find({st.st_uid, st.st_gid});
  if (known == owners.end()) {
    known = owners.emplace(std::pair{st.st_uid, st.st_gid}, GetFileOwnershipName(st.st_uid, st.st_gid)).first;
  }
  const Result<OwnerNames>& names = known->second;
  if (!names) {
    LOG(INFO) << fmt::format("Error: getting file permission and ownership: {}. Path [{}]",
                             Errorf("error while getting file ownership: {}", names.error()), file.name);
  } else {
    group.Permission = PermissionText(st.st_mode);
    group.UID = st.st_uid;
    group.GID = st.st_gid;
    group.UserOwner = names->user;
    group.GroupOwner = names->group;
  }
  group.Md5 = file.md5;
  group.ModifiedAt = GetMTime(st);
  group.CreatedAt = GetCTime(st);
  group.Size = st.st_size;
}

}  // namespace vx::processanalysis
