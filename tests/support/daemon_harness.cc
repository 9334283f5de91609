/*
 * Starts a daemon binary through a chain of launchers in its own mount namespace, prepares the
 * files it will find and reads back what it wrote. Host() does the path mapping for both
 * directions: files are placed through it before Start, and the log and PID file are read through
 * it afterwards. Start sets pid_, and the methods that use nsenter take that pid to find the
 * namespace, so they need a started daemon that has not been reaped. WaitExit reaps the daemon and
 * resets pid_, after which signals and the destructor do nothing.
 */
#include "support/daemon_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "pkg/util/exec.h"

// Passed to posix_spawnp, so a child gets the test's environment as it stands at the spawn,
// including a PATH changed by a fixture.
extern char** environ;

namespace vx::testing {
namespace fs = std::filesystem;

DaemonProcess::DaemonProcess(std::string binary) : binary_(std::move(binary)) {
  const char* hardened = ::getenv("VX_TEST_HARDENED");
  hardened_ = hardened != nullptr && std::string(hardened) == "1";
}

// A positive pid_ means the child has not been reaped, so its number cannot have been reused. The
// blocking wait leaves no zombie and ends the daemon before the member state_ is destroyed.
DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

// Maps by the first path component: "/var/run/x.pid" becomes "/run/x.pid" and then
// <state>/run-upper/x.pid. A path outside the four trees throws, and so does a bare "/etc",
// because the prefix includes the slash.
fs::path DaemonProcess::Host(const std::string& abs_path) const {
  // /var/run is a link to /run on the hosts we run on.
  std::string p = abs_path.rfind("/var/run/", 0) == 0 ? abs_path.substr(4) : abs_path;
  for (const char* top : {"etc", "var", "run", "opt"}) {
    const std::string prefix = std::string("/") + top + "/";
    // The prefix is cut off with its slash because fs::path's "/" drops the left side when the
    // right side is absolute.
    if (p.rfind(prefix, 0) == 0) return state_.path() / (std::string(top) + "-upper") / p.substr(prefix.size());
  }
  throw std::invalid_argument("not under /etc, /var, /run or /opt: " + abs_path);
}

// The chmod after the write makes the mode exact whatever the umask, and also applies it to a file
// that already existed.
void DaemonProcess::Put(const std::string& abs_path, const std::string& content, mode_t mode) const {
  auto p = Host(abs_path);
  fs::create_directories(p.parent_path());
  WriteFile(p, content);
  ::chmod(p.c_str(), mode);
}

// The content goes through stdin and the path arrives as $0, so the shell parses neither and no
// quoting is needed. The target's directory must already exist inside.
void DaemonProcess::PutInside(const std::string& abs_path, const std::string& content) const {
  ExecOptions o;
  o.input = content;
  o.timeout = std::chrono::seconds(10);
  auto r =
      DefaultRunner().Run({"nsenter", "-t", std::to_string(pid_), "-m", "--", "sh", "-c", "cat > \"$0\"", abs_path}, o);
  if (!r.ok()) throw std::runtime_error("nsenter write failed: " + r.error->message() + r.err);
}

void DaemonProcess::PrepareAgentFiles(const std::string& api_url) const {
  Put("/var/lib/vantrixo/main.json",
      R"({"apiUrl": ")" + api_url + R"(", "etcDir": "/etc/vantrixo", "varDir": "/var/lib/vantrixo"})");
  Put("/etc/vantrixo/app_id", "7f8e2a10-app\n");
  Put("/etc/vantrixo/agent.key", "# main agent key file\nprovision_key = prov-123\n", 0600);
  Put("/etc/vantrixo/license.json", R"({"licenseKey": "LIC-42", "type": "pro", "associationId": 77})", 0600);
}

// Builds the command from the outside in: death signal, namespace, setup script, optional wrapper
// or hardening, then the daemon with its arguments. Linux sends the death signal when the spawning
// thread ends, so call this from a thread that outlives the daemon.
void DaemonProcess::Start(const std::vector<std::string>& args) {
  const std::string script = std::string(VX_SOURCE_DIR) + "/tests/support/ns_exec.sh";
  // Killed with the test: a daemon left behind by a test that died scans the
  // whole process table and acts on every other test's processes.
  std::vector<std::string> argv = {"setpriv", "--pdeathsig",          "KILL",    "unshare",
                                   "-m",      "--propagation",        "private", "sh",
                                   script,    state_.path().string(), "--"};
  if (!wrapper_.empty()) {
    argv.insert(argv.end(), wrapper_.begin(), wrapper_.end());
  } else if (hardened_) {
    // The unit file too: a source tree under /tmp is hidden there as well.
    argv.insert(argv.end(),
                {ProgramInside(std::string(VX_TEST_PROGRAMS_DIR) + "/vx_hardened_exec"),
                 ProgramInside(std::string(VX_SOURCE_DIR) + "/packaging/vantrixo-process-analysis.service"), "--"});
  }
  // The namespace's /tmp is a fresh tmpfs: a build under /tmp is copied in
  // first (a wrapper, like strace, needs it there too).
  argv.push_back(ProgramInside(binary_));
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, which must not change from here until the spawn.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Plain files rather than pipes, so the daemon cannot block on output nobody reads. They are
  // opened before unshare runs and truncated by each Start.
  const std::string out = (state_.path() / "stdout").string(), err = (state_.path() / "stderr").string();
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawnp returns an error number instead of setting errno, and finds setpriv through PATH.
  int rc = posix_spawnp(&pid_, "setpriv", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn setpriv/unshare failed");
}

void DaemonProcess::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// The deadline is checked after waitpid, so even a zero timeout looks once. A daemon killed by
// SIGKILL gives 128 + 9 = 137; nullopt also comes back when there is no daemon to wait for.
std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Once reaped, the number may go to another process, so it is forgotten at once.
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

pid_t DaemonProcess::SpawnInside(const std::vector<std::string>& argv, uid_t uid, const std::string& cwd) const {
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(pid_), "-m", "--"};
  // Killed with the test too (setpriv sets the signal after it changed the user).
  full.insert(full.end(), {"setpriv", "--pdeathsig", "KILL"});
  // The user changes only after nsenter, since joining a mount namespace needs privileges. For uid
  // 1000 this adds --reuid=1000 and --regid=1000, and the test's supplementary groups are dropped.
  if (uid != 0) {
    const std::string id = std::to_string(uid);
    full.insert(full.end(), {"--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  full.push_back("--");
  // nsenter would resolve a working directory outside the namespace; the
  // shell changes into it inside and execs, keeping the pid.
  full.insert(full.end(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd});
  // With cwd as $0, these become "$@" and reach the program without word splitting. If the cd
  // fails, the program is not run and the shell's failure is the exit status.
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  for (auto& a : full) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  // Only a failure to spawn nsenter itself throws; a later failure in the chain shows up as the
  // child's exit status.
  const int rc = posix_spawnp(&child, "nsenter", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn nsenter failed");
  return child;
}

std::pair<int, std::string> DaemonProcess::RunInside(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(pid_), "-m", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = DefaultRunner().Run(full, {.timeout = std::chrono::seconds(30), .combine_output = true});
  return {r.ok() ? 0 : r.exit_status, r.out};
}

void DaemonProcess::KillNamespaceProcesses() const {
  // The namespace's mounts name this state directory; no other process's do.
  const std::string mark = "upperdir=" + (state_.path() / "run-upper").string() + ",";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Sweeps repeat because a process may fork between the listing and its parent's death. The loop
  // ends after a sweep that signalled nothing, or at the deadline without reporting it.
  for (bool found = true; found && std::chrono::steady_clock::now() < deadline;) {
    found = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid() || pid == pid_) continue;
      // Fails when the process has exited since the listing, which is then simply skipped.
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;
      // Read after the descriptor is held: it still names the same process.
      if (ReadFile(e.path() / "mountinfo").find(mark) != std::string::npos &&
          ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
        // Set only when a signal was delivered, so a process that vanished meanwhile does not
        // cause another sweep.
        found = true;
      }
      ::close(fd);
    }
    if (found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Also gives nullopt at once when waitpid fails, as for a pid that is no child or was already
// reaped. After a status is returned the pid is free for reuse and must not be signalled.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads the upper layer from outside the namespace, so it still works after the daemon has exited.
std::string DaemonProcess::Log() const {
  return ReadFile(Host("/var/log/vantrixo-process-analysis/process_analysis.log"));
}
// Must agree with ProgramInside on the location: "/tmp/build/d" is "/run/vx-ns-bin/d" in both.
std::string DaemonProcess::BinaryInside() const {
  if (binary_.rfind("/tmp/", 0) == 0) return "/run/vx-ns-bin/" + fs::path(binary_).filename().string();
  return binary_;
}
// Only the file name is kept, so programs copied for one daemon need distinct names. The mode is
// given because copying the content alone loses the execute bit.
std::string DaemonProcess::ProgramInside(const std::string& host_path) const {
  if (host_path.rfind("/tmp/", 0) != 0) return host_path;
  const std::string inside = "/run/vx-ns-bin/" + fs::path(host_path).filename().string();
  Put(inside, ReadFile(host_path), 0755);
  return inside;
}
std::string DaemonProcess::PidFileText() const { return ReadFile(Host("/run/vantrixo-process-analysis.pid")); }
std::string DaemonProcess::Stdout() const { return ReadFile(state_.path() / "stdout"); }
std::string DaemonProcess::Stderr() const { return ReadFile(state_.path() / "stderr"); }

// Counts over the whole log, not from the time of the call: to wait for a second occurrence, pass
// a count of 2.
bool DaemonProcess::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout, int count) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the log so that a daemon that has died (a sanitizer
    // report ends it, say) fails the wait at once, not at the deadline.
    siginfo_t info{};
    // WNOWAIT leaves the exit status for WaitExit to collect. With WNOHANG, waitid also returns 0
    // when nothing has exited, so si_pid tells the two apart.
    const bool exited = pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == pid_;
    if (CountOf(Log(), needle) >= count) return true;
    if (exited || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Continues after each match, so "aaaa" holds "aa" twice. The needle must not be empty, or the
// position would not advance.
int CountOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace vx::testing
