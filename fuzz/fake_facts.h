/*
 * Answers process queries by arithmetic on the pid, so a given pid gets the same answer on every
 * run and a failing input can be replayed. A caller takes a snapshot from the table by pid and
 * passes it to Pin, which yields a handle with a working directory and descriptors; some pids fail
 * at either step. NameEveryone fills the host's user names and has to run before names are looked
 * up. The rule text mixes ordinary entries with odd ones, such as a capture group 3 on a pattern
 * that has one group.
 */
#pragma once
// An in-memory host for the fuzz targets: every process exists, runs as a user
// named after its uid, runs one of a few interpreter command lines and holds a
// few files open.

#include <memory>
#include <string>
#include <vector>

#include "support/fake_host.h"

namespace vx::fuzz {

class FuzzHost final : public processanalysis::testing::FakeHost {
 public:
  // The reference points into this host, so it must not outlive it.
  [[nodiscard]] const processanalysis::ProcessTable& Table() const override { return table_; }
  [[nodiscard]] Result<std::shared_ptr<processanalysis::ProcessHandle>> Pin(
      const processanalysis::ProcessSnapshot& s) override {
    // Pid 5 has a snapshot (5 % 7 is 5, not 3) yet fails here, which imitates a process that exits
    // between being read and being pinned.
    if (s.id.pid % 11 == 5) return Fail("process {} has exited", s.id.pid);
    auto h = std::make_shared<processanalysis::testing::FakeHandle>();
    h->id = processanalysis::PinnedIdentity{s.id, s.uid, 0, 0};
    // Pid 20 gets the deleted directory (20 % 13 is 7) along with the relative script bot.py (20 %
    // 8 is 4).
    h->cwdLink = s.id.pid % 13 == 7 ? "/gone (deleted)" : "/var/www/site";
    h->fds = {processanalysis::testing::FakeFd(3, "/var/www/site/index.php"),
              processanalysis::testing::FakeFd(4, "/home/u/public_html/wp/wp-cron.php"),
              processanalysis::testing::FakeFd(5, "socket:[1234]", S_IFSOCK)};
    return std::shared_ptr<processanalysis::ProcessHandle>(h);
  }

 private:
  class FuzzTable final : public processanalysis::ProcessTable {
   public:
    // Listing finds nothing, so callers must bring their own pids.
    [[nodiscard]] std::vector<processanalysis::ProcessBrief> List() const override { return {}; }
    [[nodiscard]] std::optional<processanalysis::ProcessSnapshot> Snapshot(const processanalysis::ProcessIdentity& id,
                                                                           processanalysis::PsForm f) const override {
      // Only the pid counts; the rest of the requested identity is not compared.
      return SnapshotPid(id.pid, f);
    }
    [[nodiscard]] std::optional<processanalysis::ProcessSnapshot> SnapshotPid(int64_t pid,
                                                                              processanalysis::PsForm) const override {
      if (pid % 7 == 3) return std::nullopt;
      // Entry i pairs with entry i of kExes, so both lists must keep the same length and order.
      static const std::vector<std::vector<std::string>> kLines = {{"php", "index.php"},
                                                                   {"php", "-r", "echo 1;"},
                                                                   {"/usr/bin/php8.2", "-f", "./x.php"},
                                                                   {"lsphp:/home/u/x.php"},
                                                                   {"python3", "-W", "x", "bot.py"},
                                                                   {"php", "--", "x"},
                                                                   {"php", "-d"},
                                                                   {"sleep", "5"}};
      static const std::vector<std::string> kExes = {"/usr/bin/php8.2",      "/usr/bin/php8.2",     "/usr/bin/php8.2",
                                                     "/usr/local/bin/lsphp", "/usr/bin/python3.11", "/usr/bin/php8.2",
                                                     "/usr/bin/php8.2",      "/usr/bin/sleep"};
      // Pid 12 gives 12 % 8 = 4, the python3 line with its python3.11 executable.
      const size_t k = static_cast<size_t>(pid < 0 ? -pid : pid) % kLines.size();
      processanalysis::ProcessSnapshot s;
      s.id = {pid, static_cast<uint64_t>(pid) * 3};
      // Even pids run as root; odd positive ones get 1000 to 1004, for example pid 9 gets 1004.
      s.uid = pid % 2 == 0 ? 0 : 1000 + pid % 5;
      s.euid = s.uid;
      s.exe = kExes[k];
      s.argv = kLines[k];
      return s;
    }
  };
  FuzzTable table_;
};

// Names for every user id.
inline void NameEveryone(FuzzHost& host) {
  // These ids match the uids the table hands out for non-negative pids; change both together.
  for (int64_t uid : {0, 1000, 1001, 1002, 1003, 1004}) {
    host.users.names[uid] = uid == 0 ? std::string("root") : "user" + std::to_string(uid);
  }
}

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
