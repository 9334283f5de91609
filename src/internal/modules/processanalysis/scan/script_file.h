#pragma once
// The script a process runs, found the way the process itself found it:
// relative to its own working directory and inside its own root (a container,
// a CageFS-style jail, a chroot), and read through a descriptor that is kept,
// so that what is hashed is what is signed, reported and touched. A script the
// process holds open but that was replaced or deleted on disk is read from the
// process's own descriptor.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "internal/modules/processanalysis/scan/invocation.h"
#include "internal/modules/processanalysis/scan/pin.h"
#include "pkg/common/files.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

// Hex MD5 of what `fd` reads from its current offset, or "" when more than
// `limit` bytes are there.
[[nodiscard]] Result<std::string> Md5OfFd(int fd, uint64_t limit);

// What the daemon needs to find one process's script.
struct ScriptRef {
  Interpreter interpreter = Interpreter::None;
  Invocation::Runs runs = Invocation::Runs::Nothing;
  // Runs::Script: the absolute path inside the process's root. From the audit
  // record (the working directory at the start) or an absolute argument, or
  // else built from the working directory the process has now.
  std::string inRoot;
  bool startCwd = false;  // `inRoot` does not depend on the working directory the process has now
  // A file php runs around the program (auto_prepend_file, auto_append_file):
  // php reads it and closes it, so holding it open proves nothing.
  bool aroundProgram = false;
};

struct ScriptFile {
  enum class State {
    Hashed,      // a regular file, read through `fd`
    Deleted,     // proven deleted while the process runs it (hashed when its content could still be read)
    Unresolved,  // which file runs cannot be told
    NotRegular,  // the name leads to a directory, device, pipe or socket
    Unreadable,  // found, but not hashed (too large, a read error)
  };
  State state = State::Unresolved;
  std::string why;  // for the log at verbosity 2
  // Unresolved: a php process still starting up that does not hold its
  // script yet, which it may open a moment later (WaitForStartingScripts).
  bool starting = false;
  std::string name;              // the kernel's name for the file, as the daemon reaches it
  std::shared_ptr<UniqueFd> fd;  // the descriptor that was hashed (Hashed, and Deleted when read)
  struct stat st{};
  std::string md5;  // "" unless read

  [[nodiscard]] bool hashed() const { return !md5.empty(); }
};

// The same file (device, inode) with the same size, modification and change
// time: what was hashed of it still stands.
[[nodiscard]] bool SameStamp(const struct stat& a, const struct stat& b);

struct LocateOptions {
  uint64_t maxHashBytes = 64ull * 1024 * 1024;
};

// Hashes remembered by file identity: a file is read again only when its
// device, inode, size, modification or change time differ.
class HashMemo {
 public:
  explicit HashMemo(size_t maxEntries = 8192) : max_(maxEntries) {}
  [[nodiscard]] std::optional<std::string> Known(const struct stat& st) const;
  void Remember(const struct stat& st, const std::string& md5);

 private:
  struct Entry {
    struct stat stamp;
    std::string md5;
  };
  const size_t max_;
  mutable Mutex mu_;
  std::map<std::pair<dev_t, ino_t>, Entry> entries_ GUARDED_BY(mu_);
};

// Finds and reads the script of `process`. Every /proc read is checked
// against the pinned identity; a process that is gone gives Unresolved.
[[nodiscard]] ScriptFile LocateScript(const ProcessHandle& process, const ScriptRef& ref, HashMemo& memo,
                                      const LocateOptions& options = {});

// True when `process` runs the file `file` was found as: for an interpreter
// that holds its script open (php), it must hold that very file (or, for a
// deleted one, a deleted file of that name); others cannot show it and pass.
// A file php runs around the program (`heldOpen` false) cannot be shown: the
// process passes while it is the listed one.
[[nodiscard]] bool RunsScript(const ProcessHandle& process, Interpreter interpreter, const ScriptFile& file,
                              bool heldOpen = true);

// The working directory of a process as a path inside its own root;
// `sameRoot`: the process's root is known to be the daemon's.
[[nodiscard]] Result<std::string> CwdInRoot(const ProcessHandle& process, bool sameRoot = false);

// The kernel's name of an open file as the daemon sees it (/proc/self/fd).
[[nodiscard]] Result<std::string> NameOfFd(int fd);

// openat2 with RESOLVE_IN_ROOT below `rootFd`: absolute links and ".." stay
// inside that root. Where the kernel has no openat2 (before 5.6), only a root
// that is the daemon's own is accepted.
[[nodiscard]] Result<UniqueFd> OpenInRoot(int rootFd, const std::string& path, int flags);

}  // namespace vx::processanalysis
