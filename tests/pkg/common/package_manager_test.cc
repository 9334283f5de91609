/*
 * Checks PackageManager in two ways: with scripted command results, and with the real dpkg tools
 * of the host. For the scripted tests, Fixture wires a ScriptedRunner, a Container and a recording
 * sleep into one manager, so commands, options and pauses can be compared without installing
 * anything or waiting. The other tests use DefaultRunner, and DpkgDatabase builds small packages
 * in a private root to reach dpkg states that a host normally lacks. Version parsing is covered at
 * the end.
 */
#include "pkg/common/package_manager.h"

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx {
namespace {

// Answers each run with the next scripted result and records the command.
class ScriptedRunner : public CommandRunner {
 public:
  std::deque<ExecResult> answers;
  std::vector<std::vector<std::string>> calls;
  std::vector<ExecOptions> options;
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& o) override {
    calls.push_back(argv);
    options.push_back(o);
    // An exhausted script means success with empty output, so tests that do not care about the
    // result need no answers. Calls and options are recorded before this and share the same index.
    if (answers.empty()) return ExecResult{.out = "", .err = "", .exit_status = 0, .error = std::nullopt};
    auto r = answers.front();
    answers.pop_front();
    return r;
  }
};

ExecResult Exit(int status, std::string out) {
  ExecResult r;
  r.out = std::move(out);
  r.exit_status = status;
  // This text turns up in the manager's messages: status 100 becomes "failed to install package:
  // exit status 100, output: ...".
  if (status != 0) r.error = Errorf("exit status {}", status);
  return r;
}

struct Fixture {
  // The runner, container and pauses are declared before pm, so they exist when it is constructed
  // and outlive it. The sleep callback captures this, so a Fixture must stay where it was built.
  ScriptedRunner runner;
  Container container;
  std::vector<int> pauses;
  PackageManager pm;
  explicit Fixture(const std::string& id)
      : pm(runner, container,
           PackageManager::Options{.os_release = "/etc/os-release",
                                   .sleep = [this](std::chrono::seconds s) { pauses.push_back(int(s.count())); }}) {
    // An empty id registers nothing, which makes the manager detect the system from os-release.
    if (!id.empty()) (void)container.RegisterDependency("PackageManager", id);
  }
};

TEST(PackageManager, Detection) {
  // Quoted and unquoted values both count, and ID_LIKE or NAME can decide when ID is not
  // recognised. Fedora on its own is unsupported although it appears in an accepted ID_LIKE list,
  // and in the last case the debian ID wins over ID_LIKE=rhel.
  struct Case {
    std::string os_release;
    std::string want;  // "" = error
  } cases[] = {
      {"ID=ubuntu\nID_LIKE=debian\nNAME=\"Ubuntu\"", "apt"},
      {"ID=debian\n", "apt"},
      {"ID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"", "yum"},
      {"NAME=\"Red Hat Enterprise Linux\"", "yum"},
      {"ID=fedora\n", ""},
      {"ID=debian\nID_LIKE=rhel", "apt"},
  };
  for (auto& c : cases) {
    Fixture f("");
    f.runner.answers.push_back(Exit(0, c.os_release));
    auto id = f.pm.GetPackageManager();
    if (c.want.empty()) {
      ASSERT_FALSE(id) << c.os_release;
      EXPECT_EQ(id.error().message(), "unsupported package manager or distribution");
    } else {
      ASSERT_TRUE(id) << c.os_release;
      EXPECT_EQ(*id, c.want);
    }
    // The file is read through the runner with cat, which is why a scripted answer can stand for
    // any distribution.
    EXPECT_EQ(f.runner.calls[0], (std::vector<std::string>{"cat", "/etc/os-release"}));
  }
}

TEST(PackageManager, InstallRetriesWhileLocked) {
  Fixture f("apt");
  const auto locked = Exit(100, "E: Could not get lock /var/lib/dpkg/lock-frontend");
  // Two locked results lead to pauses of 1 and 2 seconds, and the third attempt succeeds.
  f.runner.answers = {locked, locked, Exit(0, "done")};
  EXPECT_TRUE(f.pm.InstallPackage("auditd", "audit"));
  EXPECT_EQ(f.pauses, (std::vector<int>{1, 2}));
  EXPECT_EQ(f.runner.calls[0], (std::vector<std::string>{"apt-get", "install", "-o", "Dpkg::Options::=--force-confdef",
                                                         "-o", "Dpkg::Options::=--force-confold", "-y", "auditd"}));

  Fixture g("apt");
  g.runner.answers = {locked, locked, locked, locked, locked};
  auto s = g.pm.InstallPackage("auditd", "audit");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to acquire lock after 5 attempts");
  // The pause grows by one second per attempt, and the fifth locked result is still followed by
  // its pause before the error is returned.
  EXPECT_EQ(g.pauses, (std::vector<int>{1, 2, 3, 4, 5}));

  Fixture y("yum");  // apt's marker means nothing on a yum host
  y.runner.answers = {locked};
  auto ys = y.pm.InstallPackage("auditd", "audit");
  ASSERT_FALSE(ys);
  EXPECT_EQ(ys.error().message(),
            "failed to install package: exit status 100, output: E: Could not get lock /var/lib/dpkg/lock-frontend");
  // One call means there was no retry. The command also shows which argument is used: apt takes
  // the first package name, yum the second.
  EXPECT_EQ(y.runner.calls.size(), 1u);
  EXPECT_EQ(y.runner.calls[0], (std::vector<std::string>{"yum", "install", "-y", "audit"}));

  Fixture none("");
  // No id is registered and the script is empty, so os-release reads as empty text and matches no
  // distribution.
  EXPECT_EQ(none.pm.InstallPackage("a", "b").error().message(), "unsupported package manager or distribution");
}

TEST(PackageManager, InstallsAreNeverKilled) {
  for (const std::string id : {"apt", "yum"}) {
    Fixture f(id);
    testing::LogCapture log;
    EXPECT_TRUE(f.pm.InstallPackage("auditd", "audit"));
    ASSERT_EQ(f.runner.options.size(), 1u);
    // A time limit that a package tool cannot reach: killing it mid-transaction
    // could leave the package database half-changed.
    EXPECT_GE(f.runner.options[0].timeout, std::chrono::hours(24 * 365)) << id;
    EXPECT_TRUE(log.Contains("(not time-limited: a package tool is never stopped mid-transaction)")) << id;
  }
}

TEST(PackageManager, InstalledCheckAgainstTheRealPackageDatabase) {
  Container c;
  (void)c.RegisterDependency("PackageManager", std::string("apt"));
  // Uses the host's own package database, so it needs a dpkg system with coreutils installed.
  PackageManager pm(DefaultRunner(), c);
  EXPECT_TRUE(pm.IsPackageInstalled("coreutils", "coreutils"));
  auto s = pm.IsPackageInstalled("vx-no-such-package", "x");
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix; the tool's own output follows it and may vary.
  EXPECT_EQ(s.error().message().rfind("failed to check installed package: exit status 1, output: ", 0), 0u);
  EXPECT_FALSE(pm.checkIfVersionMatch("coreutils", "0.0.0-none"));
}

// Real packages in a dpkg database of their own (dpkg --root, which
// dpkg-query also reads when DPKG_ADMINDIR names it): one installed, one
// removed but not purged (state "config-files", which dpkg-query still answers
// with its version and success), one whose configuration failed.
class DpkgDatabase {
 public:
  DpkgDatabase() {
    // dpkg expects this layout under its root; empty status and available files stand for a
    // database with no packages.
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) std::filesystem::create_directories(root_ / d);
    for (const char* f : {"var/lib/dpkg/status", "var/lib/dpkg/available"}) testing::WriteFile(root_ / f, "");
  }
  [[nodiscard]] std::string admindir() const { return (root_ / "var/lib/dpkg").string(); }
  // Builds the package NAME (a configuration file, and a postinst that ends
  // with STATUS) and installs it; "" if both worked, else the tool's output.
  std::string Install(const std::string& name, int postinst_status = 0) {
    const auto tree = work_ / name;
    std::filesystem::create_directories(tree / "DEBIAN");
    std::filesystem::create_directories(tree / "etc" / name);
    testing::WriteFile(tree / "DEBIAN/control", "Package: " + name +
                                                    "\nVersion: 1.2.3-1\nArchitecture: all\n"
                                                    "Maintainer: t <t@example.com>\nDescription: test\n");
    // Declaring a configuration file is what leaves the package in "config-files" after a removal.
    // Without one, dpkg would forget it entirely.
    testing::WriteFile(tree / "DEBIAN/conffiles", "/etc/" + name + "/conf\n");
    // A non-zero status makes the configure step fail after unpacking, which leaves the package
    // half-configured.
    testing::WriteFile(tree / "DEBIAN/postinst", "#!/bin/sh\nexit " + std::to_string(postinst_status) + "\n");
    // dpkg-deb refuses to build a package whose maintainer scripts are not executable.
    std::filesystem::permissions(tree / "DEBIAN/postinst", std::filesystem::perms(0755));
    testing::WriteFile(tree / "etc" / name / "conf", "a=1\n");
    const std::string deb = (work_ / (name + ".deb")).string();
    // Files in the archive are recorded as owned by root, so building does not require being root.
    if (auto r = Run({"dpkg-deb", "--root-owner-group", "--build", tree.string(), deb}); !r.ok()) return r.out;
    return Dpkg({"--install", deb});
  }
  std::string Remove(const std::string& name) { return Dpkg({"--remove", name}); }

 private:
  static ExecResult Run(const std::vector<std::string>& argv) {
    ExecOptions o;
    // dpkg reports problems on stderr; merging the streams puts them into the text that Install
    // and Remove return.
    o.combine_output = true;
    return DefaultRunner().Run(argv, o);
  }
  // Maintainer scripts run without a chroot: the private root holds no shell.
  std::string Dpkg(std::vector<std::string> args) {
    std::vector<std::string> argv{"dpkg", "--root=" + root_.path().string(), "--force-script-chrootless",
                                  "--force-not-root"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = Run(argv);
    return r.ok() ? "" : r.out;
  }
  // One directory is the private dpkg root, the other holds package trees and the built archives,
  // so build files never mix with installed ones.
  testing::TempDir root_, work_;
};

TEST(PackageManager, OnlyTheInstalledStateCountsOnARealPackageDatabase) {
  DpkgDatabase db;
  ASSERT_EQ(db.Install("vx-ii"), "");
  ASSERT_EQ(db.Install("vx-rc"), "");
  ASSERT_EQ(db.Remove("vx-rc"), "");
  // The package is unpacked before its postinst fails, so it stays in the database although the
  // install reports an error.
  ASSERT_NE(db.Install("vx-half", 1), "");  // its postinst fails
  ASSERT_EQ(::setenv("DPKG_ADMINDIR", db.admindir().c_str(), 1), 0);
  Container c;
  (void)c.RegisterDependency("PackageManager", std::string("apt"));
  PackageManager pm(DefaultRunner(), c);
  // All four results are collected before the variable is unset and before any of them is
  // asserted. A failing ASSERT returns from the test at once and would otherwise leave later tests
  // pointed at this database.
  auto installed = pm.IsPackageInstalled("vx-ii", "x");
  auto removed = pm.IsPackageInstalled("vx-rc", "x");
  auto half = pm.IsPackageInstalled("vx-half", "x");
  auto unknown = pm.IsPackageInstalled("vx-never", "x");
  ::unsetenv("DPKG_ADMINDIR");
  EXPECT_TRUE(installed) << installed.error();
  ASSERT_FALSE(removed);
  // dpkg-query succeeds for a removed package, so the error has to come from the state it prints,
  // not from an exit status as for the unknown package below.
  EXPECT_EQ(removed.error().message(),
            "failed to check installed package: dpkg state config-files, output: config-files");
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message().rfind("failed to check installed package: dpkg state half-configured", 0), 0u);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("failed to check installed package: exit status 1", 0), 0u)
      << unknown.error();
}

