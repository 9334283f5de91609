#pragma once
// The one walk over the process directories of /proc (or a stand-in root).

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/util/error.h"

namespace vx {

struct ProcDirEntry {
  int64_t pid = 0;
  const char* name = "";  // the entry's name: the PID's digits
  int procFd = -1;        // the open process root, for *at calls relative to it
};

// Calls `each` for every entry of `procRoot` named by a PID, in the order the
// directory lists them (each PID at most once). An error when `procRoot`
// cannot be opened; errno is kept for the caller.
[[nodiscard]] Status ForEachProcessDir(const std::string& procRoot,
                                       const std::function<void(const ProcDirEntry&)>& each);

}  // namespace vx
