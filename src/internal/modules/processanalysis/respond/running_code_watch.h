#pragma once
// The running-code watch: code handed to an interpreter on its command line
// is written to a file of its own in a directory only root may write to, for
// the suite's scanner to look at; the watch then checks the file every few
// seconds for three hours. A file removed by the scanner means the code was
// found malicious: its processes are killed. Code still watched after three
// hours is signed. The watch is bounded per user and in total.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/modules/processanalysis/respond/responder.h"
#include "internal/modules/processanalysis/scan/host_files.h"
#include "internal/modules/processanalysis/scan/pin.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "internal/modules/processanalysis/status/counters.h"
#include "internal/wiring/paths.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

inline constexpr char kFullPathNotFound[] = "Not Found";

// Bounds of the running-code watch. One hosting user can start any number of
// processes with distinct codes of up to 128 KiB each; the watch keeps, per
// user and in total, a bounded number and size of codes, and remembers
// dropped codes so they are not written again. The oldest code goes, except
// a user's first: a user cannot push a code out by starting others after it.
// Users who push their own codes out are logged once and counted.
struct WatchLimits {
  // The longest code one argument can carry (the kernel's limit on one
  // argument string); a longer one is never written.
  size_t maxCodeBytes = size_t{128} * 1024;
  size_t perUserCodes = 64;
  uint64_t perUserBytes = 4 << 20;
  size_t totalCodes = 1024;
  uint64_t totalBytes = 16 << 20;
  // Process stamps kept per code: enough to kill the processes that run it.
  size_t processesPerCode = 64;
  // Codes up to this size are kept in memory for the incident sent when their
  // file disappears; longer ones are read back from the file when needed.
  size_t keptCodeBytes = 4096;
  // Hashes of dropped and refused codes remembered.
  size_t forgottenCodes = 4096;
};

class RunningCodeWatch {
 public:
  static constexpr std::chrono::seconds kObservationLimit{3 * 60 * 60};
  static constexpr std::chrono::seconds kIdleFileLimit{600};

  struct Options {
    WatchLimits limits;
    std::string procRoot = kDefaultProcRoot;
    std::shared_ptr<ModuleCounters> counters = std::make_shared<ModuleCounters>();
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    const HostFiles* files = nullptr;  // null: the real file system
  };

  // Watches codes in `dir`; acts through `responder`, which outlives it.
  RunningCodeWatch(std::string dir, Responder& responder, Options options);

  // Writes the group's running code to its file (the group's Script) and
  // watches it, within the bounds.
  void Watch(GroupProcessInfo& group);
  // One round of the check of every watched file.
  void Check();
  // Removes files idle for longer than kIdleFileLimit from the directory.
  void Clean();

  // The groups under observation, in order, as their incidents would show them.
  [[nodiscard]] std::vector<GroupProcessInfo> ObservedGroups() const;
  // How many codes are under observation, and their files' bytes.
  [[nodiscard]] std::pair<size_t, uint64_t> WatchedSize() const;

 private:
  // A running code under observation: its hash, file and the stamps of the
  // processes that ran it, never the titles or the whole group.
  struct WatchedProcess {
    PinnedIdentity id;
    std::string userName;
    std::string ruleName;
    std::string ruleType;
    std::string monitoringTool;
  };
  struct WatchedCode {
    uint64_t seq = 0;  // order of entry
    std::string file;  // named by the code's MD5
    std::string userName;
    int64_t uid = -1;
    std::string createdAt;
    uint64_t bytes = 0;  // of the file
    std::string code;    // only when short (WatchLimits::keptCodeBytes)
    // The directory the file was written in: while it stands, a file gone
    // from it was removed by someone (the suite's scanner) and is not
    // written again; a directory taken back since lost its files with it.
    dev_t dirDev = 0;
    ino_t dirIno = 0;
    std::vector<WatchedProcess> processes;
  };
  [[nodiscard]] WatchedCode Stamp(const GroupProcessInfo& group, uint64_t bytes) const;
  // The group an incident about `code` shows; with handles on its processes
  // (pinned again by their stamps) when `pin`.
  [[nodiscard]] GroupProcessInfo GroupOf(const WatchedCode& code, bool pin) const;
  // Remembers the code of `file` as not to be written again; true the first
  // time.
  bool ForgetLocked(const std::string& file) REQUIRES(mu_);
  // Removes the entry `seq` from the watch; false when it was dropped meanwhile.
  bool Claim(uint64_t seq);

  const std::string dir_;
  Responder& responder_;
  const WatchLimits limits_;
  const std::string procRoot_;
  const std::shared_ptr<ModuleCounters> counters_;
  const std::function<std::chrono::system_clock::time_point()> clock_;
  const HostFiles& files_;

  mutable Mutex mu_;
  std::deque<WatchedCode> runningCodesCache_ GUARDED_BY(mu_);  // oldest first
  uint64_t watchSeq_ GUARDED_BY(mu_) = 0;
  std::unordered_set<std::string> forgotten_ GUARDED_BY(mu_);  // files of codes not to be written again
  std::deque<std::string> forgottenOrder_ GUARDED_BY(mu_);     // oldest first
  // Codes each user pushed out of the watch with codes of their own.
  std::map<std::string, uint64_t> pushedOut_ GUARDED_BY(mu_);
};

}  // namespace vx::processanalysis
