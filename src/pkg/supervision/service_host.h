#pragma once
// The host as the supervision sees it: the process table under /proc, where
// the service's processes are found and held by descriptor; the tickers of
// the heartbeat; and pauses that end early when supervision is cancelled.
//
// A process is the service's only when its command line names the service,
// its executable is the service's own program (the binary, or for a script
// the interpreter of its "#!" line running that script) and it runs as root
// or as the service's user. Anything else, whatever it calls itself, is
// never counted and never signalled; a signal goes through a descriptor of
// the process that was checked, so a reused process ID is never hit.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/files.h"
#include "pkg/supervision/service_spec.h"
#include "pkg/task/ticker.h"
#include "pkg/util/cancel.h"
#include "pkg/util/error.h"

namespace vx {

// One process of a service held by a descriptor: signals reach exactly the
// process that was checked, or none when it has ended.
struct PinnedServiceProcess {
  int pid = 0;
  UniqueFd fd;
};

class ServiceHost {
 public:
  struct Options {
    // Where the process table is read.
    std::string procRoot = "/proc";
    TickerFactory tickers = RealTickers();
  };
  explicit ServiceHost(Options options) : options_(std::move(options)) {}

  // The service's processes, in ascending order; an error when there is none.
  [[nodiscard]] Result<std::vector<int>> FindProcesses(const ServiceSpec& spec) const;
  // The descriptor of `pid` once it is checked again to be the service's;
  // nothing when it has ended or is not the service's.
  [[nodiscard]] std::optional<PinnedServiceProcess> Pin(const ServiceSpec& spec, int pid) const;
  [[nodiscard]] static bool Running(const PinnedServiceProcess& p);
  [[nodiscard]] static Status Terminate(const PinnedServiceProcess& p);
  [[nodiscard]] static Status Kill(const PinnedServiceProcess& p);
  // Waits a moment for each process to be gone.
  static void WaitGone(const std::vector<const PinnedServiceProcess*>& processes);

  [[nodiscard]] std::unique_ptr<Ticker> NewTicker(std::chrono::seconds interval) const {
    return options_.tickers(interval);
  }
  // False when `cancel` ended the pause early.
  static bool Pause(std::chrono::milliseconds d, CancelContext& cancel) { return cancel.SleepFor(d); }

 private:
  [[nodiscard]] bool isServiceProcess(const ServiceSpec& spec, int pid) const;

  const Options options_;
};

}  // namespace vx
