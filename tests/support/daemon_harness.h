#pragma once
// Runs the real daemon binary in a private mount namespace whose /etc, /var
// and /run are overlays over the host's, with every change kept in a
// temporary directory.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace vx::testing {

class DaemonProcess {
 public:
  explicit DaemonProcess(std::string binary = VX_DAEMON_BIN);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Paths as the daemon sees them, mapped into the overlay's upper layers;
  // files placed there before Start() are what the daemon finds.
  [[nodiscard]] std::filesystem::path Host(const std::string& abs_path) const;
  void Put(const std::string& abs_path, const std::string& content, mode_t mode = 0644) const;

  // Writes a file from inside the running daemon's namespace (the overlay's
  // upper layer must not be changed behind its back while mounted).
  void PutInside(const std::string& abs_path, const std::string& content) const;

  // The usual layout of a server with the main agent installed.
  void PrepareAgentFiles(const std::string& api_url) const;

  // A program the daemon is started under inside the namespace (strace, say),
  // with its arguments; the daemon's path and arguments follow them.
  void SetWrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  // Runs the daemon under the hardening of the installed unit, as far as the
  // namespace allows (tests/programs/hardened_exec.cc). On by default when
  // VX_TEST_HARDENED=1; a wrapper set above takes its place.
  void SetHardened(bool on) { hardened_ = on; }
  void Start(const std::vector<std::string>& args = {});
  void Signal(int sig) const;
  // Exit status, or nullopt when still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running() const { return pid_ > 0; }
  // The daemon binary's path as seen inside the namespace.
  [[nodiscard]] std::string BinaryInside() const;
  // The path inside the namespace of a program of the host; one under /tmp
  // (hidden there by the private tmpfs) is copied to the namespace's /run.
  // Call before Start.
  [[nodiscard]] std::string ProgramInside(const std::string& host_path) const;
  // The PID the daemon's PID file names: "" while it has none (not yet
  // started, or still bootstrapping).
  [[nodiscard]] std::string PidFileText() const;
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Starts `argv` inside the running daemon's mount namespace as `uid` (and
  // gid `uid`) in `cwd`. nsenter and setpriv exec, so the pid returned is the
  // program's own; the caller reaps it (WaitChild).
  [[nodiscard]] pid_t SpawnInside(const std::vector<std::string>& argv, uid_t uid = 0,
                                  const std::string& cwd = "/") const;
  // Runs a command inside the namespace to completion; output and status.
  [[nodiscard]] std::pair<int, std::string> RunInside(const std::vector<std::string>& argv) const;
  // Kills every process left in the namespace but the daemon itself (the
  // services it starts outlive it by design), through a descriptor so that a
  // reused pid is spared; returns once none is left.
  void KillNamespaceProcesses() const;

  [[nodiscard]] std::string Log() const;
  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;
  // Polls the log until it holds `needle` `count` times; false at the
  // deadline or as soon as the daemon has exited without writing it.
  [[nodiscard]] bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout, int count = 1) const;

 private:
  std::string binary_;
  std::vector<std::string> wrapper_;
  bool hardened_ = false;
  TempDir state_;
  pid_t pid_ = -1;
};

// Waits for a child: its exit status, 128 + signal when killed, or nullopt
// when still running after `timeout`.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout);

// Counts non-overlapping occurrences.
int CountOf(const std::string& haystack, const std::string& needle);

}  // namespace vx::testing
