#pragma once

#include <string>

namespace vx::processanalysis {

// Real audit records of php runs, captured on a test machine.
inline const std::string kExecveCapture =
    std::string(VX_SOURCE_DIR) + "/tests/internal/modules/processanalysis/audit/testdata/execve-php-records.txt";

}  // namespace vx::processanalysis
