#include "app_linux/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <glog/logging.h>

#include "app_linux/admin.h"
#include "app_linux/lifecycle.h"
#include "internal/modules/processanalysis/status/status_report.h"
#include "pkg/common/files.h"
#include "pkg/util/exec.h"
#include "pkg/util/flags.h"
#include "pkg/util/json_file.h"
#include "pkg/util/logging.h"
#include "pkg/util/strings.h"
#include "pkg/util/thread_annotations.h"

namespace vx::app {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kShutdownLimit{10};

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  return set;
}

// What the signal watcher shares with Main. The watcher outlives Main's frame
// when the start fails and Main returns: it holds its own copies, and the
// lifecycle only while Main still owns it.
struct WatchState {
  Mutex mu;
  Lifecycle* lifecycle GUARDED_BY(mu) = nullptr;  // null once Main has returned
};

// Watches for the shutdown signals on a thread of its own; the first one runs
// the registered shutdown steps on a worker and ends the process within the
// limit whatever those steps do.
[[noreturn]] void WatchSignals(const sigset_t set, const std::string& pid_file, const int pid_fd,
                               const std::shared_ptr<WatchState>& state) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {}
  // Held until the process ends, so the lifecycle cannot go away under its steps.
  MutexLock hold(state->mu);
  if (state->lifecycle == nullptr) {
    // The start failed and the process is already on its way out.
    removeOwnPidFile(pid_file, pid_fd);
    logging::Flush();
    std::_Exit(0);
  }
  Lifecycle& lifecycle = *state->lifecycle;
  LOG(INFO) << "Caught signal: " << SignalText(sig) << ". Shutting down...";
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([&lifecycle, done] {
    lifecycle.RunShutdownSteps();
    done->set_value();
  }).detach();
  if (finished.wait_for(kShutdownLimit) == std::future_status::ready) {
    LOG(INFO) << "Graceful shutdown complete";
  } else {
    LOG(WARNING) << "Shutdown timeout reached, forcing exit";
  }
  removeOwnPidFile(pid_file, pid_fd);
  logging::Flush();
  // Module threads are still running: skip static destructors.
  std::_Exit(0);
}

}  // namespace

namespace {

// The positive process id the file open as `fd` names, or 0.
long long PidIn(int fd) {
  std::string content;
  char buf[256];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0 || content.size() > 4096) break;
    content.append(buf, static_cast<size_t>(n));
    at += n;
  }
  const std::string text = TrimSpace(content);
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() && pid > 0 ? pid : 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<UniqueFd> ensureSingleInstance(const std::string& pid_file, const std::string& proc_root) {
  // A file removed or replaced between the open and the lock is opened again:
  // the lock must be on the file that the path names.
  for (int attempt = 0; attempt < 5; ++attempt) {
    UniqueFd fd(::open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return UniqueFd{};  // cannot be opened: left as it is
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return UniqueFd{};
      if (const long long pid = PidIn(fd.get()); pid > 0) return Fail("already running (PID {})", pid);
      return Fail("already running (PID file {} is locked by an instance that is still starting)", pid_file);
    }
    struct stat held{}, named{};
    if (::fstat(fd.get(), &held) != 0 || ::stat(pid_file.c_str(), &named) != 0 || !SameFile(held, named)) continue;
    // Unlocked, yet naming a live process (an instance that does not lock, or
    // any other process: its identity is not checked). This very process is
    // not another instance: a predecessor's PID can come back after a restart.
    const long long pid = PidIn(fd.get());
    if (pid > 0 && pid != ::getpid() && FileExists(proc_root + "/" + std::to_string(pid))) {
      return Fail("already running (PID {})", pid);
    }
    // Stale, empty or not a number: emptied, and this instance's from here on.
    if (::ftruncate(fd.get(), 0) != 0) return Fail("error emptying PID file: {}", ErrnoText(errno));
    return fd;
  }
  return Fail("PID file {} keeps being replaced", pid_file);
}

Status createConfigFileMain(const std::string& path) {
  if (FileExists(path)) return Ok();
  if (auto f = CreateFile(path); !f) return std::unexpected(f.error());
  nlohmann::ordered_json j;
  j["apiUrl"] = kDefaultApiUrl;
  j["etcDir"] = kDefaultEtcDir;
  j["varDir"] = kDefaultVarDir;
  return WriteFile(path, j.dump(4), 0644);
}

void printConfig(const MainConfig& config) {
  try {
    LOG(INFO) << "Configuration loaded: " << logging::Layout{ToOrderedJson(config).dump(2)};
  } catch (const std::exception& e) {
    LOG(INFO) << "Error: Failed to marshal config: " << e.what();
  }
}

