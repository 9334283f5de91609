/*
 * Turns process snapshots into ProcessInfo records for two sources: the listing of interpreter
 * processes, and chosen PIDs with their audit data. New decisions in both go through
 * AnalyzeProcess, which applies the exclusions and then asks the shared ProcessAnalyzerValidating.
 * For snapshots, the ps analyzer also keeps its records between scans: a Pass locks the cache,
 * reuses the record of a process that is still the same, and in Finish replaces the cache with
 * what it has just seen. A Pass also shortens the titles of a user whose processes have used up
 * their share of title bytes.
 */
#include "internal/modules/processanalysis/stages/analyzer.h"

#include <algorithm>
#include <utility>

#include <glog/logging.h>

#include "internal/modules/processanalysis/stages/ps_parse.h"

namespace vx::processanalysis {
namespace {

// Steps shared by both listings, for one process read from /proc with the
// columns and line `ps` would have printed for it. `excludePids` is null for
// the audit listing, `pidData` null for the full one. The exclusion lists are
// the snapshots taken once for the whole call.
std::optional<ProcessInfo> AnalyzeProcess(const ProcessAnalyzerValidating& v, const ProcessSnapshot& snapshot,
                                          const PsColumns& columns, std::string_view line,
                                          const std::vector<std::string>& excludedUsers,
                                          const std::vector<int64_t>* excludePids, const ProcessDataMap* pidData,
                                          UserNames& names) {
  // Tested first, as it needs no user lookup.
  if (excludePids != nullptr && std::ranges::find(*excludePids, snapshot.id.pid) != excludePids->end()) {
    return std::nullopt;
  }
  auto user = v.UserName(snapshot.uid, names);
  if (!user) {
    VLOG(2) << fmt::format("Error: in getting username from uid: {}", user.error());
    return std::nullopt;
  }
  // Exclusions come before the rules, so excluded processes never reach them.
  if (ProcessAnalyzerValidating::IsExcludedUser(*user, excludedUsers)) return std::nullopt;
  // Stays null both without audit data and when the data has no row for this PID. The tool name
  // below depends on `pidData` alone, so an audited process without a row still counts as audited.
  const ProcessDataRow* row = nullptr;
  if (pidData != nullptr) {
    if (auto it = pidData->find(snapshot.id.pid); it != pidData->end()) row = &it->second;
  }
  return v.GetProcessInfo(ListedProcess{snapshot, columns, *user, line,
                                        pidData == nullptr ? kMonitoringToolPs : kMonitoringToolAuditD, row});
}

// The first kShortTitleBytes of a title or line, not cutting a UTF-8 character.
void ShortenTitle(std::string& text) {
  if (text.size() <= kShortTitleBytes) return;
  // text[end] is the first byte to be cut off. If it continues a character (top bits 10), the loop
  // steps back to that character's first byte and the whole character goes: for one of three bytes
  // starting at end - 1, `end` drops by one.
  size_t end = kShortTitleBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  // resize alone keeps the old capacity, and the point is to hold less memory.
  text.shrink_to_fit();
}

// A record decided at an earlier scan, with the columns of this listing.
std::optional<ProcessInfo> Again(const ProcessAnalyzerValidating& v, const ProcessInfo& record,
                                 const ProcessSnapshot& s, const std::vector<std::string>& excludedUsers,
                                 const std::vector<int64_t>& excludePids, UserNames& names) {
  // Both exclusions are tested again although the record exists: the PIDs come with each call and
  // the user list may have changed, and neither empties the cache.
  if (std::ranges::find(excludePids, s.id.pid) != excludePids.end()) return std::nullopt;
  auto user = v.UserName(s.uid, names);
  if (!user || ProcessAnalyzerValidating::IsExcludedUser(*user, excludedUsers)) return std::nullopt;
  ProcessInfo info = record;
  info.UserName = std::move(*user);
  // The stored record has an empty Command and ProcessLine, so what this listing shows has to come
  // from the current snapshot.
  TakeColumns(info, s.columns, s.line);
  info.ListedUnchanged = true;
  return info;
}

std::vector<ProcessInfo> AnalyzeListing(const ProcessAnalyzerValidating& v, const std::vector<ProcessSnapshot>& listing,
                                        const std::vector<int64_t>* excludePids, const ProcessDataMap* pidData) {
  const auto users = v.ExcludedUsers();
  std::vector<ProcessInfo> out;
  UserNames names;
  for (const auto& s : listing) {
    if (auto info = AnalyzeProcess(v, s, s.columns, s.line, *users, excludePids, pidData, names)) {
      out.push_back(std::move(*info));
    }
  }
  return out;
}

// Lines `ps` printed: each process is read again by the PID of its line and
// described by the line's columns.
std::vector<ProcessInfo> AnalyzeLines(const ProcessAnalyzerValidating& v, const std::vector<std::string>& lines,
                                      const std::vector<int64_t>* excludePids, const ProcessDataMap* pidData) {
  const auto users = v.ExcludedUsers();
  const PsForm form = pidData == nullptr ? PsForm::Aux : PsForm::Audit;
  std::vector<ProcessInfo> out;
  UserNames names;
  for (const auto& line : lines) {
    // Lines that do not parse, or whose PID is not a decimal number, are skipped without failing
    // the call.
    auto fields = ParsePsLine(line);
    if (!fields) continue;
    const auto pid = ParseDecimal(fields->Pid);
    if (!pid) continue;
    const auto snapshot = v.GetHost().Table().SnapshotPid(*pid, form);
    if (!snapshot) continue;  // gone
    const auto columns = ColumnsOf(*fields);
    if (!columns) {
      VLOG(2) << fmt::format("Error: in {}", columns.error());
      continue;
    }
    if (auto info = AnalyzeProcess(v, *snapshot, *columns, line, *users, excludePids, pidData, names)) {
      out.push_back(std::move(*info));
    }
  }
  return out;
}

}  // namespace

ProcessAnalyzerPs::ProcessAnalyzerPs(std::shared_ptr<ProcessAnalyzerValidating> validating)
    : validating_(std::move(validating)) {}

Result<std::vector<ProcessSnapshot>> ProcessAnalyzerPs::GetProcessLines() const {
  Host& host = validating_->GetHost();
  return host.Table().SnapshotWhere([&host](int64_t pid, std::string_view exe) { return host.IsInterpreter(pid, exe); },
                                    PsForm::Aux);
}

// One run over a listing: construct it, call Add for each snapshot, then Finish once. It holds the
// cache's lock for its whole life, so two runs on one analyzer follow each other.
class ProcessAnalyzerPs::Pass {
 public:
  Pass(const ProcessAnalyzerPs& ps, const std::vector<int64_t>& excludePids)
      : v_(*ps.validating_), seen_(ps.seen_), lock_(ps.seenMu_), users_(v_.ExcludedUsers()), excludePids_(excludePids) {
    const auto rules = v_.ValidationRules();
    const auto commands = v_.ExcludedCommands();
    // Stored records were decided under these rules and excluded commands, so a change in either
    // discards them all. Users and PIDs need no such test, because Again checks them each time.
    if (seen_.rules != rules || seen_.commands != commands) seen_ = SeenCache{rules, commands, {}};
  }

