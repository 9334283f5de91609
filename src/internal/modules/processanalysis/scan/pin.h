#pragma once
// A listed process, held so that every later act reaches that very process.
// A PID alone names whatever process has it now: it is reused. The handle is
// a pidfd taken when the process is listed; every act first checks, through
// that handle, that the process still has the start time, real user and
// executable it was listed with, and signals through the handle, so a process
// that exited in between (and whose PID went to another) is never touched.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/scan/process_table.h"
#include "internal/wiring/paths.h"
#include "pkg/common/files.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

// What a process was listed as; an act is allowed only while it still holds.
struct PinnedIdentity {
  ProcessIdentity id;
  int64_t uid = -1;  // real user id
  dev_t exeDev = 0;  // the running executable (0/0: not known, not checked)
  ino_t exeIno = 0;
};

// A small /proc file in one piece, or nullopt.
[[nodiscard]] std::optional<std::string> ReadProcFile(const std::string& path);
// The target of a link (below `dirfd` when `path` is relative).
[[nodiscard]] Result<std::string> ReadLinkAt(int dirfd, const std::string& path);

// Start time (field 22 of <procRoot>/PID/stat), or nullopt.
[[nodiscard]] std::optional<uint64_t> ReadStartTicks(const std::string& procRoot, int64_t pid);

// A process as the daemon acts on it. The real one is PinnedProcess; tests
// stand in their own.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;

  [[nodiscard]] virtual const PinnedIdentity& identity() const = 0;
  [[nodiscard]] int64_t pid() const { return identity().id.pid; }

  // Ok while the process is the listed one: alive (not reaped), same start
  // time, same real user, same executable.
  [[nodiscard]] virtual Status Check() const = 0;
  // Sends `sig` after Check, through the handle. An error says why nothing
  // was sent.
  [[nodiscard]] virtual Status Signal(int sig) const = 0;
  // Opens an entry of the process's /proc directory ("root", "cwd", "fd/3",
  // "maps") with `flags`, and checks afterwards that the process is still the
  // listed one, so what was opened is its own.
  [[nodiscard]] virtual Result<UniqueFd> OpenEntry(const std::string& entry, int flags) const = 0;
  // The target of a link of the process's /proc directory, checked the same way.
  [[nodiscard]] virtual Result<std::string> ReadEntryLink(const std::string& entry) const = 0;

  // Each open descriptor of the process: its number, link text and the
  // identity of what it refers to (0/0 when that could not be examined).
  struct Descriptor {
    int number = -1;
    std::string link;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
  };
  [[nodiscard]] virtual Result<std::vector<Descriptor>> Descriptors() const = 0;
  // Whether one of its descriptors is the file (dev, ino), checked the same
  // way; cheaper than Descriptors when only that is asked.
  [[nodiscard]] virtual Result<bool> Holds(dev_t dev, ino_t ino) const {
    auto fds = Descriptors();
    if (!fds) return Fail(fds.error());
    for (const auto& d : *fds) {
      if (d.dev == dev && d.ino == ino) return true;
    }
    return false;
  }
};

class PinnedProcess final : public ProcessHandle {
 public:
  // Opens the handle and checks the process against `identity`; an error when
  // it is gone or is no longer that process. Where the kernel has no pidfd
  // (before 5.3) or no descriptor is left, the process is still pinned by its
  // identity and every act checks it right before acting.
  [[nodiscard]] static Result<std::shared_ptr<PinnedProcess>> Pin(const PinnedIdentity& identity,
                                                                  std::string procRoot = kDefaultProcRoot);

  [[nodiscard]] const PinnedIdentity& identity() const override { return identity_; }
  [[nodiscard]] const std::string& procRoot() const { return procRoot_; }
  [[nodiscard]] bool HasHandle() const { return pidfd_.valid(); }

  [[nodiscard]] Status Check() const override;
  [[nodiscard]] Status Signal(int sig) const override;
  [[nodiscard]] Result<UniqueFd> OpenEntry(const std::string& entry, int flags) const override;
  [[nodiscard]] Result<std::string> ReadEntryLink(const std::string& entry) const override;
  [[nodiscard]] Result<std::vector<Descriptor>> Descriptors() const override;
  [[nodiscard]] Result<bool> Holds(dev_t dev, ino_t ino) const override;

 private:
  PinnedProcess(PinnedIdentity identity, std::string procRoot, UniqueFd pidfd)
      : identity_(identity), procRoot_(std::move(procRoot)), pidfd_(std::move(pidfd)) {}
  [[nodiscard]] std::string Dir() const;
  // The listed start time, user and executable, read from /proc now.
  [[nodiscard]] Status Matches() const;
  // Still there: through the handle, or (without one) by start time.
  [[nodiscard]] Status Alive() const;

  const PinnedIdentity identity_;
  const std::string procRoot_;
  const UniqueFd pidfd_;
};

}  // namespace vx::processanalysis
