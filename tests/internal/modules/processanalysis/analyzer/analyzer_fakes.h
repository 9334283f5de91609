/*
 * Stands in for the operating system in the analyzer tests: processes live in a map that the test
 * fills, and commands get an answer prepared beforehand. FakeFacts looks up a PID in that map and
 * turns an absent or half-gone entry into the kind of failure that reading /proc gives. FakeRunner
 * hands out its one result and keeps the argument lists under a mutex, so a test sets the result
 * first, runs the analyzer and then reads the calls.
 */
#pragma once
// An in-memory process table and a scripted ps for the analyzer tests.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/analyzer/ps_parse.h"
#include "internal/modules/processanalysis/lib/rules.h"
#include "pkg/util/exec.h"

namespace vx::processanalysis::testing {

struct FakeProcess {
  int64_t uid = 0;
  std::vector<std::string> fds;  // descriptor targets
  std::string cwd;
  bool fdUnreadable = false;     // the process exits before its descriptors are listed
  std::string status;            // overrides the generated status file when set

  static FakeProcess Running(int64_t uid, std::vector<std::string> fds, std::string cwd) {
    FakeProcess p;
    p.uid = uid;
    p.fds = std::move(fds);
    p.cwd = std::move(cwd);
    return p;
  }
  // Sets nothing but the status text, for malformed or unusual status files. The UID stays 0 and
  // the working directory empty, so Cwd fails for such a process.
  static FakeProcess WithStatus(std::string status) {
    FakeProcess p;
    p.status = std::move(status);
    return p;
  }
};

class FakeFacts : public ProcessFacts {
 public:
  std::map<int64_t, FakeProcess> procs;
  std::map<int64_t, std::string> users{{0, "root"}, {33, "www-data"}, {1000, "alice"}};

  std::string StatusPath(int64_t pid) const override { return "/fakeproc/" + std::to_string(pid) + "/status"; }
  Result<std::string> ReadStatus(int64_t pid) const override {
    auto it = procs.find(pid);
    if (it == procs.end()) return Fail("file does not exist: {}", StatusPath(pid));
    // An empty override counts as not set, so a process with an empty status file cannot be
    // expressed here.
    if (!it->second.status.empty()) return it->second.status;
    const int64_t u = it->second.uid;
    // The Uid line has four columns (real, effective, saved, filesystem), and {0} repeats the same
    // UID in each.
    return fmt::format("Name:\tphp\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t{0}\t{0}\t{0}\t{0}\nGid:\t0\t0\t0\t0\n", u);
  }
  Result<std::string> UserName(int64_t uid) const override {
    auto it = users.find(uid);
    if (it == users.end()) return Fail("user: unknown userid {}", uid);
    return it->second;
  }
  // Mutable because the const lookup below counts itself. Failed listings count too, as the
  // increment comes before the lookup.
  mutable int listings = 0;  // descriptor listings asked for
  Result<std::vector<std::string>> DescriptorTargets(int64_t pid) const override {
    ++listings;
    auto it = procs.find(pid);
    if (it == procs.end() || it->second.fdUnreadable) {
      return Fail("open /fakeproc/{}/fd: no such file or directory", pid);
    }
    return it->second.fds;
  }
  // A process marked fdUnreadable has a status but is no longer alive, which models one that ends
  // between two reads.
  bool Alive(int64_t pid) const override {
    auto it = procs.find(pid);
    return it != procs.end() && !it->second.fdUnreadable;
  }
  Result<std::string> Cwd(int64_t pid) const override {
    auto it = procs.find(pid);
    if (it == procs.end() || it->second.cwd.empty()) {
      return Fail("readlink /fakeproc/{}/cwd: no such file or directory", pid);
    }
    return it->second.cwd;
  }
};

// Answers every command with one scripted result and records what was run.
class FakeRunner : public CommandRunner {
 public:
  ExecResult result;
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions&) override {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    return result;
  }
  // Returns a copy made under the lock, so the caller can go through it while further commands are
  // recorded.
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
