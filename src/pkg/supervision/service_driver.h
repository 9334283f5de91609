#pragma once
// Acts on a service through the outside programs: its start program, the
// package tools and `tail` of its log, all through the one command runner.

#include <string>
#include <vector>

#include "pkg/common/package_manager.h"
#include "pkg/di/container.h"
#include "pkg/supervision/service_spec.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx {

class ServiceDriver {
 public:
  // `container` holds the package manager's identifier ("PackageManager").
  ServiceDriver(CommandRunner& runner, Container& container, PackageManager::Options packages);

  // Runs BinaryPath with StartArgs and waits until that program exits; its
  // output goes to the service's log, which what it starts may keep.
  [[nodiscard]] Status RunStart(const ServiceSpec& spec);
  // The binary is an executable file and the package has the wanted version.
  [[nodiscard]] bool IsPackageInstalled(const ServiceSpec& spec);
  // Installs the package when the package tool does not know it at all.
  [[nodiscard]] Status InstallPackage(const ServiceSpec& spec);
  // The last `n` lines of the service's log; none when it cannot be read.
  [[nodiscard]] std::vector<std::string> LastLogLines(const ServiceSpec& spec, int n);

 private:
  CommandRunner& runner_;
  PackageManager packages_;
};

}  // namespace vx
