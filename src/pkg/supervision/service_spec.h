#pragma once
// What the supervision knows of one local service: its program, package,
// files, how it starts, how its health is probed and how patiently it is
// watched. The message queue and the dispatcher are two of these.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx {

struct ServiceSpec {
  // The service's executable; it counts as installed only if, links
  // resolved, it is a file with an execute bit.
  std::string BinaryPath;
  // Kept; the operations use ProcessName as the package name.
  std::string PackageName;
  // In the service's command lines; also the package name and the name in messages.
  std::string ProcessName;
  // The package version that must be installed, compared exactly.
  std::string LatestReleasePackage;
  // Whether the health check may restart and reset the service.
  bool RestartOnExit = false;
  // One process ID per line.
  std::string PidFilePath;
  // Failed checks in a row after which the service is reset.
  int MaxFailures = 0;
  // The service's own log: its start program writes there, and the health
  // check shows its last lines.
  std::string LogPath;
  // The arguments of BinaryPath that start the service.
  std::vector<std::string> StartArgs;
  // Whether a running service is healthy; empty: it is while a process runs.
  std::function<bool()> CheckHealth;

  std::chrono::seconds heartbeatInterval{5};
  // Between SIGTERM and SIGKILL when stopping the service.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(5)};
  // Limit of one start program of the service.
  std::chrono::milliseconds startTimeout{std::chrono::seconds(60)};
  // The user the service runs as when it is not root (root's processes always count).
  std::optional<uid_t> serviceUid;
};

}  // namespace vx