  void Add(const ProcessSnapshot& s) {
    auto [digest, bytes] = CmdlineDigestOf(s);
    std::optional<ProcessInfo> info;
    const auto it = seen_.byPid.find(s.id.pid);
    // The same process (a PID and start time belong to one process only) as
    // the same user running the same program with the same arguments.
    if (it != seen_.byPid.end()) {
      const Seen& a = it->second;
      // A reused PID fails on `id`, and a program replaced under the same path fails on its device
      // and inode. A process whose exeDev is 0 never matches and is analyzed anew at every scan.
      if (a.id == s.id && a.uid == s.uid && a.euid == s.euid && a.exe == s.exe && a.exeDev == s.exeDev &&
          a.exeIno == s.exeIno && a.exeDev != 0 && a.cmdlineBytes == bytes && a.cmdlineDigest == digest) {
        info = Again(v_, a.record, s, *users_, excludePids_, names_);
      }
    }
    // Also reached when Again gave nothing because of an exclusion; AnalyzeProcess applies the
    // same exclusions, so the process is still left out.
    if (!info) info = AnalyzeProcess(v_, s, s.columns, s.line, *users_, &excludePids_, nullptr, names_);
    // A process without a record is not remembered either, so the next scan examines it in full.
    if (!info) return;
    size_t& titles = titleBytes_[s.uid];
    // Tested with the full sizes before they are added. With 950 bytes used of a share of 1000, a
    // title and line of 100 bytes together would both go through ShortenTitle, and what remains of
    // them is still counted.
    if (titles + info->Command.size() + info->ProcessLine.size() > kTitleBytesPerUser) {
      ShortenTitle(info->Command);
      ShortenTitle(info->ProcessLine);
    }
    titles += info->Command.size() + info->ProcessLine.size();
    Seen& kept = still_[s.id.pid];
    kept.id = s.id;
    kept.uid = s.uid;
    kept.euid = s.euid;
    kept.exe = s.exe;
    kept.exeDev = s.exeDev;
    kept.exeIno = s.exeIno;
    kept.cmdlineDigest = std::move(digest);
    kept.cmdlineBytes = bytes;
    // Kept without the title and line, which the next listing gives again.
    std::string command = std::exchange(info->Command, {});
    std::string line = std::exchange(info->ProcessLine, {});
    // Copied while both texts are moved out, so the cache never holds them; they are put back
    // afterwards for the caller's record.
    kept.record = *info;
    // The flag describes one listing only. Again sets it anew whenever the record is reused.
    kept.record.ListedUnchanged = false;
    info->Command = std::move(command);
    info->ProcessLine = std::move(line);
    out_.push_back(std::move(*info));
  }

