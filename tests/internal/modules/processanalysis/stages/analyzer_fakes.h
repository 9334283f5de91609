#pragma once
// An in-memory host (scan/fake_host.h) and a scripted ps for the analyzer tests.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/rules/rules.h"
#include "internal/modules/processanalysis/stages/ps_parse.h"
#include "pkg/util/exec.h"
#include "support/fake_host.h"

namespace vx::processanalysis::testing {

// Answers every command with one scripted result and records what was run.
class FakeRunner : public CommandRunner {
 public:
  ExecResult result;
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions&) override {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    return result;
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
};

// A rule set of the kind the rules server publishes.
inline constexpr char kPhpRulesJson[] = R"j({"rules": [
  {"name": "php-running-code", "regex": "php[0-9.]*\\s+-r\\s", "action": "skip", "type": "running_code"},
  {"name": "php-file-option", "regex": "php[0-9.]*\\s+-f\\s+(\\S+\\.php)", "action": "extract_path",
   "path_capture_group": 1, "validate_path_exists": true, "type": "script"},
  {"name": "php-script", "regex": "php[0-9.]*\\s+(?:-\\S+\\s+)*(\\S+\\.php)", "action": "extract_path",
   "path_capture_group": 1, "validate_path_exists": true, "type": "script"},
  {"name": "lsphp", "regex": "^lsphp", "action": "skip", "type": "validating"}
]})j";

inline std::vector<Rule> CompiledRules(std::string_view json) { return LoadRules(json).rules; }

}  // namespace vx::processanalysis::testing
