#pragma once
// The suite's dispatcher daemon as a supervised service: the generic start,
// health check and reset, with the daemon script's own start command.

#include <memory>
#include <string>

#include "pkg/manager/service_manager.h"

namespace vx {

struct DispatcherManagerOptions {
  std::string BinaryPath = "/opt/vantrixo-dispatcher/daemon.js";
  std::string PackageName = "vantrixo-dispatcher";
  std::string ProcessName = "vantrixo-dispatcher";
  std::string LatestReleasePackage = "1.0.6";
  bool RestartOnExit = true;
  std::string PidFilePath = "/var/run/vantrixo-dispatcher.pid";
  int MaxFailures = 2;
  std::string LogPath = "/var/log/vantrixo-dispatcher/current.log";
  SupervisionOptions supervision;
};

class DispatcherManager final : public ServiceManager {
 public:
  explicit DispatcherManager(DispatcherManagerOptions options = {}, CommandRunner& runner = DefaultRunner(),
                             Container& container = GlobalContainer());
  ~DispatcherManager() override;

  // The daemon script with the argument "start".
  [[nodiscard]] bool RunService() override;
};

[[nodiscard]] std::shared_ptr<DispatcherManager> NewDispatcherManager(DispatcherManagerOptions options = {},
                                                                      CommandRunner& runner = DefaultRunner(),
                                                                      Container& container = GlobalContainer());

}  // namespace vx
