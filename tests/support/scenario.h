#pragma once
// A hosting server as the whole-daemon tests and measurements set it up inside
// a DaemonProcess's namespace: the main agent's files, one hosting user, the
// module configuration, a recording signature tool, the scan result cache with
// verdicts; and the host's audit state put back afterwards.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/util/error.h"
#include "support/central_standin.h"
#include "support/daemon_harness.h"

namespace vx::testing {

inline constexpr uid_t kScenarioUid = 1500;
inline constexpr char kScenarioUser[] = "vxuser";
inline constexpr char kScenarioHome[] = "/var/www/vxuser";
inline constexpr char kScenarioCacheDb[] = "/var/lib/vantrixo/ProcessAnalysis/cache/filesystem.db";
inline constexpr char kScenarioPidFile[] = "/var/run/vantrixo-process-analysis.pid";
// Where the daemon writes running code.
inline constexpr char kScenarioScratch[] = "/tmp/vx_running_codes";
// Put first on the daemon's PATH (the caller sets PATH before Start): the
// `vantrixocli` stub appends each call's arguments, "|"-separated, to calls.log.
inline constexpr char kScenarioStubDir[] = "/run/vx-test-bin";

[[nodiscard]] std::string Md5Hex(const std::string& text);

// Children started inside the namespace; whatever is still alive when this
// goes is killed and reaped.
class Children {
 public:
  Children() = default;
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  pid_t Add(pid_t p);
  // Exit status, or 128 + signal, once it ended within `timeout`.
  std::optional<int> Wait(pid_t p, std::chrono::milliseconds timeout);

 private:
  std::vector<pid_t> pids_;
};

// The main agent's files against `apiUrl` (which also serves the rules), the
// hosting user in the namespace's passwd and group, `core` as the module's
// configuration file, and the signature tool stub.
void PrepareServer(const DaemonProcess& d, const std::string& apiUrl, const nlohmann::json& core);

// Polls until process `pid` holds open a file whose name ends with `suffix`
// (php opens its script only after its own start-up, which takes long on a
// loaded machine); false at the deadline.
[[nodiscard]] bool WaitHoldsOpen(pid_t pid, const std::string& suffix, std::chrono::milliseconds timeout);

// A script of the hosting user in its home; its MD5.
std::string PutUserScript(const DaemonProcess& d, const std::string& name, const std::string& content);

// The cache file as the suite leaves it: the table, plus a verdict for `content`
// of the hosting user at `path`.
[[nodiscard]] Status PutVerdict(const DaemonProcess& d, const std::string& path, const std::string& content,
                                int verdict);

// The suite's two services as their packages would install them: the queue
// (a real redis-server under the package's name, its configuration holding
// the placeholder password) and the dispatcher script `dispatcherScript`;
// package queries answer for both.
void PrepareStandaloneServices(const DaemonProcess& d, const std::string& dispatcherScript);

// The services outlive the daemon by design: killed when this goes, with
// whatever else is left in the daemon's namespace.
class StandaloneServicesReaper {
 public:
  explicit StandaloneServicesReaper(const DaemonProcess& d) : d_(d) {}
  ~StandaloneServicesReaper() { d_.KillNamespaceProcesses(); }
  StandaloneServicesReaper(const StandaloneServicesReaper&) = delete;
  StandaloneServicesReaper& operator=(const StandaloneServicesReaper&) = delete;

 private:
  const DaemonProcess& d_;
};

// Why the daemon cannot drive the host's audit subsystem here, or "".
[[nodiscard]] std::string AuditUnavailable();

// Rules of the key vx_processmon in an `auditctl -l` listing naming `path` (as
// "path=" or "exe="), or all of them for "".
[[nodiscard]] size_t AuditRuleCount(const std::string& listing, const std::string& path);

// Puts the host's audit state back when it goes: our rules deleted, audit
// daemons started inside another mount namespace stopped, and the host's own
// daemon started again if it ran before.
class AuditRestore {
 public:
  AuditRestore();
  ~AuditRestore();
  AuditRestore(const AuditRestore&) = delete;
  AuditRestore& operator=(const AuditRestore&) = delete;

 private:
  const bool wasRunning_;
};

// Fixture of the whole-daemon tests: skipped unless root, the central
// stand-in started, the stub directory first on PATH; afterwards PATH put
// back and a daemon still running killed, with the kernel rules it had no
// chance to remove.
class DaemonScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Polls `pred` every 100 ms until it holds or `timeout` has passed.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  CentralStandin central_;
  DaemonProcess d_;
  Children children_;
  std::string saved_path_;
};

}  // namespace vx::testing
