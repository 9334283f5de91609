#pragma once
// A listed process, held so that every later act reaches that very process.
// A PID alone names whatever process has it now: it is reused. The handle is
// a pidfd taken when the process is listed; every act first checks, through
// that handle, that the process still has the start time, real user and
// executable it was listed with, and signals through the handle, so a process
// that exited in between (and whose PID went to another) is never touched.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/modules/processanalysis/scan/process_table.h"
#include "internal/wiring/paths.h"
#include "pkg/common/files.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

// What a process was listed as; an act is allowed only while it still holds.
struct PinnedIdentity {
  ProcessIdentity id;
  int64_t uid = -1;  // real user id
  dev_t exeDev = 0;  // the running executable (0/0: not known, not checked)
  ino_t exeIno = 0;
};

// How a /proc file ends. Per-process files (stat, status, cmdline, fdinfo)
// are made in one piece and give all they have up to the size asked, so a
// shorter read is their end: asking again only to be told so would cost a
// call per file on every scan. Files of many records (maps, tty/drivers)
// may stop a read short at a record and are read until nothing comes.
enum class ProcFile { kOnePiece, kRecords };
// A /proc file below `dir` (or AT_FDCWD), at most `max` bytes; nullopt when it
// cannot be opened or read (for a process: it has exited).
[[nodiscard]] std::optional<std::string> ReadProcFileAt(int dir, const char* name, size_t max, ProcFile form);
// A small per-process /proc file in one piece (at most 1 MiB), or nullopt.
[[nodiscard]] std::optional<std::string> ReadProcFile(const std::string& path);
// The target of a link (below `dirfd` when `path` is relative).
[[nodiscard]] Result<std::string> ReadLinkAt(int dirfd, const std::string& path);

// Start time (field 22 of <procRoot>/PID/stat), or nullopt.
[[nodiscard]] std::optional<uint64_t> ReadStartTicks(const std::string& procRoot, int64_t pid);

// php opens its script only after its own start-up (extensions, ini files):
// a process this young that does not hold it yet may still open it.
inline constexpr double kStartingSeconds = 2.0;
// Whether the process started less than `seconds` ago.
[[nodiscard]] bool StartedWithin(const ProcessIdentity& id, double seconds);

// Whether what `fd` reads has a line ending in `suffix` (a memory map's
// file name, say), read in pieces; `lines` counts the lines read.
[[nodiscard]] Result<bool> HasLineEnding(int fd, std::string_view suffix, size_t* lines = nullptr);

// How much of its processes' descriptor tables and memory maps the daemon
// walks for each user. A process may hold a million descriptors, and a user
// may run many such processes: walked whole every scan they would hold up
// every other user's verdicts. Each user has a share per scan period that
// only the walks of its own processes use; a walk that does not fit waits
// for the share to fill again (a resumable one goes on where it stopped).
// Within one user, a process that has had its turn waits while another has
// waited since before, so every process is walked in the end.
class WalkBudget {
 public:
  struct Options {
    // Entries per period: a few milliseconds of walking (an entry costs a
    // microsecond or two, several under the daemon's CPU limit).
    size_t perUser = 16384;
    std::chrono::milliseconds period{5000};  // the scan interval
    size_t perWalk = 16384;                  // entries one resumable walk takes at once
    size_t small = 256;                      // walks this small always go (granted this much), on the user's share
    SteadyClock now = RealSteadyClock();
  };
  WalkBudget() : WalkBudget(Options()) {}
  explicit WalkBudget(Options options) : options_(std::move(options)) {}

  // How many entries the walk of `who` (a process of `uid`) may take now, at
  // most `want`; 0: it waits. A resumable walk may be granted a part; any
  // other gets all or nothing, and one larger than the share gets all when
  // the share is full (the user then waits until it has been paid back).
  [[nodiscard]] size_t Take(int64_t uid, const ProcessIdentity& who, size_t want, bool resumable);
  // Gives back entries granted but not walked; takes more for a walk that
  // could not tell its size beforehand (negative).
  void Settle(int64_t uid, int64_t unused);
  // Walks that waited since the start.
  [[nodiscard]] uint64_t Deferred() const { return deferred_.load(); }
  [[nodiscard]] const Options& options() const { return options_; }

