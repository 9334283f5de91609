#pragma once
// Fills each group with the facts of its script file (path, MD5, size, times,
// owner, permissions) or a marker that says why there is no file, and drops
// the groups whose content the scan result cache already knows.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/paths.h"
#include "internal/modules/processanalysis/cache/database_manager.h"
#include "internal/modules/processanalysis/dto/process_info.h"
#include "pkg/filesystem/symlink_attack_protector.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx::processanalysis {

inline constexpr char kMarkerNotFound[] = "Not Found";
inline constexpr char kMarkerMissing[] = "Missing";

// Scripts are small; anything larger is not hashed, so one huge file cannot
// hold up a scan or memory.
inline constexpr uint64_t kDefaultMaxHashBytes = 64ull * 1024 * 1024;

struct EnricherOptions {
  std::string procRoot = kDefaultProcRoot;
  uint64_t maxHashBytes = kDefaultMaxHashBytes;
  std::string getentProgram = "getent";
  // Hashes remembered by file identity; a file is read again only when its
  // device, inode, size, modification or change time differ.
  size_t maxRememberedHashes = 8192;
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

class ProcessInfoEnricher {
 public:
  // `cache` may be null (the cache could not be opened): every lookup then
  // finds no row. The file-access object is kept for the module's other users;
  // enrichment reads files itself.
  ProcessInfoEnricher(std::shared_ptr<cache::DatabaseManager> cache,
                      std::shared_ptr<SymlinkAttackProtector> symlinkAttackProtector,
                      CommandRunner& runner = DefaultRunner(), EnricherOptions options = {});

  // Fills every group in place and removes those that need no evaluation.
  // The home directory is looked up once per user; a user without one keeps
  // its groups unenriched.
  void EnrichProcessInfo(GroupedMap& groups, const ProcessDataMap& pidData) const;

  // Sixth field of `getent passwd <user>`.
  [[nodiscard]] Result<std::string> getUserHomeDirectory(const std::string& userName) const;
  // The same for several users at once, with one program run in the usual case.
  [[nodiscard]] std::map<std::string, Result<std::string>> getUserHomeDirectories(
      const std::vector<std::string>& users) const;
  // With `pid` > 0 a relative path is first taken from that process's working
  // directory, and a script the process still holds open as deleted is not
  // looked for elsewhere.
  [[nodiscard]] Result<std::string> resolveAbsolutePath(const std::string& scriptPath, const std::string& homeDir,
                                                        const std::string& userName, int64_t pid = 0) const;
  // Entries two levels below `dir`: a file named like the search path's last
  // element, else the last directory named like its directory part.
  [[nodiscard]] Result<std::string> recursiveSearch(const std::string& dir, const std::string& searchPath) const;
  // Fills one group; false means the group is to be removed.
  // `owners` remembers owner names by (uid, gid) for one enrichment pass:
  // every lookup reads the user and group databases.
  using OwnerNamesMemo = std::map<std::pair<uid_t, gid_t>, Result<OwnerNames>>;
  [[nodiscard]] bool isAndSetupGroupProcessInfo(GroupProcessInfo& group, const std::string& path,
                                                const std::string& homeDir, const std::string& runningCode,
                                                OwnerNamesMemo& owners) const;

  [[nodiscard]] const std::shared_ptr<SymlinkAttackProtector>& symlinkAttackProtector() const { return sap_; }

 private:
  // True when process `pid` has `absPath` open although it was deleted.
  [[nodiscard]] bool holdsDeleted(int64_t pid, const std::string& absPath) const;
  [[nodiscard]] Result<std::string> processCwd(int64_t pid) const;
  [[nodiscard]] std::optional<std::string> knownMd5(const struct stat& st) const;
  void rememberMd5(const struct stat& st, const std::string& md5) const;

  struct KnownHash {
    struct stat stamp;
    std::string md5;
  };

  const std::shared_ptr<cache::DatabaseManager> cache_;
  const std::shared_ptr<SymlinkAttackProtector> sap_;
  CommandRunner& runner_;
  const EnricherOptions options_;
  // The scan and the audit stream enrich at the same time.
  mutable std::mutex md5Mu_;
  mutable std::map<std::pair<dev_t, ino_t>, KnownHash> md5Memo_;  // guarded by md5Mu_
};

// Hex MD5 of what `fd` reads from its current offset, or "" when more than
// `limit` bytes are there.
[[nodiscard]] Result<std::string> Md5OfFd(int fd, uint64_t limit);

}  // namespace vx::processanalysis
