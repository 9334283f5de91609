/*
 * Turns one raw record from the ring buffer into an ExecEvent and supplies the clock offsets that
 * this needs. BootClock::Now samples the tick rate and the distance between wall time and boot
 * time; DecodeBpfRecord checks the lengths, then uses those samples to convert the start and event
 * times.
 */
#include "internal/modules/processanalysis/exec/bpf_record.h"

#include <linux/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "internal/modules/processanalysis/exec/bpf/exec_record.h"
#include "internal/modules/processanalysis/scan/ps_format.h"

namespace vx::processanalysis {

int64_t ClockNs(clockid_t id) {
  timespec ts{};
  (void)::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

BootClock BootClock::Now() {
  BootClock c;
  const long t = ::sysconf(_SC_CLK_TCK);
  c.ticksPerSecond = t > 0 ? t : 100;
  c.wallMinusBootNs = ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_BOOTTIME);
  return c;
}

Result<ExecEvent> DecodeBpfRecord(std::span<const std::byte> bytes, const BootClock& clock, uint64_t* cwdIno) {
  constexpr size_t kHeader = offsetof(vx_exec_record, args);
  if (bytes.size() < kHeader) return Fail("exec record of {} bytes is shorter than its header", bytes.size());
  vx_exec_record r;
  // Only the header is copied, so r.args stays uninitialised; the arguments are taken from `bytes`
  // further down.
  std::memcpy(&r, bytes.data(), kHeader);
  if (r.args_len > VX_EXEC_ARGS_MAX || bytes.size() < kHeader + r.args_len) {
    return Fail("exec record of {} bytes states {} argument bytes", bytes.size(), r.args_len);
  }
  ExecEvent e;
  e.source = ExecSourceKind::Ebpf;
  e.id.pid = r.pid;
  e.id.startTicks = TicksOfBootNs(r.start_boottime, clock.ticksPerSecond);
  e.uid = r.uid;
  e.euid = r.euid;
  e.exeDev = UserDevOfKernelDev(r.exe_dev);
  e.exeIno = static_cast<ino_t>(r.exe_ino);
  const std::string_view args(reinterpret_cast<const char*>(bytes.data()) + kHeader, r.args_len);
  e.argv = SplitCmdline(args);
  // A record carrying 200 of 300 argument bytes is marked incomplete, as is one flagged unread.
  e.argvComplete = (r.flags & VX_EXEC_ARGS_UNREAD) == 0 && r.args_total <= r.args_len;
  e.root.mountNamespace = r.mnt_ns;
  e.root.dev = UserDevOfKernelDev(r.root_dev);
  e.root.ino = static_cast<ino_t>(r.root_ino);
  e.bootNs = r.boot_ns;
  // With a boot stamp of 5 s and an offset of 1000 s, the event is placed at wall time 1005 s.
  e.time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(r.boot_ns) + clock.wallMinusBootNs)));
  if (cwdIno != nullptr) *cwdIno = r.cwd_ino;
  return e;
}

}  // namespace vx::processanalysis
