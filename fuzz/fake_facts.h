#pragma once
// An in-memory process table for the fuzz targets: every process exists, runs
// as a user named after its uid and holds a few files open.

#include <string>
#include <vector>

#include "internal/modules/processanalysis/analyzer/ps_parse.h"

namespace vx::fuzz {

class FakeFacts final : public processanalysis::ProcessFacts {
 public:
  [[nodiscard]] std::string StatusPath(int64_t pid) const override {
    return "/proc/" + std::to_string(pid) + "/status";
  }
  [[nodiscard]] Result<std::string> ReadStatus(int64_t pid) const override {
    if (pid % 7 == 3) return Fail("open {}: no such file or directory", StatusPath(pid));
    const std::string uid = std::to_string(pid % 2 == 0 ? 0 : 1000 + pid % 5);
    return "Name:\tphp\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n";
  }
  [[nodiscard]] Result<std::string> UserName(int64_t uid) const override {
    if (uid < 0) return Fail("user: unknown userid {}", uid);
    return uid == 0 ? std::string("root") : "user" + std::to_string(uid);
  }
  [[nodiscard]] Result<std::vector<std::string>> DescriptorTargets(int64_t pid) const override {
    if (pid % 11 == 5) return Fail("open /proc/{}/fd: no such file or directory", pid);
    return std::vector<std::string>{"/dev/null", "/var/www/site/index.php", "/home/u/public_html/wp/wp-cron.php",
                                    "socket:[1234]"};
  }
  [[nodiscard]] Result<std::string> Cwd(int64_t pid) const override {
    if (pid % 13 == 7) return Fail("readlink /proc/{}/cwd: no such file or directory", pid);
    return std::string("/var/www/site");
  }
};

// A rules file like the published one: script paths of the common
// interpreters, and the pools and masters that are never analysed.
inline constexpr char kFixedRules[] = R"json({"rules": [
  {"name": "php-fpm", "description": "pool workers", "regex": "^php-fpm", "action": "skip", "type": "validating"},
  {"name": "lsphp", "description": "LiteSpeed", "regex": "^lsphp:(\\S+)", "action": "extract_path",
   "path_capture_group": 1, "validate_path_exists": true, "type": "validating"},
  {"name": "php-cli", "description": "script", "regex": "php[0-9.]*(?:-cgi)?\\s+(?:-\\S+\\s+)*(\\S+\\.php)\\b",
   "action": "extract_path", "path_capture_group": 1, "type": "validating"},
  {"name": "python", "description": "script", "regex": "python[0-9.]*\\s+(\\S+\\.py)", "action": "extract_path",
   "path_capture_group": 1, "validate_path_exists": false, "type": "validating"},
  {"name": "far", "description": "missing group", "regex": "perl (\\S+)", "action": "extract_path",
   "path_capture_group": 3},
  {"name": "zero", "description": "no group", "regex": "ruby (\\S+)", "action": "extract_path"},
  {"name": "odd", "regex": "node", "action": "kill"},
  {"name": "php-r", "regex": "php\\s+-r", "action": "skip"}
]})json";

}  // namespace vx::fuzz
