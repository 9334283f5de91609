/*
 * Fills the file facts of each script group from the group's first process. Each pass walks the
 * groups with one owner memo; a group that runs a script or standard input has its file located,
 * then its owner names looked up. Located files and owner names outlive the pass, each behind its
 * own mutex. Neither the script search nor the name lookup runs under that mutex, so concurrent
 * passes do not wait on each other's slow work but may repeat it.
 */
#include "internal/modules/processanalysis/stages/enricher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "internal/modules/processanalysis/scan/evidence.h"

namespace vx::processanalysis {

// md5Memo_ reads options_, not the moved-from parameter, so options_ must stay declared before it.
ProcessInfoEnricher::ProcessInfoEnricher(EnricherOptions options)
    : options_(std::move(options)), md5Memo_(options_.maxRememberedHashes) {}

void ProcessInfoEnricher::EnrichProcessInfo(GroupedMap& groups) const {
  OwnerNamesMemo owners;
  for (auto& [user, scripts] : groups) {
    for (auto& [key, g] : scripts) {
      // The setup calls front() on the list, so an empty group has to be skipped here.
      if (g && !g->ProcessInfos.empty()) isAndSetupGroupProcessInfo(*g, owners);
    }
  }
}

namespace {

constexpr auto kForgetLocated = std::chrono::seconds(60);

}  // namespace

// Tries the remembered file first and falls back to a full LocateScript search when any check
// fails. Only Script runs are remembered; standard input is searched each time.
ScriptFile ProcessInfoEnricher::Locate(const ProcessEvidence& ev, bool listedUnchanged) const {
  const ProcessHandle& h = *ev.handle;
  const auto now = options_.clock();
  // The start ticks keep a reused PID from matching the entry of the process that had it before.
  const LocatedKey key{h.pid(), h.identity().id.startTicks, ev.script.inRoot, ev.script.interpreter};
  if (ev.script.runs == Invocation::Runs::Script) {
    std::shared_ptr<UniqueFd> root;
    ScriptFile known;
    {
      // The entry is copied out under the lock; the shared root descriptor stays open even if
      // another pass erases the entry meanwhile.
      MutexLock lock(locatedMu_);
      if (auto it = located_.find(key); it != located_.end()) {
        it->second.used = now;
        known = it->second.file;
        root = it->second.root;
      }
    }
    struct stat st{};
    // fstat on an open descriptor still succeeds after the file is deleted, so the link count is
    // what reveals the deletion.
    if (root && ::fstat(known.fd->get(), &st) == 0 && st.st_nlink > 0 && SameStamp(st, known.st)) {
      if (listedUnchanged) {
        if (h.Alive()) return known;
      } else {
        struct stat at{};
        auto path = OpenInRoot(root->get(), ev.script.inRoot, O_PATH);
        // The path is opened again inside the remembered root, since another file may now have
        // that name while the old one is still linked elsewhere. Device and inode must both match.
        if (path && ::fstat(path->get(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino && h.Check()) {
          return known;
        }
      }
    }
  }
  ScriptFile file = LocateScript(h, ev.script, md5Memo_, LocateOptions{options_.maxHashBytes});
  MutexLock lock(locatedMu_);
  if (now - locatedSwept_ > kForgetLocated) {
    std::erase_if(located_, [&](const auto& e) { return now - e.second.used > kForgetLocated; });
    locatedSwept_ = now;
  }
  // emplace does not replace an existing key, so the stale entry goes first. A file that is no
  // longer Hashed thus leaves nothing behind and is searched for again next time.
  located_.erase(key);
  if (ev.script.runs == Invocation::Runs::Script && file.state == ScriptFile::State::Hashed && file.fd) {
    if (auto root = h.OpenEntry("root", O_PATH | O_DIRECTORY)) {
      located_.emplace(key, Located{file, std::make_shared<UniqueFd>(std::move(*root)), now});
    }
  }
  return file;
}

Result<OwnerNames> ProcessInfoEnricher::OwnerNamesOf(uid_t uid, gid_t gid) const {
  const auto now = options_.clock();
  {
    MutexLock lock(ownersMu_);
    // The files are looked at once a second at most: a pass asks for every
    // owner, and a changed name is still seen at the next scan.
    if (now < ownersChecked_ || now - ownersChecked_ >= std::chrono::seconds(1)) {
      ownersChecked_ = now;
      FilesStamp stamp;
      const bool stamped = ::stat(options_.passwdPath.c_str(), &stamp.passwd) == 0 &&
                           ::stat(options_.groupPath.c_str(), &stamp.group) == 0;
      const bool same = stamped && ownersStamp_ && SameStamp(stamp.passwd, ownersStamp_->passwd) &&
                        SameStamp(stamp.group, ownersStamp_->group);
      // Names are dropped when a file changed or could not be examined, when the clock went back,
      // or when the TTL ran out: with 60 seconds, names read at 100 last through 159 and go at the
      // first check from 160.
      if (!same || now < ownersRead_ || now - ownersRead_ >= options_.ownerNamesTtl) {
        ownerNames_.clear();
        ownersRead_ = now;
        ownersStamp_ = stamped ? std::optional<FilesStamp>(stamp) : std::nullopt;
      }
    }
    if (auto it = ownerNames_.find({uid, gid}); it != ownerNames_.end()) return it->second;
  }
  auto names = GetFileOwnershipName(uid, gid);
  // A failed lookup is asked again; so many owners are no site's files.
  MutexLock lock(ownersMu_);
  if (names && ownerNames_.size() < 4096) ownerNames_.emplace(std::pair{uid, gid}, *names);
  return names;
}

void ProcessInfoEnricher::isAndSetupGroupProcessInfo(GroupProcessInfo& group, OwnerNamesMemo& owners) const {
  const ProcessInfo& first = group.ProcessInfos.front();
  const ProcessEvidence* ev = first.Evidence.get();
  // Set before the first return, so a group without process evidence still carries a GroupEvidence
  // object.
  group.Evidence = std::make_shared<GroupEvidence>();
  if (ev == nullptr) return;
  const Invocation::Runs runs = ev->invocation.runs;
  if (runs == Invocation::Runs::InlineCode) {
    group.FullPath = kMarkerNotFound;
    group.FileMissing = true;
    group.RunningCode = ev->invocation.code;
    // Inline code has no file times, so this is the time of enrichment, not the start of the
    // process.
    group.CreatedAt = FormatDateTime(std::chrono::system_clock::to_time_t(options_.clock()));
    return;
  }
  if (runs != Invocation::Runs::Script && runs != Invocation::Runs::Stdin) return;

  GroupEvidence& found = *group.Evidence;
  found.located = true;
  found.file = Locate(*ev, first.ListedUnchanged);
  const ScriptFile& file = found.file;
  // Unresolved, NotRegular and Unreadable end here without file facts; only Unresolved and
  // Unreadable count as unresolved. Deleted and Hashed go on below.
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
  // A Deleted file passes too if its content was hashed, and then has both FileMissing and the
  // facts below.
  if (!file.hashed()) return;
  const struct stat& st = file.st;
  auto known = owners.find({st.st_uid, st.st_gid});
  if (known == owners.end()) {
    // Failed lookups are kept in the memo as well, so one owner is asked for once per pass.
    known = owners.emplace(std::pair{st.st_uid, st.st_gid}, OwnerNamesOf(st.st_uid, st.st_gid)).first;
  }
  const Result<OwnerNames>& names = known->second;
  // A failed name lookup also leaves out permission, UID and GID, but the hash, times and size
  // below are still filled in.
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
