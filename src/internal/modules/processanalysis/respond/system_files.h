#pragma once
// Contents a signature must never be made from: the files of the host's
// packages and the root-owned programs of its system directories. A hosting
// user can copy any of them into their home and start it from running code;
// a published signature of that content would mark a stock system file as
// malware on every server of the suite.
//
// Built on first need, not at start, and rebuilt on need once a day: the
// package lists' MD5s (16 bytes each, sorted) and the sizes and paths of the
// system programs, which are hashed only when a file of the same size is
// asked about. Every part has a bound; a host whose lists exceed one cannot be
// told apart, and then nothing is signed (the conservative side).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx::processanalysis {

struct SystemFilesOptions {
  // dpkg's per-package lists ("*.md5sums": "<md5>  <path>" lines).
  std::string dpkgInfoDir = "/var/lib/dpkg/info";
  // Walked for root-owned executables, without following links below them.
  // A last component ending in '*' stands for every entry of its directory
  // that begins with what precedes the '*'.
  std::vector<std::string> systemDirs = {"/bin",      "/sbin",        "/usr/bin", "/usr/sbin",
                                         "/usr/lib*", "/usr/libexec", "/lib*"};
  size_t maxPackageHashes = 500000;  // 8 MB
  size_t maxExecutables = 100000;
  size_t maxWalkEntries = 2000000;
  int maxDepth = 32;
  std::chrono::seconds maxAge{24 * 60 * 60};
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class SystemFiles {
 public:
  explicit SystemFiles(SystemFilesOptions options = {});

  // Why content with this MD5 (32 hex digits) and size must not be signed;
  // nullopt when it may be.
  [[nodiscard]] std::optional<std::string> WhyNotSign(const std::string& md5, uint64_t size);

  struct Stats {
    size_t packageHashes = 0;
    size_t executables = 0;
    bool complete = false;
    int builds = 0;
  };
  [[nodiscard]] Stats stats() const;

 private:
  using Digest = std::array<uint8_t, 16>;
  struct Executable {
    uint64_t size = 0;
    std::string path;
    std::optional<Digest> md5;  // computed when a file of this size is asked about
  };

  void Build();  // with mu_ held
  void ReadPackageLists();
  void WalkSystemDirs();
  void Incomplete(std::string why);

  const SystemFilesOptions options_;
  mutable std::mutex mu_;
  bool built_ = false;                               // guarded by mu_
  std::chrono::steady_clock::time_point builtAt_{};  // guarded by mu_
  std::vector<Digest> packageHashes_;                // guarded by mu_; sorted
  std::vector<Executable> executables_;              // guarded by mu_; sorted by size
  std::string incomplete_;                           // guarded by mu_; why the lists are not whole
  int builds_ = 0;                                   // guarded by mu_
};

}  // namespace vx::processanalysis
