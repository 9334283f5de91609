/*
 * Finds, starts, stops and watches the processes of one installed service. getPidsByProcessName
 * scans the proc tree and isServiceProcess decides which entries belong to the service; the
 * running check, the rogue check and the stop all build on that scan, with the PID file telling
 * listed processes from rogue ones. CheckHealth combines them into a restart policy, and HeartBeat
 * calls it on each tick. StopHeartBeat cancels ctx_ for good, so no loop starts afterwards. hb_mu_
 * guards the tickers and the thread handle, while mu keeps starts from overlapping. Derived
 * classes plug in their launch command through RunService.
 */
#include "pkg/manager/service_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "pkg/common/files.h"
#include "pkg/util/strings.h"
#include "pkg/util/threads.h"

namespace vx {
namespace {

// The manager whose heartbeat loop runs on this thread, if any.
thread_local const ServiceManager* tls_heartbeat_owner = nullptr;

// One process ID per line; lines that do not read as a decimal integer are skipped.
std::vector<int> ParsePids(std::string_view text) {
  std::vector<int> pids;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line = TrimSpace(text.substr(pos, nl - pos));
    int pid = 0;
    if (!line.empty()) {
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
      // Both tests are needed: for "12x" from_chars reports no error and merely stops at the x,
      // and a number too large for int sets ec.
      if (ec == std::errc() && end == line.data() + line.size()) pids.push_back(pid);
    }
    pos = nl + 1;
  }
  return pids;
}

// An empty path or a failed lookup counts as missing, so callers simply skip a log or PID file
// that is not there.
bool PathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// A pidfd stays bound to one process, so a signal sent through it cannot reach a later process
// that was given the same ID.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(" \t\r", pos)) != std::string_view::npos) {
    const size_t end = text.find_first_of(" \t\r", pos);
    words.emplace_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    // After the last word this is npos, from which the next search finds nothing and ends the
    // loop.
    pos = end;
  }
  return words;
}

// The first executable `name` on PATH, as `env` would find it.
std::string LookPath(const std::string& name) {
  const char* env = ::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    const std::string dir(path.substr(0, colon));
    // An empty entry stands for the current directory: "/a::/b" tries /a, then ".", then /b.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

// What the kernel runs for a process of the service: the binary itself, or
// for a script the interpreter named by its "#!" line (through `env` too),
// which must then have the script among its arguments.
struct ServiceProgram {
  // Device and inode together identify the file itself, whatever name or link it was reached by.
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;                  // canonical; a replaced binary shows as "<path> (deleted)"
  std::vector<std::string> scripts;  // names the script may be run by; empty for a binary
};

// Returns nothing when the binary or its interpreter cannot be resolved; isServiceProcess then
// accepts no process at all, so nothing is signalled on a guess.
std::optional<ServiceProgram> ResolveServiceProgram(const std::string& binaryPath) {
  if (binaryPath.empty()) return std::nullopt;
  std::error_code ec;
  const std::string canonical = std::filesystem::canonical(binaryPath, ec).string();
  if (ec) return std::nullopt;
  ServiceProgram program;
  std::string interpreter;
  std::string head(256, '\0');
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO. A file that cannot
  // be read leaves head empty and is treated as a plain binary.
  if (UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); fd.valid()) {
    const ssize_t n = ::read(fd.get(), head.data(), head.size());
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  } else {
    head.clear();
  }
  if (head.starts_with("#!")) {
    // For "#!/usr/bin/env node" the newline is at index 19, so 17 characters after the "#!" are
    // split into /usr/bin/env and node. Without a newline the length is huge and substr cuts it at
    // the end of head.
    auto words = SplitWords(std::string_view(head).substr(2, head.find('\n') - 2));
    if (!words.empty() && std::filesystem::path(words[0]).filename() == "env") {
      for (size_t i = 1; i < words.size(); ++i) {
        // Options of env are passed over, so "env -S node" still leads to node, which is then
        // looked up on PATH.
        if (!words[i].starts_with("-")) {
          interpreter = LookPath(words[i]);
          break;
        }
      }
    } else if (!words.empty()) {
      interpreter = words[0];
    }
    if (interpreter.empty()) return std::nullopt;
    // The command line shows the script by the name it was started with, which may be the
    // configured path or the one with its links resolved.
    program.scripts = {binaryPath, canonical};
  }
  program.path = interpreter.empty() ? canonical : std::filesystem::canonical(interpreter, ec).string();
  if (ec) return std::nullopt;
  struct stat st{};
  if (::stat(program.path.c_str(), &st) != 0) return std::nullopt;
  program.dev = st.st_dev;
  program.ino = st.st_ino;
  return program;
}

