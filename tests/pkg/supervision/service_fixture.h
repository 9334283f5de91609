#pragma once
// Shared by the service supervision tests: stand-in package tools, a real
// Redis server set up in a temporary directory, a small dispatcher script,
// and the cleanup that kills whatever a test started.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/di/container.h"
#include "pkg/supervision/dispatcher_manager.h"
#include "pkg/supervision/mq_manager.h"
#include "pkg/util/exec.h"
#include "support/test_util.h"

namespace vx::testing {

inline constexpr char kRedisServer[] = "/usr/bin/redis-server";

// Answers the package tools (dpkg-query, apt-get) from a table and runs
// everything else for real. Records every command.
class PackageToolsRunner final : public CommandRunner {
 public:
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& options = {}) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(argv);
      if (!argv.empty() && argv[0] == "dpkg-query") {
        auto it = installed_.find(argv.back());
        if (it == installed_.end()) return Exit(1, "");
        return Exit(0, argv[1] == "--showformat=${db:Status-Status}" ? "installed" : it->second);
      }
      if (!argv.empty() && argv[0] == "apt-get") {
        if (!installable_) return Exit(100, "E: Unable to locate package " + argv.back());
        installed_[argv.back()] = installVersion_;
        if (onInstall_) onInstall_(argv.back());
        return Exit(0, "");
      }
    }
    return real_.Run(argv, options);
  }

  void SetInstalled(const std::string& package, const std::string& version) {
    std::lock_guard lock(mu_);
    installed_[package] = version;
  }
  void SetInstallable(bool ok, std::string version, std::function<void(const std::string&)> onInstall = nullptr) {
    std::lock_guard lock(mu_);
    installable_ = ok;
    installVersion_ = std::move(version);
    onInstall_ = std::move(onInstall);
  }
  [[nodiscard]] std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  [[nodiscard]] int CountCalls(const std::vector<std::string>& argv) const {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), argv));
  }

 private:
  static ExecResult Exit(int status, std::string out) {
    ExecResult r;
    r.out = std::move(out);
    r.exit_status = status;
    if (status != 0) r.error = Errorf("exit status {}", status);
    return r;
  }

  mutable std::mutex mu_;
  ProcessRunner real_;
  std::map<std::string, std::string> installed_;       // guarded by mu_
  bool installable_ = true;                            // guarded by mu_
  std::string installVersion_;                         // guarded by mu_
  std::function<void(const std::string&)> onInstall_;  // guarded by mu_
  std::vector<std::vector<std::string>> calls_;        // guarded by mu_
};

// Process IDs whose full command line matches `pattern`.
inline std::vector<int> Pgrep(const std::string& pattern) {
  ProcessRunner runner;
  auto r = runner.Run({"pgrep", "-f", pattern});
  std::vector<int> pids;
  std::string line;
  for (char c : r.out + "\n") {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty()) pids.push_back(std::stoi(line));
    line.clear();
  }
  return pids;
}

