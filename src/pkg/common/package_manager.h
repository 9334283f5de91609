#pragma once
// Package manager access: apt or yum, told apart once at start; installing
// with retries while another tool holds the lock; checking; and the version
// texts of packages.

#include <chrono>
#include <functional>
#include <thread>
#include <string>

#include "pkg/di/container.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx {

class PackageManager {
 public:
  using Sleeper = std::function<void(std::chrono::seconds)>;
  struct Options {
    std::string os_release = "/etc/os-release";
    Sleeper sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    // Package tools can take long on a slow mirror; the lock retries come on top.
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  };

  explicit PackageManager(CommandRunner& runner = DefaultRunner(), Container& container = GlobalContainer())
      : PackageManager(runner, container, Options()) {}
  PackageManager(CommandRunner& runner, Container& container, Options options);

  // "apt" or "yum" from the os-release text.
  [[nodiscard]] Result<std::string> GetPackageManager();
  // The identifier registered as "PackageManager", or "".
  [[nodiscard]] std::string GetDiPackageManager();
  [[nodiscard]] Status InstallPackage(const std::string& packageNameApt, const std::string& packageNameYum);
  [[nodiscard]] Status IsPackageInstalled(const std::string& packageNameApt, const std::string& packageNameYum);

  [[nodiscard]] bool checkIfVersionMatch(const std::string& packageName, const std::string& expectedVersion);
  [[nodiscard]] std::string GetAvailableVersion(const std::string& packageName, const std::string& minVersion);

 private:
  CommandRunner& runner_;
  Container& container_;
  const Options options_;
};

// Version texts (pure).
[[nodiscard]] std::string clearingVersion(std::string_view v);
[[nodiscard]] std::string compareVersions(std::string_view first, std::string_view second);
[[nodiscard]] std::string CleanVersion(std::string_view version);
[[nodiscard]] bool validateVersion(std::string_view version);
// Candidate version from `apt-cache policy` output; "" when none.
[[nodiscard]] std::string AptCandidateVersion(std::string_view policy_output);
// Highest version of `packageName` in `yum list available --showduplicates` output.
[[nodiscard]] std::string YumAvailableVersion(std::string_view list_output, std::string_view packageName);

}  // namespace vx
