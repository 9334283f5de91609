#pragma once
// The rule validator: decides with the downloaded rules whether an interpreter
// process is worth analysing and which script it runs, holds the excluded
// users and commands, and builds the ProcessInfo records.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/modules/processanalysis/rules/rules.h"
#include "internal/modules/processanalysis/rules/rules_updater.h"
#include "internal/modules/processanalysis/scan/evidence.h"
#include "internal/modules/processanalysis/scan/host.h"
#include "internal/modules/processanalysis/scan/invocation.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "internal/modules/processanalysis/stages/ps_parse.h"
#include "internal/wiring/paths.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

inline constexpr char kMonitoringToolPs[] = "ps aux";
inline constexpr char kMonitoringToolAuditD[] = "auditd";

// Excluded command patterns, compiled once when the list is set; a pattern
// that does not compile is kept in `texts` but matches nothing.
struct CommandPatterns {
  std::vector<std::string> texts;
  std::vector<std::shared_ptr<const re2::RE2>> compiled;
};

// User names by user ID, for one pass over a listing (not locked).
using UserNames = std::unordered_map<int64_t, Result<std::string>>;

// The rule that decided, and the script path it gave (empty for "skip").
struct RuleDecision {
  std::string path;
  Rule rule;
};

// One process as the listing found it, for GetProcessInfo.
struct ListedProcess {
  const ProcessSnapshot& snapshot;  // identity, user, executable and exact arguments, read from /proc
  const PsColumns& columns;         // the columns `ps` would have printed
  std::string_view user;            // the name of the process's real user
  std::string_view line;            // the whole `ps` line
  std::string_view monitoringTool;  // "ps aux" or "auditd"
  // The audit stream's row for the process, when it reported it: its script
  // path (absolute inside the process's root, from the working directory at
  // its start) or its inline code replace what the arguments say.
  const ProcessDataRow* auditRow = nullptr;
};

// The record's copy of the listing's columns: the numbers, the texts, the
// title as a reader of the line takes it (its words joined with one blank)
// and the line itself.
void TakeColumns(ProcessInfo& info, const PsColumns& columns, std::string_view line);

// The working directory of a process, asked only when a rule needs it.
using CwdFn = std::function<Result<std::string>()>;

class ProcessAnalyzerValidating {
 public:
  // `rulesUpdater` may be null (no updates).
  ProcessAnalyzerValidating(std::vector<std::string> excludedUsers, std::vector<std::string> excludedCommands,
                            std::string rulesPath, std::shared_ptr<RulesUpdater> rulesUpdater,
                            std::shared_ptr<Host> host);

  // Each list is published whole: a reader gets the complete old or new list.
  [[nodiscard]] std::shared_ptr<const std::vector<std::string>> ExcludedUsers() const;
  [[nodiscard]] std::shared_ptr<const CommandPatterns> ExcludedCommands() const;
  [[nodiscard]] std::shared_ptr<const std::vector<Rule>> ValidationRules() const;
  void SetExcludedUsers(std::vector<std::string> users);
  void SetExcludedCommands(std::vector<std::string> patterns);
  void SetValidationRules(std::vector<Rule> rules);

  [[nodiscard]] const std::shared_ptr<RulesUpdater>& GetRulesUpdater() const { return rulesUpdater_; }
  [[nodiscard]] const std::string& RulesPath() const { return rulesPath_; }
  [[nodiscard]] Host& GetHost() const { return *host_; }

  // Reads and compiles the rules file; every failure is logged and gives an
  // empty list. Does not install the result (SetValidationRules does).
  [[nodiscard]] std::vector<Rule> LoadAndGetCompiledRules() const;

  // The record for one listed process, or nullopt when it is refused (the
  // reason is logged at verbosity 2): not an interpreter by its executable,
  // excluded, gone, or no rule decides its command line. The record carries
  // the handle on the process and what it runs (ProcessEvidence).
  //
  // The rules read the command line as MakeCommandTitle builds it. They decide
  // whether the process is analysed, under which rule. What a php or python
  // command line runs is read from its exact arguments by the interpreter's
  // own option rules (Interpret), whatever the rule's capture or action; only
  // a LiteSpeed worker's title names its script through the rule's capture.
  [[nodiscard]] std::optional<ProcessInfo> GetProcessInfo(const ListedProcess& listed) const;