// Kills every process matching `pattern` and waits until none is left.
inline void KillMatching(const std::string& pattern) {
  for (int round = 0; round < 50; ++round) {
    const auto pids = Pgrep(pattern);
    if (pids.empty()) return;
    for (int pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

inline mode_t FileMode(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A Redis server's files in <tmp>/mq: configuration with the password block,
// socket, pid file, log and data directory. Every process of this setup has
// "<tmp>/mq/" in its command line (the socket path in its title), which is
// what the manager's process name matches.
struct RedisSetup {
  std::filesystem::path dir;
  explicit RedisSetup(const std::filesystem::path& root) : dir(root / "mq") {
    std::filesystem::create_directories(dir / "lib");
  }
  [[nodiscard]] std::string ProcessName() const { return (dir / "").string(); }
  [[nodiscard]] std::filesystem::path Conf() const { return dir / "redis.conf"; }
  [[nodiscard]] std::filesystem::path Socket() const { return dir / "mq.sock"; }
  [[nodiscard]] std::filesystem::path Pid() const { return dir / "mq.pid"; }
  [[nodiscard]] std::filesystem::path PasswordFile() const { return dir / "mqpass"; }

  [[nodiscard]] std::string ConfText(const std::string& block) const {
    return "port 0\n"
           "unixsocket " +
           Socket().string() +
           "\n"
           "unixsocketperm 700\n"
           "pidfile " +
           Pid().string() +
           "\n"
           "logfile " +
           (dir / "mq.log").string() +
           "\n"
           "dir " +
           (dir / "lib").string() +
           "\n"
           "save \"\"\n" +
           block + "\n";
  }
  void WriteConf(const std::string& password) const {
    WriteFile(Conf(), ConfText("# Redis password start\nrequirepass " + password + "\n# Redis password end"));
  }

  [[nodiscard]] MqManagerOptions Options() const {
    MqManagerOptions o;
    o.service.BinaryPath = kRedisServer;
    o.service.ProcessName = ProcessName();
    o.service.PidFilePath = Pid().string();
    o.service.LogPath = (dir / "mq.log").string();
    o.service.stopGrace = std::chrono::milliseconds(500);
    o.Host = "unix://" + Socket().string();
    o.SocketPath = Socket().string();
    o.PasswordPath = PasswordFile().string();
    o.ConfPath = Conf().string();
    o.CliPath = "/usr/bin/redis-cli";
    o.DataDir = (dir / "lib").string();
    o.restartPause = std::chrono::milliseconds(100);
    return o;
  }

  // redis-cli's answer to one command, authenticated with `password`.
  [[nodiscard]] std::string Cli(const std::string& password, const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {"redis-cli", "-s", Socket().string(), "--no-auth-warning", "-a", password};
    argv.insert(argv.end(), command.begin(), command.end());
    ProcessRunner runner;
    ExecOptions eo;
    eo.combine_output = true;
    eo.timeout = std::chrono::seconds(10);
    // A server that has just daemonized may not listen yet.
    std::string out;
    WaitUntil([&] {
      out = runner.Run(argv, eo).out;
      return out.find("Could not connect") == std::string::npos;
    });
    return out;
  }

  // A second server on its own socket that the pid file does not list.
  void StartRogue() const {
    const std::string conf = (dir / "rogue.conf").string();
    WriteFile(conf, "port 0\nunixsocket " + (dir / "rogue.sock").string() + "\nsave \"\"\npidfile " +
                        (dir / "rogue.pid").string() + "\n");
    ProcessRunner runner;
    (void)runner.Run({kRedisServer, conf, "--daemonize", "yes"});
  }
};

// A stand-in dispatcher in <tmp>/disp: "daemon.sh start" launches
// "daemon.sh run" in the background, which writes its pid file (or the one
// given as second argument) and loops.
struct DispatcherSetup {
  std::filesystem::path dir;
  explicit DispatcherSetup(const std::filesystem::path& root) : dir(root / "disp") {
    std::filesystem::create_directories(dir);
    WriteFile(Script(),
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "case \"$1\" in\n"
              "start)\n"
              "  echo start >> \"$dir/starts\"\n"
              "  setsid \"$0\" run </dev/null >/dev/null 2>&1 &\n"
              "  i=0\n"
              "  while [ ! -s \"$dir/dispatcher.pid\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
              "  ;;\n"
              "run)\n"
              "  echo $$ > \"${2:-$dir/dispatcher.pid}\"\n"
              "  echo \"dispatcher up 100% ready\" >> \"$dir/current.log\"\n"
              "  while :; do sleep 1; done\n"
              "  ;;\n"
              "esac\n");
    std::filesystem::permissions(Script(), std::filesystem::perms::owner_all);
  }
  [[nodiscard]] std::filesystem::path Script() const { return dir / "daemon.sh"; }
  [[nodiscard]] std::filesystem::path Pid() const { return dir / "dispatcher.pid"; }
  [[nodiscard]] std::string ProcessName() const { return Script().string(); }
  [[nodiscard]] int Starts() const {
    const std::string s = ReadFile(dir / "starts");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  [[nodiscard]] DispatcherManagerOptions Options() const {
    DispatcherManagerOptions o;
    o.service.BinaryPath = Script().string();
    o.service.ProcessName = ProcessName();
    o.service.PidFilePath = Pid().string();
    o.service.LogPath = (dir / "current.log").string();
    o.service.stopGrace = std::chrono::milliseconds(300);
    return o;
  }

  // Another "daemon.sh run" that the pid file does not list.
  void StartRogue() const {
    ProcessRunner runner;
    (void)runner.Run({"/bin/sh", "-c", "setsid \"$0\" run \"$1\" </dev/null >/dev/null 2>&1 &", Script().string(),
                      (dir / "rogue.pid").string()});
    WaitUntil([&] { return std::filesystem::exists(dir / "rogue.pid"); });
  }
};

// Kills the servers and dispatchers a test started, whatever happened.
struct ProcessReaper {
  std::vector<std::string> patterns;
  ~ProcessReaper() {
    for (const auto& p : patterns) KillMatching(p);
  }
};

}  // namespace vx::testing
