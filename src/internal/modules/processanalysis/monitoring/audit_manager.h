#pragma once
// Audit subsystem setup: the plugin directory, the audit packages, the
// `service auditd` commands and the search for interpreter binaries
// (AuditDManager); the audit rules, the af_unix plugin switch and the socket
// that carries the records (AuditDAfUnix).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/modules/processanalysis/monitoring/audit_handler.h"
#include "internal/modules/processanalysis/monitoring/audit_socket.h"
#include "pkg/common/package_manager.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx::processanalysis {

inline constexpr char kAfUnixConfFile[] = "af_unix.conf";

class AuditDManager {
 public:
  struct Options {
    // Plugin directories in the order they are tried; the first one is also
    // the fallback when none holds the plugin file.
    std::vector<std::string> conf_dirs = {"/etc/audisp/plugins.d", "/etc/audit/plugins.d"};
    std::string whereis = "/usr/bin/whereis";
    std::string service = "service";
    std::string find = "find";
    std::string pgrep = "pgrep";
    // nullptr: DefaultRunner().
    CommandRunner* runner = nullptr;
    // nullptr: a package manager on the same runner and the global container.
    std::shared_ptr<PackageManager> packages;
  };

  AuditDManager() : AuditDManager(Options()) {}
  explicit AuditDManager(Options options);
  virtual ~AuditDManager() = default;
  AuditDManager(const AuditDManager&) = delete;
  AuditDManager& operator=(const AuditDManager&) = delete;

  // Sets the plugin file name and chooses the plugin directory.
  void SetupAuditLocations(const std::string& confFile);
  void setupAudispConfDir();
  // True (and the directory taken) when dir/file exists.
  bool CheckConfDir(const std::string& confDir, const std::string& confFile);
  [[nodiscard]] Result<std::string> findAuditLocation();

  // Installs the audit daemon and the dispatcher plugins when missing.
  [[nodiscard]] Status InstallAuditD(const std::string& confFile);

  [[nodiscard]] Result<std::vector<std::string>> FindPhpBinaries(const std::string& findPath);
  [[nodiscard]] Result<std::vector<std::string>> FindPythonPaths(const std::string& findPath);

  [[nodiscard]] Status Restart();
  [[nodiscard]] Status Reload();
  [[nodiscard]] Status GetAuditdStatus();
  [[nodiscard]] bool IsRunning();

  [[nodiscard]] std::string AudispConfDir() const;
  [[nodiscard]] std::string AudispConf() const;
  [[nodiscard]] std::string ConfFile() const;

 protected:
  [[nodiscard]] CommandRunner& runner() const { return *runner_; }
  [[nodiscard]] Status RunService(const char* action);

  const Options options_;

 private:
  CommandRunner* const runner_;
  const std::shared_ptr<PackageManager> packages_;

  mutable std::mutex confMu_;
  std::string audispConfDir_;  // guarded by confMu_
  std::string audispConf_;     // guarded by confMu_
  std::string confFile_;       // guarded by confMu_
};

// The audit monitor: owns the socket, adds and removes the rules of the
// interpreter binaries, switches the plugin on and off.
class AuditDAfUnix : public AuditDManager {
 public:
  struct Options {
    AuditDManager::Options manager;
    AuditDSocket::Options socket;
    // Carries the pipeline (AuditAnalyzeFn) into every socket this monitor creates.
    AuditDMessageHandler::Options handler;
    std::string auditctl = "auditctl";
    // Where interpreter binaries are searched.
    std::string find_path = "/usr/bin";
  };

  AuditDAfUnix(std::vector<std::string> processPaths, const std::string& confFile, bool isPythonProcessEnabled)
      : AuditDAfUnix(std::move(processPaths), confFile, isPythonProcessEnabled, Options()) {}
  AuditDAfUnix(std::vector<std::string> processPaths, const std::string& confFile, bool isPythonProcessEnabled,
               Options options);
  // Joins the thread of StartAsync and closes the socket; rules stay.
  ~AuditDAfUnix() override;

  // Install, then connect the socket on its reader thread (not activated).
  void Start();
  // Start on a thread owned by the monitor (joined on destruction).
  void StartAsync();
  // Deactivates and closes the socket, removes rules and plugin, drops the socket.
  [[nodiscard]] Status Stop();
  void Enable();
  void Disable();
  [[nodiscard]] bool GetStatus() const;
  // May be empty.
  [[nodiscard]] std::shared_ptr<AuditDSocket> GetSocket() const;

  [[nodiscard]] Status Install();
  void LoadProcessPaths();
  [[nodiscard]] Status InstallPlugin();
  [[nodiscard]] Status RemovePlugin();

  [[nodiscard]] bool ExistRule(const std::string& path);
  [[nodiscard]] Status AddRule(const std::string& path);
  [[nodiscard]] Status RemoveRule(const std::string& path);

  // Copy of the watched paths.
  [[nodiscard]] std::vector<std::string> ProcessPaths() const;

  std::atomic<bool> IsPythonProcessEnabled;

 private:
  void UniqueProcessPaths();             // rulesMu_ held
  void SearchInterpreters();             // rulesMu_ held
  [[nodiscard]] std::shared_ptr<AuditDSocket> NewSocket() const;
  [[nodiscard]] std::vector<std::vector<std::string>> RuleCommands(const char* op, const std::string& path) const;

  const Options monitorOptions_;

  mutable std::mutex socketMu_;
  std::shared_ptr<AuditDSocket> socket_;  // guarded by socketMu_

  mutable std::mutex rulesMu_;
  std::vector<std::string> processPaths_;  // guarded by rulesMu_

  std::mutex startMu_;
  std::thread starter_;  // guarded by startMu_
};

// Replaces a file's content through a temporary file in its directory and a
// rename, keeping the file's mode and owner.
[[nodiscard]] Status ReplaceFileContent(const std::string& path, std::string_view content);

}  // namespace vx::processanalysis