 private:
  using Key = std::pair<int64_t, uint64_t>;  // PID and start time
  struct Share {
    double entries = 0;  // below 0 after a walk larger than the share
    std::chrono::steady_clock::time_point at;
    std::set<Key> served;                                          // walked in this round
    std::map<Key, std::chrono::steady_clock::time_point> waiting;  // refused, since
  };

  const Options options_;
  std::atomic<uint64_t> deferred_{0};
  Mutex mu_;
  std::map<int64_t, Share> shares_ GUARDED_BY(mu_);
};

// A process as the daemon acts on it. The real one is PinnedProcess; tests
// stand in their own.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;

  [[nodiscard]] virtual const PinnedIdentity& identity() const = 0;
  [[nodiscard]] int64_t pid() const { return identity().id.pid; }

  // Ok while the process is the listed one: alive (not reaped), same start
  // time, same real user, same executable.
  [[nodiscard]] virtual Status Check() const = 0;
  // Ok while the process is alive (not reaped, so its PID not reused): for a
  // process whose start time, users, executable and arguments were just read
  // again from /proc and found as listed, the rest of Check would read them a
  // second time. Handles that cannot tell more cheaply check in full.
  [[nodiscard]] virtual Status Alive() const { return Check(); }
  // Sends `sig` after Check, through the handle. An error says why nothing
  // was sent.
  [[nodiscard]] virtual Status Signal(int sig) const = 0;
  // Opens an entry of the process's /proc directory ("root", "cwd", "fd/3",
  // "maps") with `flags`, and checks afterwards that the process is still the
  // listed one, so what was opened is its own.
  [[nodiscard]] virtual Result<UniqueFd> OpenEntry(const std::string& entry, int flags) const = 0;
  // The target of a link of the process's /proc directory, checked the same way.
  [[nodiscard]] virtual Result<std::string> ReadEntryLink(const std::string& entry) const = 0;

  // Each open descriptor of the process: its number, link text and the
  // identity of what it refers to (0/0 when that could not be examined).
  struct Descriptor {
    int number = -1;
    std::string link;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
  };
  [[nodiscard]] virtual Result<std::vector<Descriptor>> Descriptors() const = 0;
  // Whether one of its descriptors is the file (dev, ino), checked the same
  // way; cheaper than Descriptors when only that is asked.
  [[nodiscard]] virtual Result<bool> Holds(dev_t dev, ino_t ino) const {
    auto fds = Descriptors();
    if (!fds) return Fail(fds.error());
    for (const auto& d : *fds) {
      if (d.dev == dev && d.ino == ino) return true;
    }
    return false;
  }
  // The number of a descriptor of a regular file the kernel names `name`
  // " (deleted)": the file the process holds was deleted or replaced on
  // disk. `dir` is the directory of `name` as it stands now (null: not
  // known); a walk that found nothing is not repeated while neither the
  // directory nor the process changes.
  [[nodiscard]] virtual Result<std::optional<int>> HoldsDeleted(const std::string& name, const struct stat* dir) const {
    (void)dir;
    auto fds = Descriptors();
    if (!fds) return Fail(fds.error());
    const std::string wanted = name + " (deleted)";
    for (const auto& d : *fds) {
      if (d.link == wanted && S_ISREG(d.mode)) return std::optional<int>(d.number);
    }
    return std::optional<int>();
  }
  // Whether the process maps the file `name` " (deleted)".
  [[nodiscard]] virtual Result<bool> MapsDeleted(const std::string& name, const struct stat* dir) const {
    (void)dir;
    auto maps = OpenEntry("maps", O_RDONLY);
    if (!maps) return Fail(maps.error());
    return HasLineEnding(maps->get(), " " + name + " (deleted)");
  }
};

