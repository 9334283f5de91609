/*
 * Conversions for exec events: a source's printed name, boot nanoseconds to clock ticks, and a
 * kernel device number to user space's.
 */
#include "internal/modules/processanalysis/exec/exec_event.h"

#include <sys/sysmacros.h>

namespace vx::processanalysis {

std::string_view ExecSourceName(ExecSourceKind kind) {
  switch (kind) {
    case ExecSourceKind::Ebpf: return "ebpf";
    case ExecSourceKind::Connector: return "connector";
    case ExecSourceKind::Audit: return "audit";
    case ExecSourceKind::None: break;
  }
  return "scan";
}

uint64_t TicksOfBootNs(uint64_t ns, long ticksPerSecond) {
  constexpr uint64_t kNsPerSecond = 1000000000;
  const auto tps = static_cast<uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100);
  // At 100 ticks a second one tick is 10,000,000 ns, so 25,000,000 ns give 2. A rate of 1024 does
  // not divide a second evenly and takes the split below.
  if (kNsPerSecond % tps == 0) return ns / (kNsPerSecond / tps);
  // Whole seconds and the rest apart: ns * tps would overflow.
  return ns / kNsPerSecond * tps + ns % kNsPerSecond * tps / kNsPerSecond;
}

dev_t UserDevOfKernelDev(uint64_t kernelDev) {
  return makedev(static_cast<unsigned>(kernelDev >> 20), static_cast<unsigned>(kernelDev & ((1u << 20) - 1)));
}

}  // namespace vx::processanalysis
