#pragma once
// Fills each group with the facts of the script its processes run (path, MD5,
// size, times, owner, permissions), found and read the way the process itself
// reaches it (scan/script_file.h), or says why there is no such file. The
// verdicts are read and acted on by the evaluation; nothing is dropped here.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/modules/processanalysis/scan/process_info.h"
#include "internal/modules/processanalysis/scan/script_file.h"
#include "pkg/common/files.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

struct ProcessEvidence;

inline constexpr char kMarkerNotFound[] = "Not Found";
inline constexpr char kMarkerMissing[] = "Missing";

// Scripts are small; anything larger is not hashed, so one huge file cannot
// hold up a scan or memory.
inline constexpr uint64_t kDefaultMaxHashBytes = 64ull * 1024 * 1024;

struct EnricherOptions {
  uint64_t maxHashBytes = kDefaultMaxHashBytes;
  // Hashes remembered by file identity; a file is read again only when its
  // device, inode, size, modification or change time differ.
  size_t maxRememberedHashes = 8192;
  SystemClock clock = RealSystemClock();
  // Owner names are looked up again once either file changes, or after
  // ownerNamesTtl (for names other sources than the files give).
  std::string passwdPath = "/etc/passwd";
  std::string groupPath = "/etc/group";
  std::chrono::seconds ownerNamesTtl{60};
};

class ProcessInfoEnricher {
 public:
  // Enrichment reads the files itself, through each process.
  explicit ProcessInfoEnricher(EnricherOptions options = {});

  // Fills every group in place from its first process; what a process runs
  // travels with its record.
  void EnrichProcessInfo(GroupedMap& groups) const;

  // Owner names by (uid, gid), for one enrichment pass.
  using OwnerNamesMemo = std::map<std::pair<uid_t, gid_t>, Result<OwnerNames>>;
  // Fills one group; the group's file as found is kept in its Evidence.
  void isAndSetupGroupProcessInfo(GroupProcessInfo& group, OwnerNamesMemo& owners) const;

  // Scripts left alone because which file runs could not be told, or it
  // could not be read (each is logged at verbosity 2 with the reason).
  [[nodiscard]] uint64_t unresolved() const { return unresolved_.load(); }

 private:
  // The script found for a process at an earlier pass, with the descriptors
  // it was read through. While the process is there, the file is not deleted
  // and unchanged, and its name inside the process's root still leads to it,
  // it is what the process runs: no new search. For a process this scan's
  // listing found unchanged, an unchanged file (a rename or new link changes
  // its ctime, a deletion its link count) is enough: the process and its
  // name are not read again.
  struct Located {
    ScriptFile file;
    std::shared_ptr<UniqueFd> root;  // the process's root, as it was opened
    std::chrono::system_clock::time_point used;
  };
  using LocatedKey = std::tuple<int64_t, uint64_t, std::string, Interpreter>;  // pid, start, path, interpreter
  [[nodiscard]] ScriptFile Locate(const ProcessEvidence& ev, bool listedUnchanged) const;
  // The owner names of a file, remembered across passes (a lookup reads the
  // whole user and group files).
  [[nodiscard]] Result<OwnerNames> OwnerNamesOf(uid_t uid, gid_t gid) const;

  const EnricherOptions options_;
  // The scan and the audit stream enrich at the same time; the memo locks itself.
  mutable HashMemo md5Memo_;
  mutable std::atomic<uint64_t> unresolved_{0};
  mutable Mutex locatedMu_;
  mutable std::map<LocatedKey, Located> located_ GUARDED_BY(locatedMu_);
  mutable std::chrono::system_clock::time_point locatedSwept_ GUARDED_BY(locatedMu_){};
  struct FilesStamp {
    struct stat passwd{};
    struct stat group{};
  };
  mutable Mutex ownersMu_;
  mutable std::map<std::pair<uid_t, gid_t>, OwnerNames> ownerNames_ GUARDED_BY(ownersMu_);
  mutable std::optional<FilesStamp> ownersStamp_ GUARDED_BY(ownersMu_);
  mutable std::chrono::system_clock::time_point ownersRead_ GUARDED_BY(ownersMu_){};
  mutable std::chrono::system_clock::time_point ownersChecked_ GUARDED_BY(ownersMu_){};
};

}  // namespace vx::processanalysis
