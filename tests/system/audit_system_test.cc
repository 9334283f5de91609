// Against the host's real audit subsystem: kernel rules through auditctl and
// the dispatcher's af_unix plugin file. Everything changed is put back.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/modules/processanalysis/audit/audit_monitor.h"
#include "pkg/common/package_manager.h"
#include "pkg/di/container.h"
#include "pkg/util/exec.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;

// Why the real audit subsystem cannot be used here, or "" when it can.
std::string AuditUnavailable() {
  if (::geteuid() != 0) return "needs root";
  // Standard error is folded into the output here and below, so the skip message can show what
  // auditctl printed when it failed.
  auto s = DefaultRunner().Run({"auditctl", "-s"}, {.combine_output = true});
  if (!s.ok()) return "auditctl -s failed: " + s.error->message() + " " + s.out;
  auto l = DefaultRunner().Run({"auditctl", "-l"}, {.combine_output = true});
  if (!l.ok()) return "auditctl -l failed: " + l.out;
  // Rules of a running daemon must not be touched.
  if (l.out.find("vx_processmon") != std::string::npos) return "vx_processmon rules are already installed";
  return "";
}

// Deletes every rule with our key when the test ends, however it ends.
struct RuleCleanup {
  // Deletion goes by key, not by path, so it would also take the rules of a running daemon. A test
  // must therefore create this object only after AuditUnavailable() has returned "".
  ~RuleCleanup() { (void)DefaultRunner().Run({"auditctl", "-D", "-k", "vx_processmon"}); }
};

// Passes every command to the real runner except `service`, which is only recorded:
// restarting the host's audit daemon would reload its whole rule set.
class NoServiceRunner : public CommandRunner {
 public:
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& options) override {
    // Only the exact program name "service" is caught, and argv must not be empty because front()
    // is read unchecked. Exit status 0 makes the caller see a restart that worked.
    if (argv.front() == "service") {
      services.push_back(argv);
      ExecResult r;
      r.exit_status = 0;
      return r;
    }
    return DefaultRunner().Run(argv, options);
  }
  // Full argument lists in call order, which lets a test check both the number of restarts and
  // their wording.
  std::vector<std::vector<std::string>> services;
};

TEST(AuditSystem, RulesAreAddedListedAndRemoved) {
  if (auto why = AuditUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // Declared after the skip above: a skipped test never reaches the deletion by key.
  RuleCleanup cleanup;
  testing::TempDir dir;
  const std::string bin = (dir / "php8.9").string();
  // A private copy gives the rule an executable path inside the temporary directory, so it matches
  // nothing the host runs.
  fs::copy_file("/bin/true", bin);

  AuditDAfUnix::Options o;
  // The plugin directory and the socket both point into the temporary directory; only the kernel
  // rules are the host's.
  o.control.conf_dirs = {(dir / "plugins.d").string()};
  o.socket.path = (dir / "events").string();
  Container container;
  PackageManager packages(DefaultRunner(), container);
  AuditDAfUnix monitor(DefaultRunner(), packages, {}, "af_unix.conf", false, o);

  ASSERT_FALSE(monitor.control().ExistRule(bin));
  ASSERT_TRUE(monitor.control().AddRule(bin));
  EXPECT_TRUE(monitor.control().ExistRule(bin));
  // Asks auditctl directly, so the check does not rest on ExistRule() agreeing with AddRule().
  auto listing = DefaultRunner().Run({"auditctl", "-l"});
  EXPECT_NE(listing.out.find("-F exe=" + bin + " -F key=vx_processmon"), std::string::npos) << listing.out;

  ASSERT_TRUE(monitor.control().RemoveRule(bin));
  EXPECT_FALSE(monitor.control().ExistRule(bin));
  listing = DefaultRunner().Run({"auditctl", "-l"});
  // Searches for the bare path, so a leftover rule in another form fails too.
  EXPECT_EQ(listing.out.find(bin), std::string::npos) << listing.out;
}

TEST(AuditSystem, RealPluginFileIsSwitchedAndRestoredByteExact) {
  if (auto why = AuditUnavailable(); !why.empty()) GTEST_SKIP() << why;
  NoServiceRunner runner;
  AuditDAfUnix::Options o;
  testing::TempDir dir;
  // Only the socket moves; conf_dirs keeps its default, so the plugin file below is the host's
  // own.
  o.socket.path = (dir / "events").string();
  Container container;
  PackageManager packages(runner, container);
  AuditDAfUnix monitor(runner, packages, {}, "af_unix.conf", false, o);
  const std::string conf = monitor.control().AudispConf();
  if (!fs::exists(conf)) GTEST_SKIP() << "no af_unix plugin file on this host: " << conf;

  struct stat before{};
  ASSERT_EQ(::stat(conf.c_str(), &before), 0);
  const std::string original = testing::ReadFile(conf);
  // Set up before InstallPlugin(), so its destructor also runs when a failed ASSERT returns early.
  // The mask 07777 drops the file type bits from st_mode and leaves the permissions for chmod.
  struct Restore {
    std::string path, content;
    struct stat st;
    ~Restore() {
      testing::WriteFile(path, content);
      (void)::chmod(path.c_str(), st.st_mode & 07777);
      (void)::chown(path.c_str(), st.st_uid, st.st_gid);
    }
  } restore{conf, original, before};

  ASSERT_TRUE(monitor.control().InstallPlugin());
  const std::string on = testing::ReadFile(conf);
  EXPECT_NE(on.find("active = yes"), std::string::npos);
  struct stat after{};
  ASSERT_EQ(::stat(conf.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);

  ASSERT_TRUE(monitor.control().RemovePlugin());
  // The byte comparison holds only for a file that began switched off. With "active = yes" at the
  // start it is skipped, and restore puts the content back.
  if (original.find("active = no") != std::string::npos && original.find("active = yes") == std::string::npos) {
    EXPECT_EQ(testing::ReadFile(conf), original);
  }
  // One restart for the install and one for the removal; any further service command breaks the
  // equality.
  EXPECT_EQ(runner.services, (std::vector<std::vector<std::string>>{{"service", "auditd", "restart"},
                                                                    {"service", "auditd", "restart"}}));
}

}  // namespace
}  // namespace vx::processanalysis