TEST(PackageManager, AvailableVersion) {
  // The revision is cut, so 3.11.2-1ubuntu1 gives 3.11.2, and translated labels work as well.
  // "(none)" and the older 3.9.1 give the fallback 3.10.14; compared as text, 3.9.1 would wrongly
  // look newer. For yum the higher of the two vantrixo rows is returned, and the 9.9.9 of another
  // package is ignored.
  struct Case {
    std::string id, output, want;
  } cases[] = {
      {"apt", "vantrixo:\n  Installed: (none)\n  Candidate: 3.11.2-1ubuntu1\n", "3.11.2"},
      {"apt", "vantrixo:\n  Installed: (none)\n  Candidate: (none)\n", "3.10.14"},
      {"apt", "vantrixo:\n  Installiert: (keine)\n  Kandidat: 3.12.0-1\n", "3.12.0"},
      {"apt", "vantrixo:\n  Candidate: 3.9.1\n", "3.10.14"},
      {"yum", "Available Packages\nvantrixo.x86_64  3.10.20-1  repo\nvantrixo.x86_64  3.11.1-2 repo\nother 9.9.9 r\n",
       "3.11.1"},
  };
  for (auto& c : cases) {
    Fixture f(c.id);
    f.runner.answers.push_back(Exit(0, c.output));
    EXPECT_EQ(f.pm.GetAvailableVersion("vantrixo", "3.10.14"), c.want) << c.output;
  }
  Fixture failing("apt");
  // A failed query gives the fallback too, so the caller receives a version and no error.
  failing.runner.answers.push_back(Exit(100, ""));
  EXPECT_EQ(failing.pm.GetAvailableVersion("vantrixo", "3.10.14"), "3.10.14");
}

TEST(PackageVersions, Texts) {
  // The result is the higher version itself, not an ordering. Missing parts count as zero, so 1.2
  // equals 1.2.0 and the first argument is returned.
  EXPECT_EQ(compareVersions("1.2", "1.2.0"), "1.2");
  // Parts are compared as numbers: 10 is above 9, although "1.10.0" sorts before "1.9.9" as text.
  EXPECT_EQ(compareVersions("1.10.0", "1.9.9"), "1.10.0");
  // The returned text is cleaned as well: suffixes after a hyphen and surrounding quotes are gone.
  EXPECT_EQ(compareVersions("2.0.0-beta", "1.9"), "2.0.0");
  EXPECT_EQ(compareVersions("\"1.0\"", "'0.9'"), "1.0");
  EXPECT_EQ(CleanVersion("3.11.2-1"), "3.11.2");
  EXPECT_EQ(CleanVersion("3.11"), "3.11");
  EXPECT_TRUE(validateVersion("1.0.3"));
  // Three numeric parts are required, so two are not enough.
  EXPECT_FALSE(validateVersion("1.0"));
  EXPECT_EQ(clearingVersion("\"'7.0.1-3'\""), "7.0.1");
}

}  // namespace
}  // namespace vx
