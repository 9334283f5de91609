/*
 * Carries out the supervision's outside work for one service: starting it, checking and installing
 * its package, and reading the end of its log. It keeps no state about the service; each call
 * takes the ServiceSpec it needs. Programs go through runner_, while package questions go to
 * packages_, built on the same runner.
 */
#include "pkg/supervision/service_driver.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <glog/logging.h>

#include "pkg/util/json_file.h"
#include "pkg/util/strings.h"

namespace vx {
namespace {

// Follows symbolic links and accepts an execute bit for owner, group or others, without asking
// whether this process may run the file. Mode 0755 passes and 0644 fails; a directory is refused
// even with 0755.
bool IsExecutableFileAtPath(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

ServiceDriver::ServiceDriver(CommandRunner& runner, Container& container, PackageManager::Options packages)
    : runner_(runner), packages_(runner, container, std::move(packages)) {}

Status ServiceDriver::RunStart(const ServiceSpec& spec) {
  std::vector<std::string> argv = {spec.BinaryPath};
  argv.insert(argv.end(), spec.StartArgs.begin(), spec.StartArgs.end());
  ExecOptions o;
  o.timeout = spec.startTimeout;
  // Waited for until it ends; what it starts keeps this output, so it goes
  // to the service's log, not to a pipe that nobody reads.
  o.output_file = spec.LogPath;
  auto r = runner_.Run(argv, o);
  if (!r.ok()) return Fail(*r.error);
  return Ok();
}

bool ServiceDriver::IsPackageInstalled(const ServiceSpec& spec) {
  // Both are evaluated: the version check logs its own findings.
  const bool executable = IsExecutableFileAtPath(spec.BinaryPath);
  const bool version = packages_.checkIfVersionMatch(spec.ProcessName, spec.LatestReleasePackage);
  return executable && version;
}

Status ServiceDriver::InstallPackage(const ServiceSpec& spec) {
  const std::string& name = spec.ProcessName;
  // No version is passed here, unlike in the check above, so nothing is installed when the package
  // tool already has the package.
  if (packages_.IsPackageInstalled(name, name)) return Ok();
  LOG(INFO) << name << " package not installed, installing...";
  if (auto s = packages_.InstallPackage(name, name); !s) {
    LOG(INFO) << fmt::format("Error: Error installing {} package: {}", name, s.error());
    return s;
  }
  LOG(INFO) << name << " package installed";
  return Ok();
}

std::vector<std::string> ServiceDriver::LastLogLines(const ServiceSpec& spec, int n) {
  if (spec.LogPath.empty() || !FileExists(spec.LogPath)) return {};
  ExecOptions o;
  o.timeout = std::chrono::seconds(30);
  auto r = runner_.Run({"tail", "-n", std::to_string(n), spec.LogPath}, o);
  if (!r.ok()) return {};
  // Trimming removes the final newline, which would otherwise add an empty last entry. Blank lines
  // inside stay: "a\n\nb\n" becomes "a", "" and "b".
  const std::string text = TrimSpace(r.out);
  if (text.empty()) return {};
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace vx