  // Past its share of titles, a user's further titles are made from the
  // start of their command lines alone (cheaper to make, and kept short).
  [[nodiscard]] size_t CommandBytes(int64_t uid) const {
    // Depends on the totals Add has built up so far. Scan passes this to the process table, so the
    // answer for a user can change in the middle of a scan; a user not seen yet gets the full
    // length.
    const auto it = titleBytes_.find(uid);
    return it != titleBytes_.end() && it->second >= kTitleBytesPerUser ? kShortTitleBytes : kMaxCmdlineBytes;
  }

  std::vector<ProcessInfo> Finish() {
    // Swapping in the new map, not merging it, is what drops processes that have ended. Both
    // members are moved from, so nothing may be added afterwards.
    seen_.byPid = std::move(still_);
    return std::move(out_);
  }

 private:
  const ProcessAnalyzerValidating& v_;
  SeenCache& seen_;
  // Declared after the reference to the cache and before the remaining members. Members are
  // initialized in this order, so the lock is already held when the constructor's body compares
  // and resets the cache.
  MutexLock lock_;
  // Sharing ownership keeps one list of excluded users for the whole pass.
  const std::shared_ptr<const std::vector<std::string>> users_;
  // Only a reference: the caller's vector must outlive the pass.
  const std::vector<int64_t>& excludePids_;
  std::unordered_map<int64_t, Seen> still_;
  std::vector<ProcessInfo> out_;
  UserNames names_;
  std::unordered_map<int64_t, size_t> titleBytes_;  // by user id, in this pass
};

std::vector<ProcessInfo> ProcessAnalyzerPs::Analyzing(const std::vector<ProcessSnapshot>& listing,
                                                      const std::vector<int64_t>& excludePids) const {
  Pass pass(*this, excludePids);
  for (const ProcessSnapshot& s : listing) pass.Add(s);
  return pass.Finish();
}

std::vector<ProcessInfo> ProcessAnalyzerPs::Scan(const std::vector<int64_t>& excludePids,
                                                 const std::function<void(const ProcessSnapshot&)>& seen) const {
  Host& host = validating_->GetHost();
  Pass pass(*this, excludePids);
  // Each snapshot is analyzed as soon as it is taken, so the full listing is never collected here.
  host.Table().SnapshotEachWhere([&host](int64_t pid, std::string_view exe) { return host.IsInterpreter(pid, exe); },
                                 PsForm::Aux,
                                 [&pass, &seen](ProcessSnapshot&& s) {
                                   // Called before any exclusion, so it sees processes that end up
                                   // without a record. The cache's lock is held meanwhile, so the
                                   // callback must not start another pass on this analyzer.
                                   if (seen) seen(s);
                                   pass.Add(s);
                                 },
                                 [&pass](int64_t uid) { return pass.CommandBytes(uid); });
  return pass.Finish();
}

std::vector<ProcessInfo> ProcessAnalyzerPs::Analyzing(const std::vector<std::string>& lines,
                                                      const std::vector<int64_t>& excludePids) const {
  // Printed lines do not go through Pass, so neither the cache nor the share of title bytes
  // applies to them.
  return AnalyzeLines(*validating_, lines, &excludePids, nullptr);
}

ProcessAnalyzerAuditD::ProcessAnalyzerAuditD(std::shared_ptr<ProcessAnalyzerValidating> validating)
    : validating_(std::move(validating)) {}

Result<std::vector<ProcessSnapshot>> ProcessAnalyzerAuditD::GetProcessLines(const std::vector<int64_t>& pids) const {
  if (pids.empty()) return Fail("no process IDs to list");
  // In ascending PID order, each once, as `ps -p` listed them.
  std::vector<int64_t> wanted = pids;
  // unique removes only neighbouring duplicates, so it needs the sort: 7, 3, 7 becomes 3, 7.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const ProcessTable& table = validating_->GetHost().Table();
  std::vector<ProcessSnapshot> out;
  for (int64_t pid : wanted) {
    // A PID that gives no snapshot is left out. The call fails, as not found, only when none gives
    // one.
    if (auto s = table.SnapshotPid(pid, PsForm::Audit)) out.push_back(std::move(*s));
  }
  if (out.empty()) return Fail(Error(kNoneOfTheProcesses, Error::Kind::NotFound));
  return out;
}

std::vector<ProcessInfo> ProcessAnalyzerAuditD::Analyzing(const std::vector<ProcessSnapshot>& listing,
                                                          const ProcessDataMap& pidData) const {
  // The null means that no PIDs are excluded here; excluded users are still left out.
  return AnalyzeListing(*validating_, listing, nullptr, &pidData);
}

std::vector<ProcessInfo> ProcessAnalyzerAuditD::Analyzing(const std::vector<std::string>& lines,
                                                          const ProcessDataMap& pidData) const {
  return AnalyzeLines(*validating_, lines, nullptr, &pidData);
}

}  // namespace vx::processanalysis
