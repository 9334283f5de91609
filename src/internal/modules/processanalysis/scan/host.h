#pragma once
// The outside world as the analysis sees it, behind one interface: the process
// table, the user database, the interpreter binaries, process handles (and
// through them each process's files) and the clock. Programs are run through
// the runner of the signature tool. The
// real host reads /proc; tests stand in their own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/paths.h"
#include "internal/modules/processanalysis/scan/interpreters.h"
#include "internal/modules/processanalysis/scan/pin.h"
#include "internal/modules/processanalysis/scan/process_table.h"
#include "internal/modules/processanalysis/scan/user_db.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

class Host {
 public:
  virtual ~Host() = default;
  [[nodiscard]] virtual const ProcessTable& Table() const = 0;
  [[nodiscard]] virtual const UserDatabase& Users() const = 0;
  // Which interpreter the process's executable is, if any.
  [[nodiscard]] virtual InterpreterMatch Identify(const ProcessSnapshot& process) = 0;
  // A handle on the process as it was snapshot; an error when it is gone or
  // is no longer that process.
  [[nodiscard]] virtual Result<std::shared_ptr<ProcessHandle>> Pin(const ProcessSnapshot& process) = 0;
  // "" when the process sees the files the daemon sees (the same root and
  // mount namespace); otherwise a text that tells its root apart.
  [[nodiscard]] virtual std::string RootKey(const ProcessHandle& process) = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point Now() const = 0;
  // Clock ticks per second of process start times.
  [[nodiscard]] virtual long TicksPerSecond() const = 0;
  // Seconds since boot now (CLOCK_BOOTTIME), to place start times in wall time.
  [[nodiscard]] virtual double SecondsSinceBoot() const = 0;
};

// Snapshots read straight from /proc, by PID. The columns and the line stay
// empty: until the full /proc listing is in place, `ps` gives them.
class ProcSnapshotTable final : public ProcessTable {
 public:
  explicit ProcSnapshotTable(std::string procRoot = kDefaultProcRoot) : procRoot_(std::move(procRoot)) {}
  [[nodiscard]] std::vector<ProcessBrief> List() const override { return {}; }
  [[nodiscard]] std::optional<ProcessSnapshot> Snapshot(const ProcessIdentity& id, PsForm form) const override;
  [[nodiscard]] std::optional<ProcessSnapshot> SnapshotPid(int64_t pid, PsForm form) const override;

 private:
  const std::string procRoot_;
};

// Names from the system's user database (getpwuid_r); home directories are
// not needed by the analysis.
class SystemUserDatabase final : public UserDatabase {
 public:
  [[nodiscard]] Result<std::string> NameOf(int64_t uid) const override;
  [[nodiscard]] Result<std::string> HomeOf(const std::string& name) const override;
};

struct RealHostOptions {
  std::string procRoot = kDefaultProcRoot;
  // Interpreter binaries whose copies are recognised.
  std::vector<std::string> interpreterPaths;
  std::shared_ptr<const ProcessTable> table;       // nullptr: ProcSnapshotTable
  std::shared_ptr<const UserDatabase> users;       // nullptr: SystemUserDatabase
};

class RealHost final : public Host {
 public:
  explicit RealHost(RealHostOptions options = {});
  [[nodiscard]] const ProcessTable& Table() const override { return *table_; }
  [[nodiscard]] const UserDatabase& Users() const override { return *users_; }
  [[nodiscard]] InterpreterMatch Identify(const ProcessSnapshot& process) override;
  [[nodiscard]] Result<std::shared_ptr<ProcessHandle>> Pin(const ProcessSnapshot& process) override;
  [[nodiscard]] std::string RootKey(const ProcessHandle& process) override;
  [[nodiscard]] std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  [[nodiscard]] long TicksPerSecond() const override;
  [[nodiscard]] double SecondsSinceBoot() const override;

  void SetInterpreterPaths(std::vector<std::string> paths) { catalog_.SetPaths(std::move(paths)); }

 private:
  const std::string procRoot_;
  const std::shared_ptr<const ProcessTable> table_;
  const std::shared_ptr<const UserDatabase> users_;
  InterpreterCatalog catalog_;
  const std::string ownRoot_;  // RootKey's view of the daemon itself
};

// The interpreter binaries to recognise copies of: the configured names plus
// the Python interpreters found in the usual places.
[[nodiscard]] std::vector<std::string> InterpreterPaths(const std::vector<std::string>& processNames);

}  // namespace vx::processanalysis
