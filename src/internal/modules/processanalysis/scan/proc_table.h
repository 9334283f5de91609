#pragma once
// The process table read from /proc. List() costs one read of
// /proc/PID/stat and one readlink of /proc/PID/exe per process, ListWhere()
// only the readlink for a process it does not want; everything else
// (status, cmdline, the terminal's name, the system's boot time and memory) is
// read only for the processes that get a snapshot. Each snapshot is read
// through one descriptor of the process's directory, so every file of it
// belongs to the process whose start time was checked, even if its PID is
// reused meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/scan/process_table.h"
#include "internal/modules/processanalysis/scan/ps_format.h"
#include "internal/modules/processanalysis/scan/user_db.h"
#include "internal/wiring/paths.h"
#include "pkg/util/clock.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

class ProcTable final : public ProcessTable {
 public:
  struct Options {
    std::string procRoot = kDefaultProcRoot;
    // Where the terminals' device files are looked for (ps: "/dev").
    std::string devRoot = "/dev";
    // Locale whose character types and month names ps would use; nullopt:
    // the one the environment selects, as for ps started by this process.
    std::optional<std::string> locale;
    SystemClock now = RealSystemClock();
    // Boot time, total memory, PID width and terminal drivers are read again
    // after this long.
    std::chrono::milliseconds factsTtl{1000};
    // A command line is read up to this size for the exact arguments (the
    // kernel allows 6 MiB); the COMMAND column needs its first 128 KiB.
    size_t maxCmdlineBytes = kMaxCmdlineBytes;
  };

  // `users` names the owners (the USER column) and must outlive the table.
  ProcTable(const UserDatabase& users, Options options);
  explicit ProcTable(const UserDatabase& users) : ProcTable(users, Options()) {}

  [[nodiscard]] std::vector<ProcessBrief> List() const override;
  // Reads the exe link of every process and stat only of the wanted ones.
  [[nodiscard]] std::vector<ProcessBrief> ListWhere(const ExeFilter& wanted) const override;
  // Reads the exe link of every process and everything else only of the wanted ones.
  void SnapshotEachWhere(const ExeFilter& wanted, PsForm form, const std::function<void(ProcessSnapshot&&)>& each,
                         const std::function<size_t(int64_t uid)>& commandBytes = {}) const override;
  [[nodiscard]] std::optional<ProcessSnapshot> Snapshot(const ProcessIdentity& id, PsForm form) const override;
  [[nodiscard]] std::optional<ProcessSnapshot> SnapshotPid(int64_t pid, PsForm form) const override;

 private:
  // What ps reads once per run.
  struct Facts {
    time_t bootTime = 0;
    uint64_t memTotalKb = 0;
    int pidWidth = 5;
    std::vector<TtyDriver> drivers;
    std::chrono::system_clock::time_point readAt;
  };

  [[nodiscard]] std::vector<ProcessBrief> Scan(const ExeFilter* wanted) const;
  [[nodiscard]] std::shared_ptr<const Facts> CurrentFacts(std::chrono::system_clock::time_point now) const;
  // `wanted`, when given, is asked again about the executable read through
  // the pinned directory.
  [[nodiscard]] std::optional<ProcessSnapshot> Read(
      int64_t pid, std::optional<uint64_t> startTicks, PsForm form, const ExeFilter* wanted = nullptr,
      const std::function<size_t(int64_t uid)>* commandBytes = nullptr) const;
  [[nodiscard]] std::string TtyName(int64_t ttyNr, int pidDir, const Facts& facts) const;
  // Seconds since boot as /proc/uptime shows them.
  [[nodiscard]] double Uptime() const;
  [[nodiscard]] bool IsDevice(const std::string& path, unsigned major, unsigned minor) const;

  const UserDatabase& users_;
  const Options options_;
  const PsLocale locale_;
  const long hertz_;

  mutable Mutex factsMu_;
  mutable std::shared_ptr<const Facts> facts_ GUARDED_BY(factsMu_);
};

}  // namespace vx::processanalysis
