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
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/scan/interpreters.h"
#include "internal/modules/processanalysis/scan/pin.h"
#include "internal/modules/processanalysis/scan/process_table.h"
#include "internal/modules/processanalysis/scan/user_db.h"
#include "internal/wiring/paths.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

class Host {
 public:
  virtual ~Host() = default;
  [[nodiscard]] virtual const ProcessTable& Table() const = 0;
  [[nodiscard]] virtual const UserDatabase& Users() const = 0;
  // Which interpreter the process's executable is, if any.
  [[nodiscard]] virtual InterpreterMatch Identify(const ProcessSnapshot& process) = 0;
  // The same asked while listing, from the PID and the target of its exe
  // link alone (the table's filter: only interpreters are read in full).
  [[nodiscard]] virtual bool IsInterpreter(int64_t pid, std::string_view exe) {
    ProcessSnapshot s;
    s.id.pid = pid;
    s.exe = exe;
    return Identify(s).interpreter != Interpreter::None;
  }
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

struct RealHostOptions {
  std::string procRoot = kDefaultProcRoot;
  // Interpreter binaries whose copies are recognised.
  std::vector<std::string> interpreterPaths;
  std::shared_ptr<const UserDatabase> users;  // nullptr: PasswdUserDatabase
  std::shared_ptr<const ProcessTable> table;  // nullptr: ProcTable on procRoot, naming owners through `users`
  // Each user's share of descriptor and map walks; nullptr: one with the defaults.
  std::shared_ptr<WalkBudget> walkBudget;
};

class RealHost final : public Host {
 public:
  explicit RealHost(RealHostOptions options = {});
  [[nodiscard]] const ProcessTable& Table() const override { return *table_; }
  [[nodiscard]] const UserDatabase& Users() const override { return *users_; }
  [[nodiscard]] InterpreterMatch Identify(const ProcessSnapshot& process) override;
  [[nodiscard]] bool IsInterpreter(int64_t pid, std::string_view exe) override;
  [[nodiscard]] Result<std::shared_ptr<ProcessHandle>> Pin(const ProcessSnapshot& process) override;
  [[nodiscard]] std::string RootKey(const ProcessHandle& process) override;
  [[nodiscard]] std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  [[nodiscard]] long TicksPerSecond() const override;
  [[nodiscard]] double SecondsSinceBoot() const override;

  void SetInterpreterPaths(std::vector<std::string> paths) { catalog_.SetPaths(std::move(paths)); }
  [[nodiscard]] const WalkBudget& Walks() const { return *walkBudget_; }

 private:
  const std::string procRoot_;
  const std::shared_ptr<const UserDatabase> users_;
  const std::shared_ptr<const ProcessTable> table_;  // may name owners through users_
  InterpreterCatalog catalog_;
  const std::string ownRoot_;  // RootKey's view of the daemon itself
  const std::shared_ptr<WalkBudget> walkBudget_;
};

// The interpreter binaries to recognise copies of: the configured names plus
// the Python interpreters found in the usual places.
[[nodiscard]] std::vector<std::string> InterpreterPaths(const std::vector<std::string>& processNames);

}  // namespace vx::processanalysis
