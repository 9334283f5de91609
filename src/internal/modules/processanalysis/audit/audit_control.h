#pragma once
// What the audit subsystem must hold for the stream to carry anything: the
// audit packages, the af_unix plugin switched on in its file (and the audit
// daemon restarted for it), and the kernel's execve rules for the
// interpreter files. The rules are kept by reading the kernel's list once,
// comparing it with the watched files and adding what is missing.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/scan/process_table.h"
#include "pkg/common/package_manager.h"
#include "pkg/util/error.h"
#include "pkg/util/exec.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

inline constexpr char kAfUnixConfFile[] = "af_unix.conf";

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

class AuditControl {
 public:
  struct Options {
    // Plugin directories in the order they are tried; the first one is also
    // the fallback when none holds the plugin file.
    std::vector<std::string> conf_dirs = {"/etc/audisp/plugins.d", "/etc/audit/plugins.d"};
    std::string whereis = "/usr/bin/whereis";
    std::string service = "service";
    std::string find = "find";
    std::string auditctl = "auditctl";
    // Where interpreter binaries are searched.
    std::string find_path = "/usr/bin";
    // Interpreter files watched at most; each costs four kernel rules.
    size_t max_watched_files = 128;
  };

  // The rules as the status report shows them.
  struct RulesStatus {
    std::vector<std::string> files;  // watched interpreter files
    size_t in_place = 0;             // of them with rules in the kernel at the last check
    bool cap_reached = false;
  };

  // `processes`: running processes, whose executables (their /proc/PID/exe)
  // may be interpreters to watch; null: only the configured and found ones
  // are. `packages` outlives the control. Chooses the plugin directory.
  AuditControl(CommandRunner& runner, PackageManager& packages, std::shared_ptr<const ProcessTable> processes,
               std::vector<std::string> processPaths, const std::string& confFile, bool isPythonProcessEnabled,
               Options options);
  AuditControl(const AuditControl&) = delete;
  AuditControl& operator=(const AuditControl&) = delete;

  // ---- Packages and the plugin file.
  // Sets the plugin file name and chooses the plugin directory.
  void SetupAuditLocations(const std::string& confFile);
  void setupAudispConfDir();
  // True (and the directory taken) when dir/file exists.
  bool CheckConfDir(const std::string& confDir, const std::string& confFile);
  [[nodiscard]] Result<std::string> findAuditLocation();
  [[nodiscard]] std::string AudispConfDir() const;
  [[nodiscard]] std::string AudispConf() const;
  [[nodiscard]] std::string ConfFile() const;

  // Installs the audit daemon and the dispatcher plugins when missing.
  [[nodiscard]] Status InstallAuditD(const std::string& confFile);
  // Packages, plugin on, rules.
  [[nodiscard]] Status Install();
  [[nodiscard]] Status InstallPlugin();
  // Removes every rule of our key, switches the plugin off.
  [[nodiscard]] Status RemovePlugin();

  // ---- The audit daemon.
  [[nodiscard]] Status Restart();
  [[nodiscard]] Status Reload();
  [[nodiscard]] Status GetAuditdStatus();
  [[nodiscard]] bool IsRunning();

  // ---- Interpreter files and their rules.
  // Interpreter binaries under `findPath` (/usr/bin when empty) whose names
  // match `namePattern` (find's -name), one family's pattern at a time.
  [[nodiscard]] Result<std::vector<std::string>> FindInterpreterFiles(const std::string& findPath,
                                                                      std::string_view namePattern);
  // Searches the interpreters and adds the rules that are missing: one
  // listing of the kernel's rules per pass, each missing rule added once.
  void LoadProcessPaths();
  // Adds the missing rules of the files already watched, without searching.
  void RestoreRules();

  [[nodiscard]] bool ExistRule(const std::string& path);
  [[nodiscard]] Status AddRule(const std::string& path);
  [[nodiscard]] Status RemoveRule(const std::string& path);

  // The watched interpreter files (canonical paths), in the order found.
  [[nodiscard]] std::vector<std::string> ProcessPaths() const;
  [[nodiscard]] RulesStatus GetRulesStatus() const;

  std::atomic<bool> IsPythonProcessEnabled;

 private:
  // A package by its apt and yum names, and as the log names it.
  struct PackageNames {
    const char* apt;
    const char* yum;
    const char* title;
    const char* lower;
  };
  // Installs the package unless it is installed.
  [[nodiscard]] Status InstallMissing(const PackageNames& package);
  [[nodiscard]] Status RunService(const char* action);
  void SearchInterpreters() REQUIRES(rulesMu_);
  // Adds the missing rules of the watched files and logs how many files
  // lacked them.
  void ApplyRules() REQUIRES(rulesMu_);
  [[nodiscard]] std::optional<std::string> ListRules();
  // Runs the four rule commands; true when at least one succeeded.
  bool RunRuleCommands(const char* op, const std::string& path, bool logFailures);
  [[nodiscard]] std::vector<std::vector<std::string>> RuleCommands(const char* op, const std::string& path) const;

  const Options options_;
  CommandRunner& runner_;
  PackageManager& packages_;
  const std::shared_ptr<const ProcessTable> processes_;

  mutable Mutex confMu_;
  std::string audispConfDir_ GUARDED_BY(confMu_);
  std::string audispConf_ GUARDED_BY(confMu_);
  std::string confFile_ GUARDED_BY(confMu_);

  // Serialises rule changes: additions and removals never interleave.
  mutable Mutex rulesMu_;
  std::vector<std::string> configured_ GUARDED_BY(rulesMu_);
  std::vector<InterpreterFile> watched_ GUARDED_BY(rulesMu_);
  size_t rulesInPlace_ GUARDED_BY(rulesMu_) = 0;
  bool capReached_ GUARDED_BY(rulesMu_) = false;
};

// Replaces a file's content through a temporary file in its directory and a
// rename, keeping the file's mode and owner.
[[nodiscard]] Status ReplaceFileContent(const std::string& path, std::string_view content);

}  // namespace vx::processanalysis
