#pragma once
// Who runs or holds a given file: the processes of one user whose executable
// or an open descriptor is that very file (device and inode), each pinned and
// looked at again once held.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/modules/processanalysis/scan/pin.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

// What is known of a process of /proc before the file is looked for in it.
struct ProcessOwner {
  int64_t pid = 0;
  bool self = false;  // the daemon itself
  int64_t uid = -1;   // real user id; -1 when it could not be read
};

// Calls `each` with every process that `wanted` accepts from what was listed
// (so that the descriptor walk is spent on those alone) and that runs or
// holds the file (`dev`, `ino`), pinned, and seen using it again once held.
// An error when `procRoot` cannot be listed (errno kept).
[[nodiscard]] Status ForEachUserOfFile(const std::string& procRoot, dev_t dev, ino_t ino,
                                       const std::function<bool(const ProcessOwner&)>& wanted,
                                       const std::function<void(const ProcessOwner&, ProcessHandle&)>& each);

}  // namespace vx::processanalysis
