#pragma once
// Package manager access: apt or yum, told apart once at start; installing
// with retries while another tool holds the lock; checking; and the version
// texts of packages.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pkg/di/container.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx {

inline constexpr std::chrono::hours kInstallsAreNotTimeLimited{24 * 365};

class PackageManager {
 public:
  using Sleeper = std::function<void(std::chrono::seconds)>;
  struct Options {
    std::string os_release = "/etc/os-release";
    Sleeper sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    // Installs run to their end: a package tool killed mid-transaction can
    // leave the package database half-changed. (The runner wants a limit;
    // this one is never reached.)
    std::chrono::milliseconds timeout{kInstallsAreNotTimeLimited};
  };

  PackageManager(CommandRunner& runner, Container& container) : PackageManager(runner, container, Options()) {}
  PackageManager(CommandRunner& runner, Container& container, Options options);

  // "apt" or "yum" from the os-release text.
  [[nodiscard]] Result<std::string> GetPackageManager();
  // The identifier registered as "PackageManager", or "".
  [[nodiscard]] std::string GetDiPackageManager();
  [[nodiscard]] Status InstallPackage(const std::string& packageNameApt, const std::string& packageNameYum);
  // On apt hosts only the dpkg state "installed" counts: a package removed
  // but not purged ("config-files") is still known to dpkg but not installed.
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
