#include "pkg/manager/dispatcher_manager.h"

#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

namespace vx {
namespace {

ServiceSettings Settings(const DispatcherManagerOptions& o) {
  ServiceSettings s;
  s.BinaryPath = o.BinaryPath;
  s.PackageName = o.PackageName;
  s.ProcessName = o.ProcessName;
  s.LatestReleasePackage = o.LatestReleasePackage;
  s.RestartOnExit = o.RestartOnExit;
  s.PidFilePath = o.PidFilePath;
  s.MaxFailures = o.MaxFailures;
  s.LogPath = o.LogPath;
  return s;
}

}  // namespace

DispatcherManager::DispatcherManager(DispatcherManagerOptions options, CommandRunner& runner, Container& container)
    // The dispatcher counts as healthy whenever its process exists.
    : ServiceManager(Settings(options), [] { return true; }, runner, container, std::move(options.supervision)) {}

DispatcherManager::~DispatcherManager() { EndSupervision(); }

std::shared_ptr<DispatcherManager> NewDispatcherManager(DispatcherManagerOptions options, CommandRunner& runner,
                                                        Container& container) {
  return std::make_shared<DispatcherManager>(std::move(options), runner, container);
}

bool DispatcherManager::RunService() {
  ExecOptions o;
  o.timeout = supervisionOptions().startTimeout;
  // Waited for until it ends; what it starts keeps this output, so it goes
  // to the service's log, not to a pipe that nobody reads.
  o.output_file = LogPath;
  auto r = runner().Run({BinaryPath, "start"}, o);
  if (!r.ok()) {
    LOG(ERROR) << fmt::format("❌ Failed to run {}: {}", ProcessName, *r.error);
    return false;
  }
  return true;
}

}  // namespace vx