// Real and effective user of a process, from its status file.
std::optional<std::pair<uid_t, uid_t>> ProcessUids(const std::string& dir) {
  auto status = GetContent(dir + "/status");
  if (!status) return std::nullopt;
  const size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  // Searching from at + 1 skips the newline that begins the match and finds the one that ends the
  // Uid line; at + 5 is the first character after the colon. The line lists the real user first
  // and the effective user second.
  const auto words = SplitWords(std::string_view(*status).substr(at + 5, status->find('\n', at + 1) - at - 5));
  if (words.size() < 2) return std::nullopt;
  uid_t real = 0, effective = 0;
  auto r1 = std::from_chars(words[0].data(), words[0].data() + words[0].size(), real);
  auto r2 = std::from_chars(words[1].data(), words[1].data() + words[1].size(), effective);
  if (r1.ec != std::errc() || r2.ec != std::errc()) return std::nullopt;
  return std::make_pair(real, effective);
}

}  // namespace

// ---- WaitGroup ----

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  bool zero = false;
  {
    std::lock_guard lock(mu_);
    // Each Add needs its matching Done. Testing for zero or below means that a surplus Done cannot
    // leave waiters blocked.
    zero = --count_ <= 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

// False means that the time ran out with the count still above zero.
bool WaitGroup::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

// ---- ServiceManager ----

ServiceManager::ServiceManager(ServiceSettings settings, HealthProbe checkHealth, CommandRunner& runner,
                               Container& container, SupervisionOptions options)
    : BinaryPath(std::move(settings.BinaryPath)),
      PackageName(std::move(settings.PackageName)),
      ProcessName(std::move(settings.ProcessName)),
      LatestReleasePackage(std::move(settings.LatestReleasePackage)),
      PidFilePath(std::move(settings.PidFilePath)),
      RestartOnExit(settings.RestartOnExit),
      MaxFailures(settings.MaxFailures),
      LogPath(std::move(settings.LogPath)),
      CheckHealthFunc(std::move(checkHealth)),
      runner_(runner),
      packages_(runner, container, options.packages),
      options_(std::move(options)) {}

ServiceManager::~ServiceManager() { EndSupervision(); }

// The thread handle is taken out under hb_mu_ but joined without it, because the ending loop needs
// that lock to remove its ticker and a join under the lock would never return. A second call, as
// from the base destructor after a derived one, finds an empty handle.
void ServiceManager::EndSupervision() {
  StopHeartBeat();
  std::thread t;
  {
    std::lock_guard lock(hb_mu_);
    t = std::move(hbThread_);
  }
  JoinOrDetach(t);
}

std::shared_ptr<ServiceManager> NewServiceManager(const std::string& binaryPath, const std::string& packageName,
                                                  const std::string& processName,
                                                  const std::string& latestReleasePackage, bool restartOnExit,
                                                  const std::string& pidFilePath, int maxFailures,
                                                  const std::string& logPath, ServiceManager::HealthProbe checkHealth,
                                                  CommandRunner& runner, Container& container) {
  ServiceSettings s;
  s.BinaryPath = binaryPath;
  s.PackageName = packageName;
  s.ProcessName = processName;
  s.LatestReleasePackage = latestReleasePackage;
  s.RestartOnExit = restartOnExit;
  s.PidFilePath = pidFilePath;
  s.MaxFailures = maxFailures;
  s.LogPath = logPath;
  return std::make_shared<ServiceManager>(std::move(s), std::move(checkHealth), runner, container);
}

// ---- processes ----

bool ServiceManager::isServiceProcess(int pid, const std::string& processName) const {
  // A process is accepted only if its command line contains the name, both its users are allowed
  // and it runs the program behind BinaryPath. The name alone proves nothing, since a process can
  // choose its own command line.
  const std::string dir = options_.procRoot + "/" + std::to_string(pid);
  auto cmdline = GetContent(dir + "/cmdline");
  // Kernel threads and processes that have exited but are not yet reaped have an empty command
  // line.
  if (!cmdline || cmdline->empty()) return false;
  std::vector<std::string> args;
  for (size_t pos = 0; pos < cmdline->size();) {
    // Arguments are separated by NUL bytes, and the last one may lack its own.
    size_t end = cmdline->find('\0', pos);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(pos, end - pos));
    pos = end + 1;
  }
  std::string title;
  for (const auto& a : args) title += (title.empty() ? "" : " ") + a;
  if (title.find(processName) == std::string::npos) return false;

  // Root's, or the service's own user's: anyone else may name a process as
  // they like, and root must never signal it for that.
  const auto uids = ProcessUids(dir);
  if (!uids) return false;
  auto allowed = [this](uid_t u) { return u == 0 || (options_.serviceUid && u == *options_.serviceUid); };
  if (!allowed(uids->first) || !allowed(uids->second)) return false;

  // Resolved anew on each check, so a binary or interpreter replaced by an upgrade is recognised
  // from then on.
  const auto program = ResolveServiceProgram(BinaryPath);
  if (!program) return false;
  struct stat st{};
  const std::string exe = dir + "/exe";
  // Following the exe link reaches the file that is really being executed, even when its old name
  // now leads to another file.
  bool same = ::stat(exe.c_str(), &st) == 0 && st.st_dev == program->dev && st.st_ino == program->ino;
  if (!same) {
    // A binary replaced by an upgrade while it runs.
    std::error_code ec;
    same = std::filesystem::read_symlink(exe, ec).string() == program->path + " (deleted)";
  }
  if (!same) return false;
  if (program->scripts.empty()) return true;
  // The first argument names the interpreter and is skipped; a non-empty command line gives at
  // least one argument, so begin() + 1 is valid. This separates "node /opt/x/daemon.js start" from
  // other scripts run by the same node.
  return std::any_of(args.begin() + 1, args.end(), [&](const std::string& a) {
    return std::find(program->scripts.begin(), program->scripts.end(), a) != program->scripts.end();
  });
}

