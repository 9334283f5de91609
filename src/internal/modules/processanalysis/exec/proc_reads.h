#pragma once
// What a source reads of a process under /proc right when it learns of its
// start, before the process can change it or end.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/modules/processanalysis/exec/exec_event.h"
#include "pkg/common/files.h"

namespace vx::processanalysis {

// A pidfd of `pid`; invalid when the process is gone (or the kernel has none).
[[nodiscard]] UniqueFd OpenPidfd(int64_t pid);
// True while the pidfd's process has not been reaped: its PID still names it,
// so what was read under /proc/PID before was its own.
[[nodiscard]] bool PidfdAlive(const UniqueFd& pidfd);

// `path` (a /proc link's text, as the daemon sees it) as a process whose
// root is `root` sees it; nullopt when it lies outside that root.
[[nodiscard]] std::optional<std::string> PathInRoot(std::string_view path, std::string_view root);

// The working directory of `pid`, as it sees it, read now; "" when it cannot
// be read, was deleted, or (`expectIno` nonzero) is no longer the directory
// of that inode, which the process started in.
[[nodiscard]] std::string ReadStartCwd(const std::string& procRoot, int64_t pid, ino_t expectIno);

// The inode number of the mount namespace of `pid`; 0 when unknown.
[[nodiscard]] uint64_t ReadMountNamespace(const std::string& procRoot, int64_t pid);

}  // namespace vx::processanalysis
