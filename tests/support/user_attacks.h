#pragma once
// One hosting user's attacks on the whole daemon's memory and scan time (long
// argument lists, a flood of distinct inline codes, processes holding tens of
// thousands of descriptors), another user's known malware as the probe of
// whether the daemon still kills, and what the daemon costs meanwhile, read
// from outside. Shared by the whole-daemon test and the load measurement.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon_harness.h"
#include "support/scenario.h"

namespace vx::testing {

inline constexpr uid_t kAttackerUid = kScenarioUid + 7;
inline constexpr char kAttackerUser[] = "vxflood";
inline constexpr char kAttackerHome[] = "/var/www/vxflood";

enum class UserAttack {
  LongArguments,  // php processes with megabytes of arguments each
  InlineCodes,    // many distinct large `php -r` codes, a few dozen at a time
  Descriptors,    // php processes holding ~20,000 descriptors, blocked before they open their script
  Starting,       // php processes blocked before their script, started anew every few seconds
};

struct AttackSize {
  // LongArguments
  int argvProcesses = 30;
  // The kernel passes at most 6 MiB of arguments and environment together.
  size_t argvBytes = (size_t{6} << 20) - (size_t{64} << 10);
  // InlineCodes
  int codes = 400;
  int codesAtOnce = 40;
  double codesSeconds = 80;
  size_t codeBytes = 100 * 1000;
  // Descriptors
  int fdProcesses = 60;
  int fdsEach = 19'900;
  // Starting
  int freshProcesses = 40;
  double freshSeconds = 3;
};

[[nodiscard]] const char* AttackName(UserAttack a);

// After PrepareServer, before the daemon starts: the attacking user with its
// home, its scripts and its pipe; the scenario user's malware (verdict 2).
void PrepareUserAttacks(const DaemonProcess& d);

// Starts the attack as the attacking user; the program it runs ends every
// php it started when it is killed (KillNamespaceProcesses).
[[nodiscard]] pid_t StartUserAttack(const DaemonProcess& d, UserAttack attack, const AttackSize& size);

// Running php processes of `uid` (any version, any copy).
[[nodiscard]] int PhpProcessesOf(uid_t uid);

// Starts the scenario user's known malware and answers the seconds until the
// daemon killed it; nullopt when it still ran after `limit` (it is then killed).
[[nodiscard]] std::optional<double> MalwareKillSeconds(const DaemonProcess& d, std::chrono::milliseconds limit);

// The daemon's own process (from its PID file), or -1.
[[nodiscard]] pid_t DaemonPid(const DaemonProcess& d);
// VmHWM and VmRSS of a process in kB (-1 when unreadable); the peak is reset
// to the current size by ResetPeakRss.
[[nodiscard]] long PeakRssKb(pid_t pid);
[[nodiscard]] long RssKb(pid_t pid);
void ResetPeakRss(pid_t pid);
// The last scan's duration as the daemon's status file shows it, or -1.
[[nodiscard]] double LastScanMs(const DaemonProcess& d);

class MemoryCage;

// What one phase (quiet, or one attack) cost the daemon and how fast it killed.
struct PhaseFigures {
  std::string name;
  int attackerProcesses = 0;  // php processes of the attacker while the malware was probed
  long peakRssKb = -1;        // VmHWM over the phase (reset at its start)
  long rssKb = -1;            // VmRSS at its end
  double scanMs = -1;         // the last scan's duration the status file showed
  std::vector<double> kills;  // seconds from the malware's start to its kill
  int missed = 0;             // malware probes not killed within the probe limit
  bool alive = false;         // the daemon still ran at the end of the phase
  uint64_t oomKills = 0;      // in the cage, since it was made
};

inline const std::vector<UserAttack> kAllUserAttacks = {UserAttack::LongArguments, UserAttack::Descriptors,
                                                        UserAttack::InlineCodes};

// The quiet phase, then each attack in turn on the running daemon `d`: the
// attack started, the malware probed `probes` times (for the inline codes,
// for as long as the attack runs), the peak read, the attack ended.
[[nodiscard]] std::vector<PhaseFigures> RunUserAttacks(const DaemonProcess& d, const AttackSize& size,
                                                       const MemoryCage* cage, int probes,
                                                       std::chrono::milliseconds probeLimit,
                                                       const std::vector<UserAttack>& attacks = kAllUserAttacks);
// One line per phase, for the output.
[[nodiscard]] std::string FiguresText(const std::vector<PhaseFigures>& phases);

// A memory cgroup limited to `bytes` that a process is moved into, and moved
// out of again when this goes (the cgroup is then removed). Control groups v2
// where the unified hierarchy has the memory controller, else the v1 memory
// hierarchy; Unavailable() says why neither could be used.
class MemoryCage {
 public:
  MemoryCage(pid_t pid, uint64_t bytes);
  ~MemoryCage();
  MemoryCage(const MemoryCage&) = delete;
  MemoryCage& operator=(const MemoryCage&) = delete;

  [[nodiscard]] const std::string& Unavailable() const { return why_; }
  [[nodiscard]] std::string Kind() const { return v2_ ? "cgroup v2" : "cgroup v1"; }
  // Processes the kernel killed in the cgroup for want of memory.
  [[nodiscard]] uint64_t OomKills() const;
  // Peak of the cgroup's charged memory (v2 on kernels with memory.peak, v1), or 0.
  [[nodiscard]] uint64_t PeakBytes() const;

 private:
  pid_t pid_;
  bool v2_ = false;
  bool enabledMemory_ = false;  // "+memory" written to the parent's subtree_control
  std::string dir_;             // the cgroup made; "" when none
  std::string formerProcs_;     // cgroup.procs of the cgroup the process was in
  std::string why_;
};

}  // namespace vx::testing
