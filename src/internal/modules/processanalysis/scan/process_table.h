#pragma once
// The process table as the daemon sees it: read from /proc directly, never by
// running `ps`. Listing is cheap (what tells an interpreter apart); the full
// snapshot, with the columns `ps` would have printed, is read only for the
// candidates. Every later act on a process is checked against the identity
// taken here, because a hosting user controls titles, timing and PIDs.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"

namespace vx::processanalysis {

// Who a process is. A PID alone is not an identity: it is reused.
struct ProcessIdentity {
  int64_t pid = 0;
  uint64_t startTicks = 0;  // field 22 of /proc/PID/stat, clock ticks after boot
  bool operator==(const ProcessIdentity&) const = default;
};

// What every process of the table costs to read: /proc/PID/stat and the
// /proc/PID/exe link.
struct ProcessBrief {
  ProcessIdentity id;
  std::string comm;  // field 2 of /proc/PID/stat, as the kernel keeps it
  std::string exe;   // target of /proc/PID/exe; "" when it cannot be read (kernel threads)
};

// The columns of a `ps` line: the numbers as numbers, the texts exactly as
// procps prints them. `Time` is the "TIME" column of `ps aux` (cumulative
// CPU time) in the full listing and the "STIME" column in the audit listing,
// as the records have always stored them. The PID is the identity's.
struct PsColumns {
  std::string User;  // name of the effective user, as ps prints it (long names cut with "+")
  double Cpu = 0;    // %CPU as printed: tenths up to 99.9, whole percents above
  double Mem = 0;    // %MEM as printed, in tenths
  int64_t Vsz = 0;   // KiB
  int64_t Rss = 0;   // KiB
  std::string Tty;
  std::string Stat;
  std::string Start;
  std::string Time;
  std::string Command;  // the "COMMAND"/"CMD" column as ps prints it (args, or "[comm]")
};

// Which `ps` form the columns and the line imitate.
enum class PsForm {
  Aux,    // `ps aux`
  Audit,  // `ps -o user,pid,%cpu,%mem,vsz,rss,tt,stat,start,stime,cmd`
};

// A command line is read only this far: room for the interpreter's options
// before one argument of the greatest length the kernel passes (128 KiB, the
// longest code the running-code watch writes). A hosting user's argument
// lists can be megabytes long; what runs is decided on what was read.
inline constexpr size_t kMaxCmdlineBytes = size_t{256} * 1024;

// Everything the analysis reads about one candidate process, taken at once.
struct ProcessSnapshot {
  ProcessIdentity id;
  int64_t uid = -1;   // real user id (/proc/PID/status "Uid:" first field)
  int64_t euid = -1;  // effective user id
  std::string comm;
  std::string exe;                // target of /proc/PID/exe
  dev_t exeDev = 0;               // identity of the running executable (stat of /proc/PID/exe);
  ino_t exeIno = 0;               //   both 0 when it cannot be examined
  std::vector<std::string> argv;  // /proc/PID/cmdline split at NUL: exact, blanks, quotes and newlines kept
  // The command line went on beyond what was read (kMaxCmdlineBytes): the
  // last element of argv is then the start of an argument, maybe all of it.
  bool argvCut = false;
  // SHA-256 of the command line as read, and its length: what tells the
  // same arguments again without keeping them. Empty when not taken
  // (CmdlineDigestOf computes it from argv then).
  std::string cmdlineDigest;
  size_t cmdlineBytes = 0;
  PsColumns columns;  // what `ps` in `form` would have printed for this process
  // The whole line as `ps` in `form` would have printed it: an output field
  // of the record (incidents, logs), never read back.
  std::string line;
};

// SHA-256 of `raw` (32 bytes).
[[nodiscard]] std::string CmdlineDigest(std::string_view raw);
// The snapshot's digest, or one of its argv joined with NULs as the kernel
// keeps them, with their length.
[[nodiscard]] std::pair<std::string, size_t> CmdlineDigestOf(const ProcessSnapshot& s);

// Whether a process is of interest, asked with its PID and the target of its
// /proc/PID/exe link ("" when the link cannot be read: kernel threads,
// zombies). The PID lets the answer examine the executable through the link
// itself: a path text can name another file in another mount namespace.
using ExeFilter = std::function<bool(int64_t pid, std::string_view exe)>;

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process (not threads), in ascending PID order, as `ps` lists them.
  // Processes that exit while being read are left out.
  [[nodiscard]] virtual std::vector<ProcessBrief> List() const = 0;
  // The same listing restricted to the processes whose executable `wanted`
  // accepts. An implementation may read only
  // the exe link of a process that is not wanted, so the listing's cost
  // barely grows with the processes of no interest.
  [[nodiscard]] virtual std::vector<ProcessBrief> ListWhere(const ExeFilter& wanted) const {
    std::vector<ProcessBrief> out;
    for (ProcessBrief& b : List()) {
      if (wanted(b.id.pid, b.exe)) out.push_back(std::move(b));
    }
    return out;
  }
  // The full snapshots of the processes whose executable `wanted` accepts,
  // in one pass: what ListWhere and Snapshot of each would give, without
  // reading a candidate's stat and exe link twice.
  [[nodiscard]] virtual std::vector<ProcessSnapshot> SnapshotWhere(const ExeFilter& wanted, PsForm form) const {
    std::vector<ProcessSnapshot> out;
    SnapshotEachWhere(wanted, form, [&out](ProcessSnapshot&& s) { out.push_back(std::move(s)); });
    return out;
  }
  // The same snapshots handed to `each` one at a time, in ascending PID
  // order, each read only when the one before has been handled: what a scan
  // holds at once does not grow with the arguments of every process.
  // `commandBytes`, when given, says for a process's real user how many bytes
  // of its command line its COMMAND column and line are made of (ps: the
  // first 128 KiB): past a user's share of titles, a short one.
  virtual void SnapshotEachWhere(const ExeFilter& wanted, PsForm form,
                                 const std::function<void(ProcessSnapshot&&)>& each,
                                 const std::function<size_t(int64_t uid)>& commandBytes = {}) const {
    (void)commandBytes;
    for (const ProcessBrief& b : ListWhere(wanted)) {
      if (auto s = Snapshot(b.id, form)) each(std::move(*s));
    }
  }
  // The full snapshot of a listed process, or nullopt when it has exited or
  // its PID now belongs to another process (start time differs).
  [[nodiscard]] virtual std::optional<ProcessSnapshot> Snapshot(const ProcessIdentity& id, PsForm form) const = 0;
  // The same for a process known only by its PID (the audit path); its
  // identity is read now.
  [[nodiscard]] virtual std::optional<ProcessSnapshot> SnapshotPid(int64_t pid, PsForm form) const = 0;
};

}  // namespace vx::processanalysis
