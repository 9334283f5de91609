#pragma once
// The user database without a process per scan. The passwd file is read once
// and again only when its identity, size or times change; where the host's
// nsswitch.conf puts other sources beside "files" for passwd, the system's
// resolver (getpwuid_r/getpwnam_r) answers what the file does not, through a
// cache short enough that a changed home directory is seen at the next scan.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/modules/processanalysis/scan/user_db.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

struct PasswdEntry {
  std::string name;
  uint32_t uid = 0;
  std::string home;
};

// Entries of a passwd file as the C library's "files" source reads them:
// blank and "#" lines skipped, a line whose user or group id is not a number
// skipped, missing trailing fields empty. Compat entries ("+", "-") are left
// out. File order is kept (the first entry of a name or id wins).
[[nodiscard]] std::vector<PasswdEntry> ParsePasswd(std::string_view text);

// The sources nsswitch.conf lists for passwd, in order, without their
// [action] items; {"files"} when it names none.
[[nodiscard]] std::vector<std::string> ParseNsswitchPasswd(std::string_view text);

// Where the file does not answer: the system's resolver.
class PasswdResolver {
 public:
  virtual ~PasswdResolver() = default;
  // nullopt: no such user; an error: the lookup itself failed.
  [[nodiscard]] virtual Result<std::optional<PasswdEntry>> ByUid(uint32_t uid) const = 0;
  [[nodiscard]] virtual Result<std::optional<PasswdEntry>> ByName(const std::string& name) const = 0;
};

// getpwuid_r / getpwnam_r.
class NssPasswdResolver final : public PasswdResolver {
 public:
  [[nodiscard]] Result<std::optional<PasswdEntry>> ByUid(uint32_t uid) const override;
  [[nodiscard]] Result<std::optional<PasswdEntry>> ByName(const std::string& name) const override;
};

class PasswdUserDatabase final : public UserDatabase {
 public:
  struct Options {
    std::string passwdPath = "/etc/passwd";
    std::string nsswitchPath = "/etc/nsswitch.conf";
    // How long an answer of the resolver is reused (the scan runs every 5 s).
    std::chrono::milliseconds resolverTtl{1000};
    // Answers of the resolver kept at most.
    size_t resolverCacheMax = 4096;
    // The files are examined for a change at most this often: a scan looks
    // up every process's owner, and a change is still seen at the next scan.
    std::chrono::milliseconds recheck{500};
    SteadyClock now = RealSteadyClock();
  };

  // `resolver` answers where the file does not (nullptr: the system's).
  explicit PasswdUserDatabase(Options options, std::shared_ptr<const PasswdResolver> resolver = nullptr);
  PasswdUserDatabase() : PasswdUserDatabase(Options()) {}

  [[nodiscard]] Result<std::string> NameOf(int64_t uid) const override;
  [[nodiscard]] Result<std::string> HomeOf(const std::string& name) const override;

 private:
  struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime{};
    struct timespec ctime{};
    bool operator==(const FileStamp& o) const;
  };
  struct Key {
    bool byUid;
    uint32_t uid;
    std::string name;
  };
  struct Cached {
    std::optional<PasswdEntry> entry;
    std::chrono::steady_clock::time_point expires;
  };

  [[nodiscard]] Result<std::optional<PasswdEntry>> Lookup(const Key& key) const;
  // Re-reads what changed; called with mu_ held.
  void RefreshLocked() const REQUIRES(mu_);
  [[nodiscard]] static FileStamp Stamp(const std::string& path);

  const Options options_;
  const std::shared_ptr<const PasswdResolver> resolver_;

  mutable Mutex mu_;
  mutable FileStamp passwdStamp_ GUARDED_BY(mu_);
  mutable FileStamp nsswitchStamp_ GUARDED_BY(mu_);
  mutable bool loaded_ GUARDED_BY(mu_) = false;
  mutable std::chrono::steady_clock::time_point checked_ GUARDED_BY(mu_);
  mutable std::vector<PasswdEntry> entries_ GUARDED_BY(mu_);
  mutable std::unordered_map<uint32_t, size_t> byUid_ GUARDED_BY(mu_);
  mutable std::unordered_map<std::string, size_t> byName_ GUARDED_BY(mu_);
  mutable bool fileFirst_ GUARDED_BY(mu_) = true;
  mutable bool fileOnly_ GUARDED_BY(mu_) = true;
  mutable std::unordered_map<std::string, Cached> resolved_ GUARDED_BY(mu_);
};

}  // namespace vx::processanalysis
