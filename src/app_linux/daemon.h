#pragma once
// The daemon's start, single-instance test, PID file and shutdown on a signal.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app_linux/lifecycle.h"
#include "pkg/agent/main_config.h"
#include "pkg/common/files.h"
#include "pkg/util/error.h"

namespace vx::app {

inline constexpr char kVersion[] = "1.0.29";

// Every fixed path of the daemon's entry; tests point them into a temporary
// directory or run the daemon in a private mount namespace.
struct DaemonPaths {
  std::string log_dir = "/var/log/vantrixo-process-analysis";
  std::string log_file = "/var/log/vantrixo-process-analysis/process_analysis.log";
  std::string main_json = "/var/lib/vantrixo/main.json";
  std::string pid_file = "/var/run/vantrixo-process-analysis.pid";
  std::string cgroup_procs = "/sys/fs/cgroup/vantrixo_process-analysis/cgroup.procs";
  std::string proc_root = "/proc";
};

// Runs the whole daemon; returns the process exit status for the paths that
// end early (version, help, bad option, second instance, start-up error). After
// a signal the process exits from the signal watcher with status 0.
int Main(const std::string& version, const std::vector<std::string>& args, const DaemonPaths& paths = {},
         const Lifecycle::Options& lifecycle = {});

// The single-instance test. The instance that passes holds the PID file open
// and locked (flock) from here on, so a second start is refused while the
// first is still bootstrapping; the file stays empty until createPidFile. An
// unlocked file naming another live process refuses the start as well. The
// descriptor is invalid when the file cannot be opened (the test then passes
// and leaves the file as it is).
[[nodiscard]] Result<UniqueFd> ensureSingleInstance(const std::string& pid_file,
                                                    const std::string& proc_root = "/proc");
[[nodiscard]] Status createConfigFileMain(const std::string& path);
void printConfig(const MainConfig& config);
// Writes the PID through the locked descriptor, or without one by the path.
[[nodiscard]] Status createPidFile(const std::string& pid_file, int pid, int locked_fd = -1);
// Removes the PID file only while it is this instance's: the file it locked,
// or without a lock one that holds its PID.
void removeOwnPidFile(const std::string& pid_file, int locked_fd);
[[nodiscard]] Status cgroupAddPid(const std::string& cgroup_procs, int pid);

}  // namespace vx::app
