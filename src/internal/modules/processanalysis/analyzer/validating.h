#pragma once
// The rule validator: decides with the downloaded rules whether an interpreter
// process is worth analysing and which script it runs, holds the excluded
// users and commands, and builds the ProcessInfo records.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "internal/common/paths.h"
#include "internal/modules/processanalysis/analyzer/ps_parse.h"
#include "internal/modules/processanalysis/dto/process_info.h"
#include "internal/modules/processanalysis/lib/rules.h"
#include "internal/modules/processanalysis/lib/rules_updater.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

inline constexpr char kMonitoringToolPs[] = "ps aux";
inline constexpr char kMonitoringToolAuditD[] = "auditd";

// Excluded command patterns, compiled once when the list is set; a pattern
// that does not compile is kept in `texts` but matches nothing.
struct CommandPatterns {
  std::vector<std::string> texts;
  std::vector<std::shared_ptr<const re2::RE2>> compiled;
};

// The rule that decided, and the script path it gave (empty for "skip").
// A process's real user.
struct ProcessUser {
  int64_t uid = -1;
  std::string name;
};
// User names by user ID, for one pass over a listing (not locked).
using UserNames = std::unordered_map<int64_t, Result<std::string>>;

struct RuleDecision {
  std::string path;
  Rule rule;
};

class ProcessAnalyzerValidating {
 public:
  // `rulesUpdater` may be null (no updates); `facts` null means the real /proc.
  ProcessAnalyzerValidating(std::vector<std::string> excludedUsers, std::vector<std::string> excludedCommands,
                            std::string rulesPath, std::shared_ptr<RulesUpdater> rulesUpdater,
                            std::shared_ptr<const ProcessFacts> facts = nullptr);

  // Each list is published whole: a reader gets the complete old or new list.
  [[nodiscard]] std::shared_ptr<const std::vector<std::string>> ExcludedUsers() const;
  [[nodiscard]] std::shared_ptr<const CommandPatterns> ExcludedCommands() const;
  [[nodiscard]] std::shared_ptr<const std::vector<Rule>> ValidationRules() const;
  void SetExcludedUsers(std::vector<std::string> users);
  void SetExcludedCommands(std::vector<std::string> patterns);
  void SetValidationRules(std::vector<Rule> rules);

  [[nodiscard]] const std::shared_ptr<RulesUpdater>& GetRulesUpdater() const { return rulesUpdater_; }
  [[nodiscard]] const std::string& RulesPath() const { return rulesPath_; }
  [[nodiscard]] const ProcessFacts& Facts() const { return *facts_; }

  // Reads and compiles the rules file; every failure is logged and gives an
  // empty list. Does not install the result (SetValidationRules does).
  [[nodiscard]] std::vector<Rule> LoadAndGetCompiledRules() const;

  // The record for one `ps` line, or nullopt when the process is refused (the
  // reason is logged at verbosity 2). `path` is a script path the audit stream
  // already knows, or empty.
  [[nodiscard]] std::optional<ProcessInfo> GetProcessInfo(std::string_view path, std::string_view line,
                                                          const PsFields& fieldsMap,
                                                          std::string_view monitoringTool) const;
  // The same, with the process's user as the caller has just read it with
  // GetProcessUser: its status is not read again.
  [[nodiscard]] std::optional<ProcessInfo> GetProcessInfo(std::string_view path, std::string_view line,
                                                          const PsFields& fieldsMap, std::string_view monitoringTool,
                                                          const ProcessUser& known) const;

  // First deciding rule over the process title; `fileList` holds the PHP files
  // the process has open, `pid` serves to resolve "./" paths.
  [[nodiscard]] Result<RuleDecision> ValidatingProcTitleByRegex(std::string_view procTitle,
                                                                const std::vector<std::string>& fileList,
                                                                int64_t pid) const;

  // Completes a captured script path with the open files (the first argument is
  // the captured path, not the title).
  [[nodiscard]] static Result<std::string> LsPhpFindPath(std::string_view procTitle,
                                                         const std::vector<std::string>& fileList);

  [[nodiscard]] Result<std::string> ReadCwd(int64_t pid) const;

  // Compiles each pattern afresh; patterns that do not compile are ignored.
  [[nodiscard]] static bool IsExcludedCommand(std::string_view command,
                                              const std::vector<std::string>& excludedCommands);
  // The same test over patterns compiled in advance.
  [[nodiscard]] static bool IsExcludedCommand(std::string_view command, const CommandPatterns& excludedCommands);
  // Letter case is ignored.
  [[nodiscard]] static bool IsExcludedUser(std::string_view user, const std::vector<std::string>& excludedUsers);

  // Name of the process's real user.
  [[nodiscard]] Result<std::string> GetProcessUser(int64_t pid) const;
  // Its ID and name. `names` remembers names by user ID for one pass over a
  // listing: each lookup reads the user database, and a scan meets the same
  // few users hundreds of times.
  [[nodiscard]] Result<ProcessUser> GetProcessUser(int64_t pid, UserNames& names) const;

 private:
  // The PHP files the process has open, fetched when a rule first needs them.
  using FileListFn = std::function<Result<const std::vector<std::string>*>()>;
  [[nodiscard]] Result<RuleDecision> decide(std::string_view procTitle, const FileListFn& files, int64_t pid) const;
  [[nodiscard]] std::optional<ProcessInfo> processInfo(std::string_view path, std::string_view line,
                                                       const PsFields& f, std::string_view monitoringTool,
                                                       const Result<int64_t>& uid,
                                                       const Result<std::string>& userName) const;

  const std::string rulesPath_;
  const std::shared_ptr<RulesUpdater> rulesUpdater_;
  const std::shared_ptr<const ProcessFacts> facts_;

  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<std::string>> excludedUsers_;  // guarded by mu_
  std::shared_ptr<const CommandPatterns> excludedCommands_;        // guarded by mu_
  std::shared_ptr<const std::vector<Rule>> rules_;                 // guarded by mu_
};

struct ValidatingOptions {
  std::string procRoot = kDefaultProcRoot;
  // In place of procRoot: an in-memory process table for tests and benchmarks.
  std::shared_ptr<const ProcessFacts> facts;
  RulesUpdaterOptions updater;
};

// Creates the rules updater for the directory of `rulesPath` (which runs one
// update at once), then loads and installs the rules. Never fails: with no
// usable rules file every process is refused until an update brings one.
[[nodiscard]] std::shared_ptr<ProcessAnalyzerValidating> NewProcessAnalyzerValidating(
    std::vector<std::string> excludedUsers, std::vector<std::string> excludedCommands, const std::string& rulesPath,
    ValidatingOptions options = {});

}  // namespace vx::processanalysis