// Finding no process is reported as a failure, so a successful result holds at least one ID, in
// ascending order.
Result<std::vector<int>> ServiceManager::getPidsByProcessName(const std::string& processName, bool /*strict*/) {
  DIR* d = ::opendir(options_.procRoot.c_str());
  if (d == nullptr) {
    return Fail("❌ Error executing command: {}", Errorf("open {}: {}", options_.procRoot, ErrnoText(errno)));
  }
  std::vector<int> pids;
  while (const dirent* e = ::readdir(d)) {
    int pid = 0;
    const std::string_view name = e->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Entries such as "self" or "meminfo" are not process directories and fail this test.
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (isServiceProcess(pid, processName)) pids.push_back(pid);
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  if (pids.empty()) return Fail("❌ No process found for: {}", processName);
  return pids;
}

Result<std::vector<int>> ServiceManager::loadPidsFromPidFile() {
  auto content = GetContent(PidFilePath);
  if (!content) return Fail("⚠️  PID File not found: {}", PidFilePath);
  return ParsePids(*content);
}

Result<std::vector<int>> ServiceManager::GetRoguePids() {
  auto running = getPidsByProcessName(ProcessName, false);
  if (!running) return Fail(running.error());
  auto listed = loadPidsFromPidFile();
  // Without a readable PID file no process is accounted for, so all running ones count as rogue.
  if (!listed) return running;
  const std::set<int> known(listed->begin(), listed->end());
  std::vector<int> rogue;
  for (int pid : *running) {
    // With 10 and 20 running and only 10 in the file, 20 is rogue. A listed ID that has no process
    // is ignored.
    if (!known.contains(pid)) rogue.push_back(pid);
  }
  return rogue;
}

bool ServiceManager::IsRunning() {
  auto pids = getPidsByProcessName(ProcessName, false);
  // A failed scan, like an empty one, reads as not running.
  return pids && !pids->empty();
}

std::optional<ServiceManager::PinnedProcess> ServiceManager::pinServiceProcess(int pid) {
  // The descriptor is opened before the checks; opening it afterwards could bind it to a different
  // process that took over the ID in between.
  PinnedProcess p{pid, UniqueFd(PidfdOpen(pid))};
  if (!p.fd.valid()) return std::nullopt;
  // Checked while held: if the process is still there afterwards, what was
  // checked was this process and not another that took its ID.
  if (!isServiceProcess(pid, ProcessName) || !processRunning(p)) return std::nullopt;
  return p;
}

// Signal 0 delivers nothing and only tells whether the process could be signalled.
bool ServiceManager::processRunning(const PinnedProcess& p) { return PidfdSignal(p.fd.get(), 0) == 0; }

Status ServiceManager::terminateProcess(const PinnedProcess& p) {
  if (PidfdSignal(p.fd.get(), SIGTERM) != 0) return Fail("{}", ErrnoText(errno));
  return Ok();
}

Status ServiceManager::killProcess(const PinnedProcess& p) {
  if (PidfdSignal(p.fd.get(), SIGKILL) != 0) return Fail("{}", ErrnoText(errno));
  return Ok();
}

bool ServiceManager::isExecutableFileAtPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  // One execute bit of the three is enough. Directories are excluded because they carry these bits
  // too, for searching.
  return !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// ---- log excerpt ----

std::vector<std::string> ServiceManager::getLastNLogLines(int n) {
  if (!PathExists(LogPath)) return {};
  ExecOptions o;
  o.timeout = std::chrono::seconds(30);
  auto r = runner_.Run({"tail", "-n", std::to_string(n), LogPath}, o);
  if (!r.ok()) return {};
  // Trimming drops the final newline, so the split below does not end with an empty line.
  const std::string text = TrimSpace(r.out);
  if (text.empty()) return {};
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

void ServiceManager::logLastNLogLines(int n) {
  const auto lines = getLastNLogLines(n);
  if (lines.empty()) {
    LOG(INFO) << "No log lines found for " << ProcessName;
    return;
  }
  LOG(INFO) << fmt::format("Last {} log lines for {}:", n, ProcessName);
  for (const auto& line : lines) LOG(INFO) << line;
}

// ---- package ----

bool ServiceManager::IsPackageInstalled() {
  // Both are evaluated: the version check logs its own findings.
  const bool executable = isExecutableFileAtPath(BinaryPath);
  const bool version = packages_.checkIfVersionMatch(ProcessName, LatestReleasePackage);
  return executable && version;
}

Status ServiceManager::InstallPackage() {
  if (packages_.IsPackageInstalled(ProcessName, ProcessName)) return Ok();
  LOG(INFO) << ProcessName << " package not installed, installing...";
  if (auto s = packages_.InstallPackage(ProcessName, ProcessName); !s) {
    LOG(INFO) << fmt::format("Error: Error installing {} package: {}", ProcessName, s.error());
    return s;
  }
  LOG(INFO) << ProcessName << " package installed";
  return Ok();
}

std::string ServiceManager::GetAvailableVersion(const std::string& packageName, const std::string& minVersion) {
  return packages_.GetAvailableVersion(packageName, minVersion);
}

bool ServiceManager::checkIfVersionMatch(const std::string& packageName, const std::string& expectedVersion) {
  return packages_.checkIfVersionMatch(packageName, expectedVersion);
}

// The vx:: prefix is needed here and below: without it the name would find the member itself,
// which would call itself without end.
std::string ServiceManager::CleanVersion(std::string_view version) { return vx::CleanVersion(version); }
bool ServiceManager::validateVersion(std::string_view version) { return vx::validateVersion(version); }
std::string ServiceManager::clearingVersion(std::string_view version) { return vx::clearingVersion(version); }
std::string ServiceManager::compareVersions(std::string_view first, std::string_view second) {
  return vx::compareVersions(first, second);
}

// ---- start, stop, reset ----

bool ServiceManager::RunService() { return true; }

bool ServiceManager::StartService() {
  // Held across the check, the installation and the launch, so two callers cannot both find the
  // service down and launch it twice; the second one waits and then sees it running.
  std::lock_guard lock(mu);
  LOG(INFO) << "🚀 Starting " << ProcessName;
  if (!IsPackageInstalled()) {
    if (!InstallPackage()) return false;
  }
  if (IsRunning()) return true;
  if (!RunService()) return false;
  LOG(INFO) << "✅ " << ProcessName << " started successfully.";
  return true;
}

void ServiceManager::StopService() {
  // The heartbeat ends before the processes are stopped; a loop still at work would see the
  // service down and start it again.
  StopHeartBeat();
  // A loop cannot wait for its own end.
  if (!OnHeartBeatThread()) wg_.Wait();
  stopServiceProcesses();
}

// Asks each process to end, waits for the grace period, kills what is left, and returns whether a
// new scan finds none of the service's processes.
bool ServiceManager::stopServiceProcesses() {
  auto pids = getPidsByProcessName(ProcessName, false);
  LOG(INFO) << "🛑 Stopping " << ProcessName << "...";
  if (!pids) {
    LOG(INFO) << "⚠️ Error retrieving rogue PIDs: " << pids.error();
    return !IsRunning();
  }
  // The descriptors stay open through the grace period, so the later check and SIGKILL concern the
  // very processes that got SIGTERM.
  std::vector<PinnedProcess> signalled;
  for (int pid : *pids) {
    auto p = pinServiceProcess(pid);
    if (!p) {
      LOG(INFO) << fmt::format("⚠️  Process PID: {} is not running.", pid);
      continue;
    }
    if (auto s = terminateProcess(*p); !s) {
      LOG(INFO) << fmt::format("❌ Could not terminate rogue process PID: {}: {}", pid, s.error());
    }
    // Kept even when SIGTERM failed, so the process still gets the SIGKILL attempt.
    signalled.push_back(std::move(*p));
  }
  // No process could be pinned, so there is nothing to wait for; the PID file is left alone.
  if (signalled.empty()) return !IsRunning();
  Pause(options_.stopGrace);
  std::vector<pollfd> killed;
  for (const auto& p : signalled) {
    if (!processRunning(p)) continue;
    LOG(INFO) << fmt::format("⚠️  Rogue process PID: {} is still running. Trying to kill it with SIGKILL...", p.pid);
    (void)killProcess(p);
    // These are borrowed descriptors: signalled owns them and must live until the polls below are
    // done. Each poll waits at most 2 seconds, so three processes that will not go can take up to
    // 6.
    killed.push_back({p.fd.get(), POLLIN, 0});
  }
  // A killed process is gone a moment later: its descriptor turns readable.
  for (auto& k : killed) (void)::poll(&k, 1, 2000);
  if (PathExists(PidFilePath)) {
    if (auto s = RemoveFile(PidFilePath); !s) LOG(INFO) << "⚠️  Error while removing PID file: " << s.error();
  }
  LOG(INFO) << "✅ " << ProcessName << " stopped successfully.";
  // A fresh scan also notices processes that appeared while the others were being stopped.
  return !IsRunning();
}

void ServiceManager::Reset() {
  LOG(INFO) << "🔄 Resetting " << ProcessName << "...";
  if (IsRunning()) (void)StartService();
}

// ---- health check ----

void ServiceManager::CheckHealth() {
  // Rogue processes are handled first and end the check, since a restart makes the remaining tests
  // pointless. When nothing runs at all the lookup fails, and the check goes on to the failure
  // count below.
  auto rogue = GetRoguePids();
  if (!rogue) {
    LOG(ERROR) << "⚠️ Error retrieving rogue PIDs: " << rogue.error();
  } else if (!rogue->empty()) {
    LOG(WARNING) << fmt::format("🚨 There are [{}] rogue {} processes, restarting service...", rogue->size(),
                                ProcessName);
    FailureCount.store(0);
    stopServiceProcesses();
    if (StartService()) EventBus.Publish("recovered");
    return;
  }

  // With MaxFailures 2, two failing checks bring the count to 1 and 2; the third finds 2, clears
  // it and calls Reset. The tests below still run, so a service that is down after the reset
  // starts again at 1.
  if (FailureCount.load() >= MaxFailures && RestartOnExit) {
    LOG(WARNING) << fmt::format("Too many ({}) {} failures. Resetting service.", FailureCount.load(), ProcessName);
    FailureCount.store(0);
    Reset();
  }

  bool healthy = false;
  if (auto pids = getPidsByProcessName(ProcessName, false); pids && !pids->empty()) {
    // The probe is asked only when a process exists; a service without a probe is healthy as soon
    // as one does.
    healthy = !CheckHealthFunc || CheckHealthFunc();
  }
  if (healthy) {
    FailureCount.store(0);
    return;
  }
  // Without RestartOnExit the count is never cleared by a reset and keeps growing, so this limits
  // the warning and log excerpt to the first MaxFailures failures in a row.
  if (FailureCount.fetch_add(1) + 1 <= MaxFailures) {
    LOG(WARNING) << ProcessName << " is not running.";
    logLastNLogLines(5);
  }
  if (RestartOnExit) {
    LOG(WARNING) << "Trying to restart " << ProcessName << "...";
    if (StartService()) EventBus.Publish("recovered");
  }
}

// ---- heartbeat ----

bool ServiceManager::OnHeartBeatThread() const { return tls_heartbeat_owner == this; }

void ServiceManager::Pause(std::chrono::milliseconds d) {
  // On the heartbeat thread the wait goes through ctx_, which StopHeartBeat cancels; other threads
  // sleep the full time.
  if (OnHeartBeatThread()) {
    (void)ctx_.SleepFor(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void ServiceManager::HeartBeat() {
  wg_.Add();
  // Runs on every way out of the loop. It is declared before the ticker and so destroyed after it,
  // and Done comes last because a waiter released by it may go on to destroy the manager.
  struct Leave {
    ServiceManager* self;
    const ServiceManager* previous;
    ~Leave() {
      tls_heartbeat_owner = previous;
      self->wg_.Done();
    }
  } leave{this, tls_heartbeat_owner};
  tls_heartbeat_owner = this;

  std::unique_ptr<Ticker> ticker = options_.tickers(options_.heartbeatInterval);
  {
    std::lock_guard lock(hb_mu_);
    // StopHeartBeat stops the tickers it finds; one added after the
    // cancellation would never be stopped, so the loop does not start then.
    if (!ctx_.Cancelled()) tickers_.insert(ticker.get());
  }
  while (!ctx_.Cancelled() && ticker->Wait()) {
    // The cancellation may have come during the wait; a check made now could restart a service
    // that is being stopped.
    if (ctx_.Cancelled()) break;
    CheckHealth();
  }
  {
    std::lock_guard lock(hb_mu_);
    // Removed under the lock before the ticker is destroyed, so StopHeartBeat cannot call Stop
    // through a dangling pointer.
    tickers_.erase(ticker.get());
  }
  ticker->Stop();
  LOG(INFO) << "HeartBeat stopping...";
}

void ServiceManager::StartHeartBeat() {
  std::lock_guard lock(hb_mu_);
  // A second call does nothing, even after the loop has ended, because the handle stays joinable
  // until EndSupervision takes it.
  if (hbThread_.joinable() || ctx_.Cancelled()) return;
  // Counted before the thread exists, so a waiter right after this call
  // cannot miss the loop.
  wg_.Add();
  hbThread_ = std::thread([this] {
    HeartBeat();
    // Balances the Add made before the thread began; HeartBeat counts itself separately, so the
    // total reaches zero only after both have finished.
    wg_.Done();
  });
}

void ServiceManager::StopHeartBeat() {
  // Cancelling comes before taking the lock: a loop that registers its ticker either sees the
  // cancellation and stays out, or has already added the ticker and is found below.
  ctx_.Cancel();
  std::lock_guard lock(hb_mu_);
  for (Ticker* t : tickers_) t->Stop();
}

}  // namespace vx