  // First deciding rule over the process title; `fileList` holds the PHP files
  // the process has open, `cwd` gives its working directory for "./" paths.
  [[nodiscard]] Result<RuleDecision> ValidatingProcTitleByRegex(std::string_view procTitle,
                                                                const std::vector<std::string>& fileList,
                                                                const CwdFn& cwd) const;

  // Completes a captured script path with the open files (the first argument is
  // the captured path, not the title).
  [[nodiscard]] static Result<std::string> LsPhpFindPath(std::string_view procTitle,
                                                         const std::vector<std::string>& fileList);

  // Compiles each pattern afresh; patterns that do not compile are ignored.
  [[nodiscard]] static bool IsExcludedCommand(std::string_view command,
                                              const std::vector<std::string>& excludedCommands);
  // The same test over patterns compiled in advance.
  [[nodiscard]] static bool IsExcludedCommand(std::string_view command, const CommandPatterns& excludedCommands);
  // An exclusion cannot be earned with an extra argument: for a process that
  // runs a script or inline code, a pattern excludes it only when its match
  // covers the whole base name of that argument (the whole code) and the
  // pattern no longer matches once that argument is taken out. For a program
  // on standard input no argument names what runs: a pattern must match the
  // command without the program's arguments and the interpreter alone. Other
  // command lines are searched as they are.
  [[nodiscard]] static bool IsExcludedCommand(const CommandTitle& title, const Invocation& runs,
                                              const CommandPatterns& excludedCommands);
  // Letter case is ignored.
  [[nodiscard]] static bool IsExcludedUser(std::string_view user, const std::vector<std::string>& excludedUsers);

  // Name of a user ID. `names` remembers names for one pass over a listing:
  // a scan meets the same few users hundreds of times.
  [[nodiscard]] Result<std::string> UserName(int64_t uid, UserNames& names) const;

 private:
  // The PHP files the process has open, fetched when a rule first needs them.
  using FileListFn = std::function<Result<const std::vector<std::string>*>()>;
  [[nodiscard]] Result<RuleDecision> decide(std::string_view procTitle, const FileListFn& files,
                                            const CwdFn& cwd) const;
  // The files php runs around the program of `ev` (own: what its arguments
  // say), each added to `ev.around` unless a pattern excludes it.
  void AddAroundRuns(ProcessEvidence& ev, const Invocation& own, const CommandTitle& title,
                     const CommandPatterns& patterns) const;
  // What the ini file given with -c says, read inside the process's root.
  [[nodiscard]] std::optional<IniRunFiles> ReadIniRunFiles(const ProcessHandle& h, bool sameRoot,
                                                           const std::string& path, Interpreter interpreter) const;

  const std::string rulesPath_;
  const std::shared_ptr<RulesUpdater> rulesUpdater_;
  const std::shared_ptr<Host> host_;

  mutable Mutex mu_;
  std::shared_ptr<const std::vector<std::string>> excludedUsers_ GUARDED_BY(mu_);
  std::shared_ptr<const CommandPatterns> excludedCommands_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<Rule>> rules_ GUARDED_BY(mu_);

  // What ini files said, by file identity (read again when it changed).
  mutable Mutex iniMu_;
  mutable std::map<std::pair<dev_t, ino_t>, std::pair<struct stat, IniRunFiles>> iniMemo_ GUARDED_BY(iniMu_);
};

struct ValidatingOptions {
  // The outside world; nullptr: the real /proc and user database.
  std::shared_ptr<Host> host;
  RulesUpdaterOptions updater;
};

// Creates the rules updater for the directory of `rulesPath` (which runs one
// update at once), then loads and installs the rules. Never fails: with no
// usable rules file every process is refused until an update brings one.
[[nodiscard]] std::shared_ptr<ProcessAnalyzerValidating> NewProcessAnalyzerValidating(
    std::vector<std::string> excludedUsers, std::vector<std::string> excludedCommands, const std::string& rulesPath,
    ValidatingOptions options = {});

}  // namespace vx::processanalysis
