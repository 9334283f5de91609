#pragma once
// The kernel's exec sources of this host: the eBPF program and the process
// connector, reading /proc under `procRoot`.

#include <string>

#include "internal/modules/processanalysis/exec/exec_source.h"
#include "internal/wiring/paths.h"

namespace vx::processanalysis {

[[nodiscard]] ExecSourceFactory RealExecSources(std::string procRoot = kDefaultProcRoot);

}  // namespace vx::processanalysis