class PinnedProcess final : public ProcessHandle {
 public:
  // Opens the handle and checks the process against `identity`; an error when
  // it is gone or is no longer that process. Where the kernel has no pidfd
  // (before 5.3) or no descriptor is left, the process is still pinned by its
  // identity and every act checks it right before acting. Walks of its
  // descriptors and maps spend its user's share of `budget` (none: unbounded).
  [[nodiscard]] static Result<std::shared_ptr<PinnedProcess>> Pin(const PinnedIdentity& identity,
                                                                  std::string procRoot = kDefaultProcRoot,
                                                                  std::shared_ptr<WalkBudget> budget = nullptr);

  [[nodiscard]] const PinnedIdentity& identity() const override { return identity_; }
  [[nodiscard]] const std::string& procRoot() const { return procRoot_; }
  [[nodiscard]] bool HasHandle() const { return pidfd_.valid(); }

  [[nodiscard]] Status Check() const override;
  // Through the handle, or (without one) by start time.
  [[nodiscard]] Status Alive() const override;
  [[nodiscard]] Status Signal(int sig) const override;
  [[nodiscard]] Result<UniqueFd> OpenEntry(const std::string& entry, int flags) const override;
  [[nodiscard]] Result<std::string> ReadEntryLink(const std::string& entry) const override;
  // At most kMaxListed descriptors; more is an error.
  [[nodiscard]] Result<std::vector<Descriptor>> Descriptors() const override;
  // These walk the descriptor table in parts of the budget's size, going on
  // at the next call where the last stopped (an error says the rest waits),
  // start with the descriptor that answered before, and give the last
  // negative answer again without a walk while nothing that could change it
  // has changed: the process's open descriptors, page faults and CPU time
  // (and the directory the name is in), for a process past its start-up.
  [[nodiscard]] Result<bool> Holds(dev_t dev, ino_t ino) const override;
  [[nodiscard]] Result<std::optional<int>> HoldsDeleted(const std::string& name, const struct stat* dir) const override;
  [[nodiscard]] Result<bool> MapsDeleted(const std::string& name, const struct stat* dir) const override;

  static constexpr size_t kMaxListed = 65536;

  // What could change a walk's answer: the open descriptors (as the kernel
  // counts them; 0 on kernels before 6.2, where nothing is reused), page
  // faults and CPU time.
  struct Activity {
    uint64_t open = 0;
    uint64_t faults = 0;
    uint64_t ticks = 0;
    [[nodiscard]] bool known() const { return open != 0; }
    bool operator==(const Activity&) const = default;
  };
  [[nodiscard]] Activity ActivityNow() const;

 private:
  PinnedProcess(PinnedIdentity identity, std::string procRoot, UniqueFd pidfd, std::shared_ptr<WalkBudget> budget)
      : identity_(identity), procRoot_(std::move(procRoot)), pidfd_(std::move(pidfd)), budget_(std::move(budget)) {}
  // One question's last walk.
  struct Answer {
    bool asked = false;
    std::string question;
    Activity at;         // the process when the walk began
    bool moved = false;  // it changed while walked in parts: a negative answer is not kept
    int next = 0;        // descriptor number to go on from
    bool complete = false;
    int found = -1;  // the descriptor that answered yes
  };
  // Walks the descriptors for `isIt` through `a`, within the budget.
  [[nodiscard]] Result<std::optional<int>> Walk(Answer& a, const std::string& question, bool keepNegative,
                                                const std::function<bool(int dirfd, const char* name)>& isIt) const;
  [[nodiscard]] std::string Dir() const;
  // The listed start time, user and executable, read from /proc now.
  [[nodiscard]] Status Matches() const;

  const PinnedIdentity identity_;
  const std::string procRoot_;
  const UniqueFd pidfd_;
  const std::shared_ptr<WalkBudget> budget_;
  mutable Mutex walkMu_;
  mutable Answer holds_ GUARDED_BY(walkMu_);
  mutable Answer deleted_ GUARDED_BY(walkMu_);
  mutable Answer maps_ GUARDED_BY(walkMu_);
};

}  // namespace vx::processanalysis
