#pragma once
// Contents a signature must never be made from: the files of the host's
// packages, the root-owned programs of its system directories and software
// prefixes (/opt, /usr/local: control panels' PHP builds, LiteSpeed, wp-cli,
// composer), and the interpreters the daemon knows. A hosting user can copy
// any of them into their home and start it from running code; a published
// signature of that content would mark a stock host file as malware on every
// server of the suite.
//
// Built on first need, not at start, and rebuilt on need once a day: the
// package lists' digests (dpkg's MD5 lists and conffiles, rpm's file digests
// in whichever algorithm each package was built with; 16 bytes each, sorted)
// and the sizes and paths of the programs, which are hashed only when a file
// of the same size is asked about. Every part has a bound; a host whose lists
// exceed one, or whose package database cannot be read whole, cannot be told
// apart, and then nothing is signed (the conservative side) until the lists
// are built again.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/exec.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

struct SystemFilesOptions {
  // dpkg's per-package lists ("*.md5sums": "<md5>  <path>" lines).
  std::string dpkgInfoDir = "/var/lib/dpkg/info";
  // dpkg's status file, whose "Conffiles:" fields list each configuration
  // file with its MD5.
  std::string dpkgStatusFile = "/var/lib/dpkg/status";
  // rpm's database, where a host has one (the first that exists counts),
  // read through the rpm program: every installed file's digest.
  std::vector<std::string> rpmDbDirs = {"/var/lib/rpm", "/usr/lib/sysimage/rpm"};
  std::string rpmProgram = "rpm";
  size_t rpmPackagesPerCall = 200;
  std::chrono::seconds rpmTimeLimit{180};  // all calls of one build together
  CommandRunner* runner = nullptr;         // null: the process-wide runner
  // Walked for root-owned executables, without following links below them.
  // A last component ending in '*' stands for every entry of its directory
  // that begins with what precedes the '*'. Directories not owned by root or
  // writable by others are not entered: no user adds to these lists.
  std::vector<std::string> systemDirs = {"/bin",      "/sbin",        "/usr/bin", "/usr/sbin",
                                         "/usr/lib*", "/usr/libexec", "/lib*"};
  // The host's software prefixes, walked the same way.
  std::vector<std::string> softwareDirs = {"/opt", "/usr/local"};
  // The interpreter binaries the daemon knows (configured and found), each
  // counted when it is a root-owned regular file (links followed).
  std::vector<std::string> interpreterPaths;
  size_t maxPackageHashes = 500000;  // 8 MB
  size_t maxExecutables = 100000;
  size_t maxWalkEntries = 2000000;
  int maxDepth = 32;
  std::chrono::seconds maxAge{24 * 60 * 60};
  // Lists that could not be held whole are tried again sooner.
  std::chrono::seconds retryIncomplete{60 * 60};
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class SystemFiles {
 public:
  explicit SystemFiles(SystemFilesOptions options = {});

  // Why content with this MD5 (32 hex digits) and size must not be signed;
  // nullopt when it may be. `fd` reads that content (from offset 0, with
  // pread): package lists in other digests (rpm's SHA-256) are compared
  // through it; without it such content is not signed.
  [[nodiscard]] std::optional<std::string> WhyNotSign(const std::string& md5, uint64_t size, int fd = -1);

  struct Stats {
    size_t packageHashes = 0;  // of every algorithm
    size_t executables = 0;
    bool complete = false;
    int builds = 0;
  };
  [[nodiscard]] Stats stats() const;

 private:
  using Digest = std::array<uint8_t, 16>;  // an MD5, or the first 16 bytes of a longer digest
  struct Executable {
    uint64_t size = 0;
    std::string path;
    std::optional<Digest> md5;  // computed when a file of this size is asked about
  };

  // All with mu_ held.
  void Build() REQUIRES(mu_);
  void ReadPackageLists() REQUIRES(mu_);
  void ReadConffiles() REQUIRES(mu_);
  void ReadRpmDigests() REQUIRES(mu_);
  void AddInterpreters() REQUIRES(mu_);
  void WalkDirs() REQUIRES(mu_);
  bool AddDigest(int nid, const Digest& d) REQUIRES(mu_);
  void Incomplete(std::string why) REQUIRES(mu_);

  const SystemFilesOptions options_;
  mutable Mutex mu_;
  bool built_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point builtAt_ GUARDED_BY(mu_){};
  std::vector<Digest> packageHashes_ GUARDED_BY(mu_);  // MD5s, sorted
  // Other digests of package files by OpenSSL digest id; each sorted.
  std::map<int, std::vector<Digest>> otherHashes_ GUARDED_BY(mu_);
  std::vector<Executable> executables_ GUARDED_BY(mu_);  // sorted by size
  std::string incomplete_ GUARDED_BY(mu_);               // why the lists are not whole
  int builds_ GUARDED_BY(mu_) = 0;
};

}  // namespace vx::processanalysis
