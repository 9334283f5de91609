#pragma once
// The suite's dispatcher daemon as a supervised service: the generic start,
// health check and reset, with the daemon script's own start command.

#include <memory>

#include "pkg/supervision/service_manager.h"

namespace vx {

// The dispatcher's settings: its script is started with "start", and it is
// healthy whenever its process exists.
[[nodiscard]] ServiceSpec DispatcherSpec();

struct DispatcherManagerOptions {
  ServiceSpec service = DispatcherSpec();
  ServiceHost::Options hostView;
  PackageManager::Options packages;
};

class DispatcherManager {
 public:
  DispatcherManager(DispatcherManagerOptions options, CommandRunner& runner, Container& container);

  [[nodiscard]] ServiceManager& Supervisor() { return supervisor_; }

 private:
  ServiceDriver driver_;
  ServiceHost host_;
  // Last: its heartbeat ends before the rest goes.
  ServiceManager supervisor_;
};

[[nodiscard]] std::shared_ptr<DispatcherManager> NewDispatcherManager(DispatcherManagerOptions options,
                                                                      CommandRunner& runner, Container& container);

}  // namespace vx
