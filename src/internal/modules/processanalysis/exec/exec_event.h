#pragma once
// One start of a program, as an exec source hands it to the analysis: who the
// process is (its PID and start time, as /proc/PID/stat field 22 gives it),
// whom it runs as, the executable it runs, its exact arguments, where it
// started, and when. Every source hands over the same record; what a source
// cannot know stays at its "unknown" value.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/scan/process_table.h"

namespace vx::processanalysis {

enum class ExecSourceKind {
  None,       // no source: the scan alone
  Ebpf,       // the kernel program on the exec tracepoint
  Connector,  // the netlink process connector
  Audit,      // the audit subsystem's execve records
};

// "ebpf", "connector", "audit", "scan" (None): as settings, logs and the status name them.
[[nodiscard]] std::string_view ExecSourceName(ExecSourceKind kind);

// The root a process sees: its mount namespace and root directory.
struct ExecRoot {
  uint64_t mountNamespace = 0;  // inode number of its mount namespace; 0 unknown
  dev_t dev = 0;                // its root directory; 0/0 unknown
  ino_t ino = 0;
  bool operator==(const ExecRoot&) const = default;
};

struct ExecEvent {
  ExecSourceKind source = ExecSourceKind::None;
  ProcessIdentity id;  // the thread group's PID and start ticks
  int64_t uid = -1;    // real and effective user, as the host sees them
  int64_t euid = -1;
  dev_t exeDev = 0;  // the executable the new image runs (0/0 unknown)
  ino_t exeIno = 0;
  // The arguments as the kernel holds them (argv[0] first). Cut short when
  // longer than the source can carry (`argvComplete` false): the analysis
  // then takes them from /proc, where the scan reads them too.
  std::vector<std::string> argv;
  bool argvComplete = true;
  // The working directory at the start, as the process sees it (inside its
  // root); "" when unknown (it changed directory before it could be read).
  std::string cwd;
  ExecRoot root;
  // When the new image was loaded: nanoseconds after boot (CLOCK_BOOTTIME),
  // and wall-clock time.
  uint64_t bootNs = 0;
  std::chrono::system_clock::time_point time{};
};

// What a source has counted since it started.
struct ExecSourceCounters {
  uint64_t seen = 0;  // interpreter starts handed to the analysis
  uint64_t lost = 0;  // starts the source knows it lost (a full ring, an overflowing socket)
  uint64_t gone = 0;  // starts seen too late: the process had ended, or its PID was reused
};

// Clock ticks (as /proc/PID/stat counts them) of a time in nanoseconds after
// boot, rounded down as the kernel rounds.
[[nodiscard]] uint64_t TicksOfBootNs(uint64_t ns, long ticksPerSecond);

// The device number user space sees (stat's st_dev) of one the kernel keeps
// internally (major in the top 12 bits, minor in the low 20).
[[nodiscard]] dev_t UserDevOfKernelDev(uint64_t kernelDev);

}  // namespace vx::processanalysis
