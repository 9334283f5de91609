/*
 * Describes the dispatcher daemon as a service and ties a ServiceManager to the driver and host
 * view it works through. DispatcherSpec supplies the default settings, and the constructor hands
 * each part of the options to one member, with driver_ and host_ built before supervisor_, which
 * takes both.
 */
#include "pkg/supervision/dispatcher_manager.h"

#include <utility>

namespace vx {

ServiceSpec DispatcherSpec() {
  ServiceSpec s;
  // This is a script, so ServiceDriver runs it directly with "start" appended, which needs its
  // execute bit.
  s.BinaryPath = "/opt/vantrixo-dispatcher/daemon.js";
  s.PackageName = "vantrixo-dispatcher";
  s.ProcessName = "vantrixo-dispatcher";
  s.LatestReleasePackage = "1.0.6";
  s.RestartOnExit = true;
  s.PidFilePath = "/var/run/vantrixo-dispatcher.pid";
  s.MaxFailures = 2;
  s.LogPath = "/var/log/vantrixo-dispatcher/current.log";
  s.StartArgs = {"start"};
  s.CheckHealth = [] { return true; };
  return s;
}

DispatcherManager::DispatcherManager(DispatcherManagerOptions options, CommandRunner& runner, Container& container)
    : driver_(runner, container, std::move(options.packages)),
      host_(std::move(options.hostView)),
      supervisor_(std::move(options.service), driver_, host_) {}

std::shared_ptr<DispatcherManager> NewDispatcherManager(DispatcherManagerOptions options, CommandRunner& runner,
                                                        Container& container) {
  return std::make_shared<DispatcherManager>(std::move(options), runner, container);
}

}  // namespace vx
