/*
 * Drives apt or yum through a CommandRunner and compares the version texts that come back.
 * GetPackageManager derives the identifier from the os-release text; the package operations take
 * it from the container instead, so it has to be registered there before they are used. Without a
 * known identifier the status methods fail, the match check says false and the version query
 * returns its minimum. The free functions at the end are pure and turn tool output into comparable
 * versions.
 */
#include "pkg/common/package_manager.h"

#include <charconv>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <re2/re2.h>

#include "pkg/util/strings.h"

namespace vx {
namespace {

constexpr int kInstallAttempts = 5;
constexpr char kUnsupported[] = "unsupported package manager or distribution";

std::string TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

// Keeps empty parts, so the result has at least one element: "1..2" gives "1", "", "2" and an
// empty text gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    out.emplace_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

// Missing, empty, overflowing or not wholly numeric parts count as 0, which makes "1.2" equal to
// "1.2.0" and "5rc1" equal to 0.
int64_t PartValue(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
  return ec == std::errc() && end == parts[i].data() + parts[i].size() ? v : 0;
}

}  // namespace

PackageManager::PackageManager(CommandRunner& runner, Container& container, Options options)
    : runner_(runner), container_(container), options_(std::move(options)) {}

Result<std::string> PackageManager::GetPackageManager() {
  ExecOptions o;
  o.combine_output = true;
  o.timeout = std::chrono::seconds(10);
  auto r = runner_.Run({"cat", options_.os_release}, o);
  if (!r.ok()) return Fail(*r.error);
  // A plain substring search, so a derivative whose text holds ID_LIKE=debian is taken for apt as
  // well.
  if (r.out.find("debian") != std::string::npos || r.out.find("Ubuntu") != std::string::npos) {
    LOG(INFO) << "The system uses APT package manager (Debian/Ubuntu based).";
    return std::string("apt");
  }
  if (r.out.find("rhel") != std::string::npos || r.out.find("Red Hat Enterprise Linux") != std::string::npos) {
    LOG(INFO) << "The system uses YUM package manager (RHEL based).";
    return std::string("yum");
  }
  return Fail(kUnsupported);
}

// A failed lookup is logged and becomes "", which sends the callers into their branch for
// unsupported systems.
std::string PackageManager::GetDiPackageManager() {
  auto id = container_.ResolveText("PackageManager");
  if (!id) {
    LOG(INFO) << "Error: Error in resolve dependency: " << id.error();
    return "";
  }
  return *id;
}

Status PackageManager::InstallPackage(const std::string& packageNameApt, const std::string& packageNameYum) {
  const std::string id = GetDiPackageManager();
  std::vector<std::string> cmd;
  std::string lock_marker;
  if (id == "apt") {
    // The two dpkg options settle questions about changed configuration files without a prompt,
    // since nobody is there to answer.
    cmd = {"apt-get", "install",     "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
           "-y",      packageNameApt};
    lock_marker = "Could not get lock";
  } else if (id == "yum") {
    cmd = {"yum", "install", "-y", packageNameYum};
    lock_marker = "Another app is currently holding the yum lock";
  } else {
    return Fail(kUnsupported);
  }
  ExecOptions o;
  // The lock marker is searched in r.out below, so error output has to be merged into it.
  o.combine_output = true;
  o.timeout = options_.timeout;
  LOG(INFO) << "Installing package " << cmd.back() << " with " << cmd.front()
            << " (not time-limited: a package tool is never stopped mid-transaction)";
  for (int attempt = 1; attempt <= kInstallAttempts; ++attempt) {
    auto r = runner_.Run(cmd, o);
    if (r.ok()) return Ok();
    // Only a held lock is worth another try; other failures are returned at once with the tool's
    // output.
    if (r.out.find(lock_marker) == std::string::npos) {
      return Fail("failed to install package: {}, output: {}", *r.error, r.out);
    }
    // The pause grows with the attempt: 1 second after the first, 2 after the second, and so on.
    options_.sleep(std::chrono::seconds(attempt));
  }
  return Fail("failed to acquire lock after {} attempts", kInstallAttempts);
}

Status PackageManager::IsPackageInstalled(const std::string& packageNameApt, const std::string& packageNameYum) {
  const std::string id = GetDiPackageManager();
  std::vector<std::string> cmd;
  if (id == "apt") {
    cmd = {"dpkg-query", "--showformat=${db:Status-Status}", "--show", packageNameApt};
  } else if (id == "yum") {
    cmd = {"rpm", "--query", "--qf", "%{VERSION}", packageNameYum};
  } else {
    return Fail(kUnsupported);
  }
  ExecOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r = runner_.Run(cmd, o);
  // The streams stay separate so that warnings cannot disturb the state compared below; they are
  // joined for the error text alone.
  const std::string output = r.out + r.err;
  if (!r.ok()) return Fail("failed to check installed package: {}, output: {}", *r.error, output);
  if (id == "apt" && TrimSpace(r.out) != "installed") {
    return Fail("failed to check installed package: dpkg state {}, output: {}", TrimSpace(r.out), output);
  }
  return Ok();
}

// Compares the whole text without normalising it: a dpkg version "1.2.3-1" does not match an
// expected "1.2.3".
bool PackageManager::checkIfVersionMatch(const std::string& packageName, const std::string& expectedVersion) {
  const std::string id = GetDiPackageManager();
  std::vector<std::string> cmd;
  if (id == "apt") {
    cmd = {"dpkg-query", "--showformat=${Version}", "--show", packageName};
  } else if (id == "yum") {
    cmd = {"rpm", "--query", "--qf", "%{VERSION}", packageName};
  } else {
    std::cout << "⚠️ Unsupported package manager" << std::endl;
    return false;
  }
  ExecOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r = runner_.Run(cmd, o);
  if (!r.ok()) {
    std::cout << "❌ Error checking package version: " << *r.error << "\n" << std::endl;
    return false;
  }
  return TrimSpace(r.out) == expectedVersion;
}

// Returns the higher of `minVersion` and the version on offer. Failures and unusable versions give
// `minVersion` back unchanged.
std::string PackageManager::GetAvailableVersion(const std::string& packageName, const std::string& minVersion) {
  const std::string id = GetDiPackageManager();
  std::vector<std::string> cmd;
  if (id == "apt") {
    cmd = {"apt-cache", "policy", packageName};
  } else if (id == "yum") {
    cmd = {"yum", "list", "available", packageName, "--showduplicates"};
  } else {
    return minVersion;
  }
  ExecOptions o;
  o.timeout = std::chrono::seconds(120);
  auto r = runner_.Run(cmd, o);
  if (!r.ok()) {
    LOG(INFO) << "❌ Error retrieving package version: " << *r.error << "\n";
    return minVersion;
  }
  const std::string version = id == "apt" ? AptCandidateVersion(r.out) : YumAvailableVersion(r.out, packageName);
  // With minimum "1.2.0" and candidate "1.3.1-2" the result is "1.3.1", as compareVersions drops
  // what follows the dash. A candidate of "(none)" fails validation.
  if (!version.empty() && validateVersion(version)) return compareVersions(minVersion, version);
  LOG(INFO) << "❌ Invalid package version: " << version;
  return minVersion;
}

// Strips surrounding quotes, then cuts at the first dash: "1.2.3-4" becomes "1.2.3".
std::string clearingVersion(std::string_view v) {
  std::string s = TrimChar(TrimChar(v, '"'), '\'');
  if (auto dash = s.find('-'); dash != std::string::npos) s.resize(dash);
  return s;
}

// Returns the higher version in its cleared form, or the first on a tie. Parts compare as numbers,
// so "1.10.0" beats "1.9.3", which a text comparison would reverse.
std::string compareVersions(std::string_view first, std::string_view second) {
  std::string a = clearingVersion(first), b = clearingVersion(second);
  const auto pa = Split(a, '.'), pb = Split(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = PartValue(pa, i), y = PartValue(pb, i);
    if (x != y) return x > y ? a : b;
  }
  return a;
}

std::string CleanVersion(std::string_view version) {
  static const RE2 re(R"(^(\d+)\.(\d+)\.(\d+))");
  std::string major, minor, patch;
  if (RE2::PartialMatch(re2::StringPiece(version.data(), version.size()), re, &major, &minor, &patch)) {
    return major + "." + minor + "." + patch;
  }
  return std::string(version);
}

// Checks the cleaned text, so "1.2.3-4" passes while "1.2" fails.
bool validateVersion(std::string_view version) {
  static const RE2 re(R"(^\d+\.\d+\.\d+?$)");
  return RE2::PartialMatch(CleanVersion(version), re);
}

std::string AptCandidateVersion(std::string_view policy_output) {
  // apt translates this label with the locale, hence the alternatives. The first match in the
  // output counts.
  static const RE2 re(R"((?i)(Candidate|Кандидат|Kandidat|Jelölt|Candidat|Candidato):\s+(\S+))");
  std::string label, version;
  if (!RE2::PartialMatch(re2::StringPiece(policy_output.data(), policy_output.size()), re, &label, &version)) {
    return "";
  }
  return TrimSpace(version);
}

std::string YumAvailableVersion(std::string_view list_output, std::string_view packageName) {
  std::string version;
  std::istringstream in{std::string(list_output)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    if (!(words >> first >> second)) continue;
    // yum appends the architecture to the name, so a prefix is compared. The initial empty version
    // counts as 0 and loses to the first real one.
    if (first.rfind(packageName, 0) == 0) version = compareVersions(version, TrimSpace(second));
  }
  return version;
}

}  // namespace vx
