#pragma once
// The kernel program's record (bpf/exec_record.h) read into an ExecEvent.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <span>

#include "internal/modules/processanalysis/exec/exec_event.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

// Nanoseconds of clock `id` now.
[[nodiscard]] int64_t ClockNs(clockid_t id);

// How to place the record's boot-time stamps in the host's terms.
struct BootClock {
  long ticksPerSecond = 100;
  // Wall-clock time minus CLOCK_BOOTTIME, in nanoseconds.
  int64_t wallMinusBootNs = 0;
  [[nodiscard]] static BootClock Now();
};

// The event of one record (`bytes` as the ring handed it over); an error for
// a record too short for its header or its stated argument length. The
// working directory is not in the record: only its inode, returned in
// `cwdIno`, for the reader to check the directory it reads against.
[[nodiscard]] Result<ExecEvent> DecodeBpfRecord(std::span<const std::byte> bytes, const BootClock& clock,
                                                uint64_t* cwdIno);

}  // namespace vx::processanalysis