Status createPidFile(const std::string& pid_file, int pid, int locked_fd) {
  if (locked_fd >= 0) {
    // Written in place: a new file would not carry the lock.
    const std::string text = std::to_string(pid);
    if (::ftruncate(locked_fd, 0) != 0 ||
        ::pwrite(locked_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::fchmod(locked_fd, 0644) != 0) {
      return Fail("error writing PID file: {}", ErrnoText(errno));
    }
    return Ok();
  }
  if (FileExists(pid_file)) (void)RemoveFile(pid_file);
  if (auto s = WriteFile(pid_file, std::to_string(pid), 0644); !s) {
    return Fail("error writing PID file: {}", s.error());
  }
  return Ok();
}

void removeOwnPidFile(const std::string& pid_file, int locked_fd) {
  struct stat named{};
  if (::stat(pid_file.c_str(), &named) != 0) return;
  if (locked_fd >= 0) {
    struct stat held{};
    if (::fstat(locked_fd, &held) != 0 || !SameFile(held, named)) return;
  } else {
    auto content = GetContent(pid_file);
    if (!content || TrimSpace(*content) != std::to_string(::getpid())) return;
  }
  ::unlink(pid_file.c_str());
}

Status cgroupAddPid(const std::string& cgroup_procs, int pid) {
  if (!FileExists(cgroup_procs)) return Ok();
  return WriteFile(cgroup_procs, std::to_string(pid), 0644);
}

namespace {

// One run of the daemon: what the start steps build and the teardown takes
// apart again.
struct DaemonRun {
  const std::string& version;
  const std::vector<std::string>& args;
  const DaemonPaths& paths;
  const Lifecycle::Options& lifecycle_options;
  sigset_t signals{};
  FlagSet flags{"vantrixo-process-analysis"};
  int pid_fd = -1;  // never closed once taken: the lock lasts as long as the process
  std::unique_ptr<Lifecycle> lifecycle;
  MainConfig config;
  // Undoes what the steps reached, newest first, on every way out of Main.
  std::vector<std::function<void()>> teardown;

  // A failed start: the error on standard error, exit status 2.
  int Failed(const Error& e) const {
    std::cerr << e.message() << std::endl;
    return 2;
  }
};

// A start step answers an exit status when the start ends there (a one-shot
// command, or a failure), nothing when the next step follows.
using StartStep = std::optional<int> (*)(DaemonRun&);

std::optional<int> BlockSignals(DaemonRun& run) {
  // Every thread started from here on inherits the blocked set, so only the
  // watcher ever receives a shutdown signal.
  run.signals = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &run.signals, nullptr);
  (void)::signal(SIGPIPE, SIG_IGN);
  return std::nullopt;
}

std::optional<int> OpenLog(DaemonRun& run) {
  // The log holds every user's titles and paths: the directory is root's and
  // closed to others (a group may read, see README); a link or another user's
  // directory at its name is not used.
  if (auto dir = OpenOwnDirectory(run.paths.log_dir, 0750, 0770); !dir) {
    LOG(INFO) << "Error: Cannot create log directory: " << dir.error();
  } else {
    logging::RotationOptions rotation;
    rotation.file = run.paths.log_file;
    if (auto s = logging::UseLogFile(rotation); !s) LOG(ERROR) << "Error: Cannot open log file: " << s.error();
  }
  return std::nullopt;
}

// The command line, and the one-shot commands that end here.
std::optional<int> ParseCommandLine(DaemonRun& run) {
  FlagSet& flags = run.flags;
  flags.Bool("version", false, "Show version");
  flags.Bool("standalone", false, "Register dependencies with MQ and Dispatcher");
  flags.Bool("report-only", false,
             "Decide as usual, but only log and count what would be done (no kills, signatures or incidents)");
  flags.Bool("status", false, "Print the running daemon's status and counters and exit");
  flags.String("test-rules", "",
               "Decide process titles (the remaining arguments, or standard input one per line) with the rules "
               "file given and exit; the exit status is 0 when the file is valid");
  flags.Bool("check-config", false,
             "Check main.json, the module configuration and the rules file for unknown keys, values of the wrong "
             "type and rules that cannot work, and exit; the exit status is 1 on any error");
  flags.String("replay", "",
               "Decide the processes of a file of raw audit records (ausearch --raw) or ps aux lines (\"-\": standard "
               "input) with the current configuration, print what would be done, and exit; nothing is acted on");
  flags.String("main-json", "/var/lib/vantrixo/main.json",
               "The main configuration that -check-config, -replay and -test-rules read");
  flags.String("module-json", "",
               "The module configuration they read (default: config/ProcessAnalysis.json in main.json's varDir)");
  flags.String("rules-json", "",
               "The rules file -check-config and -replay read (default: ProcessAnalysis/rules.json in varDir)");
  switch (flags.Parse(run.args, std::cerr)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  logging::ApplyStderrFlags();
  if (flags.GetBool("version")) {
    std::cout << "Version: " << run.version << std::endl;
    return 0;
  }
  const ConfigFiles files{.mainJson = flags.IsSet("main-json") ? flags.GetString("main-json") : run.paths.main_json,
                          .moduleJson = flags.GetString("module-json"),
                          .rulesJson = flags.GetString("rules-json")};
  if (flags.IsSet("test-rules")) {
    return TestRulesCommand(flags.GetString("test-rules"), flags.Rest(), std::cin, ::isatty(STDIN_FILENO) == 0,
                            std::cout, files);
  }
  if (flags.GetBool("check-config")) return CheckConfigCommand(files, std::cout);
  if (flags.IsSet("replay")) return ReplayCommand(flags.GetString("replay"), std::cin, std::cout, files);
  if (flags.GetBool("status")) {
    // Read only: a missing or broken main.json is left as it is.
    auto config = ParseJsonFile<MainConfig>(files.mainJson);
    const std::string varDir = config && !config->VarDir.empty() ? config->VarDir : kDefaultVarDir;
    return PrintStatusCommand({.statusFile = processanalysis::StatusFilePath(varDir),
                               .pidFile = run.paths.pid_file,
                               .procLocks = run.paths.proc_root + "/locks",
                               .periodSeconds = processanalysis::WorkerProcessAnalysis::kStatusInterval},
                              std::cout);
  }
  return std::nullopt;
}

std::optional<int> TakeSingleInstance(DaemonRun& run) {
  auto pid_lock = ensureSingleInstance(run.paths.pid_file, run.paths.proc_root);
  if (!pid_lock) {
    LOG(INFO) << "Exiting: " << pid_lock.error();
    return 1;
  }
  run.pid_fd = pid_lock->release();
  run.teardown.push_back([&run] { removeOwnPidFile(run.paths.pid_file, run.pid_fd); });
  return std::nullopt;
}

std::optional<int> WatchShutdownSignals(DaemonRun& run) {
  run.lifecycle = std::make_unique<Lifecycle>(run.lifecycle_options);
  auto watch = std::make_shared<WatchState>();
  {
    MutexLock lock(watch->mu);
    watch->lifecycle = run.lifecycle.get();
  }
  std::thread([signals = run.signals, pid_file = run.paths.pid_file, pid_fd = run.pid_fd, watch] {
    WatchSignals(signals, pid_file, pid_fd, watch);
  }).detach();
  // Before the lifecycle goes: a watcher already shutting down keeps it until
  // the process ends.
  run.teardown.push_back([watch] {
    MutexLock lock(watch->mu);
    watch->lifecycle = nullptr;
  });
  run.teardown.push_back([&run] { run.lifecycle->RunShutdownSteps(); });
  LOG(INFO) << "Starting Vantrixo Process Analysis";
  return std::nullopt;
}

std::optional<int> ReadMainConfig(DaemonRun& run) {
  if (auto s = createConfigFileMain(run.paths.main_json); !s) return run.Failed(s.error());
  LOG(INFO) << "Creating config file main: " << run.paths.main_json;
  auto config = ParseJsonFile<MainConfig>(run.paths.main_json);
  if (!config) return run.Failed(config.error());
  run.config = *config;
  // Unknown keys are ignored, but never in silence: a misspelt key would
  // otherwise leave its setting at the default unnoticed.
  if (auto text = ReadJsonFileText(run.paths.main_json)) {
    auto problems = CheckJsonText(*text, MainConfigSchema());
    for (const auto& p : run.lifecycle->configHealth().SetProblems(run.paths.main_json, std::move(problems))) {
      LOG(ERROR) << "Error: " << run.paths.main_json << ": " << p.Text();
    }
  }
  const bool inFile = run.config.ReportOnly;
  if (run.flags.GetBool("report-only")) run.config.ReportOnly = true;
  LOG(INFO) << "Mode: "
            << (!run.config.ReportOnly ? "enforcing"
                : inFile               ? "report-only (\"reportOnly\" in main.json)"
                                       : "report-only (the -report-only option)");
  return std::nullopt;
}

// Identity, shared services, the bootstrap and the module runner.
std::optional<int> StartAgent(DaemonRun& run) {
  if (auto s = run.lifecycle->Start(run.config, run.flags.GetBool("standalone")); !s) return run.Failed(s.error());
  return std::nullopt;
}

// Written only once the agent runs.
std::optional<int> WritePidFile(DaemonRun& run) {
  if (auto s = createPidFile(run.paths.pid_file, static_cast<int>(::getpid()), run.pid_fd); !s) {
    return run.Failed(s.error());
  }
  (void)cgroupAddPid(run.paths.cgroup_procs, static_cast<int>(::getpid()));
  return std::nullopt;
}

// The command line comes before the log: a one-shot command (version, help,
// status, the rule tester, a bad option) ends there and writes nothing to
// the host.
constexpr StartStep kStartSteps[] = {BlockSignals,         ParseCommandLine, OpenLog,    TakeSingleInstance,
                                     WatchShutdownSignals, ReadMainConfig,   StartAgent, WritePidFile};

}  // namespace

int Main(const std::string& version, const std::vector<std::string>& args, const DaemonPaths& paths,
         const Lifecycle::Options& lifecycle_options) {
  DaemonRun run{.version = version, .args = args, .paths = paths, .lifecycle_options = lifecycle_options};
  for (StartStep step : kStartSteps) {
    if (const std::optional<int> status = step(run)) {
      for (auto undo = run.teardown.rbegin(); undo != run.teardown.rend(); ++undo) (*undo)();
      logging::Flush();
      return *status;
    }
  }
  // From here on only the signal watcher ends the process.
  for (;;) ::pause();
}

}  // namespace vx::app
