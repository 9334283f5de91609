#pragma once
// Audit subsystem setup: the plugin directory, the audit packages, the
// `service auditd` commands and the search for interpreter binaries
// (AuditDManager); the audit rules, the af_unix plugin switch and the socket
// that carries the records (AuditDAfUnix).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/modules/processanalysis/monitoring/audit_handler.h"
#include "internal/modules/processanalysis/monitoring/audit_socket.h"
#include "internal/modules/processanalysis/scan/process_table.h"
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

// An executable that may carry audit rules: its canonical path and the
// identity of the file there.
struct InterpreterFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The file `path` names, when it is a regular ELF executable owned by root and
// not writable by group or others, in directories only root can change
// (root-owned, not writable by group or others unless sticky): no hosting
// user can have placed or replaced it. Symbolic links are followed; the result
// names the file itself. An error says why not.
[[nodiscard]] Result<InterpreterFile> CheckInterpreterFile(const std::string& path);

// True for executable names of the interpreters the rules are for.
[[nodiscard]] bool IsInterpreterName(std::string_view baseName, bool python);

// The audit monitor: owns the socket, adds and removes the rules of the
// interpreter binaries, switches the plugin on and off.
class AuditDAfUnix : public AuditDManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    AuditDManager::Options manager;
    AuditDSocket::Options socket;
    // Carries the pipeline (AuditAnalyzeFn) into every socket this monitor creates.
    AuditDMessageHandler::Options handler;
    std::string auditctl = "auditctl";
    // Where interpreter binaries are searched.
    std::string find_path = "/usr/bin";
    // Running processes, whose executables (their /proc/PID/exe) may be
    // interpreters to watch; empty: only the configured and found ones are.
    std::shared_ptr<const ProcessTable> processes;
    // Interpreter files watched at most; each costs four kernel rules.
    size_t max_watched_files = 128;
    // After the stream connects again (the audit daemon restarted and may have
    // reloaded its own rule set), the rules are checked at every scan for this long.
    std::chrono::seconds rules_recheck{30};
    Clock now = [] { return std::chrono::steady_clock::now(); };
  };

  // The rules as the status report shows them.
  struct RulesStatus {
    std::vector<std::string> files;  // watched interpreter files
    size_t in_place = 0;             // of them with rules in the kernel at the last check
    bool cap_reached = false;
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
  // Activates the socket; without one, a new one is made whose reader
  // connects on its own thread (and connects again whenever the stream ends).
  void Enable();
  void Disable();
  [[nodiscard]] bool GetStatus() const;
  // May be empty.
  [[nodiscard]] std::shared_ptr<AuditDSocket> GetSocket() const;

  [[nodiscard]] Status Install();
  // Searches the interpreters and adds the rules that are missing: one
  // listing of the kernel's rules per pass, each missing rule added once.
  void LoadProcessPaths();
  // Within the recheck time after each new connection of the socket, adds
  // the rules of the watched files that are missing; otherwise nothing.
  void KeepRulesAfterReconnect();
  [[nodiscard]] Status InstallPlugin();
  [[nodiscard]] Status RemovePlugin();

  [[nodiscard]] bool ExistRule(const std::string& path);
  [[nodiscard]] Status AddRule(const std::string& path);
  [[nodiscard]] Status RemoveRule(const std::string& path);

  // The watched interpreter files (canonical paths), in the order found.
  [[nodiscard]] std::vector<std::string> ProcessPaths() const;
  [[nodiscard]] RulesStatus GetRulesStatus() const;

  std::atomic<bool> IsPythonProcessEnabled;

 private:
  void SearchInterpreters();              // rulesMu_ held
  // Adds the missing rules of the watched files; how many files lacked them.
  size_t EnsureRules();                   // rulesMu_ held
  [[nodiscard]] std::optional<std::string> ListRules();
  // Runs the four rule commands; true when at least one succeeded.
  bool RunRuleCommands(const char* op, const std::string& path, bool logFailures);
  [[nodiscard]] std::shared_ptr<AuditDSocket> NewSocket() const;
  [[nodiscard]] std::vector<std::vector<std::string>> RuleCommands(const char* op, const std::string& path) const;

  const Options monitorOptions_;

  mutable std::mutex socketMu_;
  std::shared_ptr<AuditDSocket> socket_;  // guarded by socketMu_

  mutable std::mutex rulesMu_;
  std::vector<std::string> configured_;    // guarded by rulesMu_
  std::vector<InterpreterFile> watched_;   // guarded by rulesMu_
  size_t rulesInPlace_ = 0;                // guarded by rulesMu_
  bool capReached_ = false;                // guarded by rulesMu_

  std::mutex recheckMu_;
  uint64_t seenConnections_ = 0;                           // guarded by recheckMu_
  std::chrono::steady_clock::time_point recheckUntil_{};   // guarded by recheckMu_

  std::mutex startMu_;
  std::thread starter_;  // guarded by startMu_
};

// Replaces a file's content through a temporary file in its directory and a
// rename, keeping the file's mode and owner.
[[nodiscard]] Status ReplaceFileContent(const std::string& path, std::string_view content);

}  // namespace vx::processanalysis
