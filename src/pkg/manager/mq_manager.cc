/*
 * Runs a queue server as a supervised service and gives it a password of its own. StartService
 * stops a running server that has rogue processes or fails the health probe, then has StartStopped
 * launch it again; the probe only looks for the server's socket path. The password sits between
 * two marker lines in the configuration file, where GeneratePassword reads it, replaces it when it
 * is missing or still the placeholder, and copies it to a second file, so this step comes before
 * the launch. Reset empties the data directory between a stop and a start.
 */
#include "pkg/manager/mq_manager.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>
#include <re2/re2.h>

#include "pkg/common/files.h"
#include "pkg/util/strings.h"

namespace vx {
namespace {

// 62 characters: indexes 0 to 25 are lower case, 26 to 51 upper case and 52 to 61 digits. None is
// white space, a quote or a backslash, so a password made from them stands in the configuration as
// one plain word.
constexpr std::string_view kPasswordChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr int kPasswordLength = 8;

// An empty path and one whose status cannot be read both count as missing; the error_code overload
// keeps the check from throwing.
bool PathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

Result<uint8_t> SystemRandomByte() {
  uint8_t b = 0;
  for (;;) {
    // With flags 0 the call blocks until the kernel's random pool is initialised, and a signal may
    // interrupt it, which is why EINTR tries again.
    const ssize_t n = ::getrandom(&b, 1, 0);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return Fail("could not read the random source: {}", n < 0 ? ErrnoText(errno) : "short read");
  }
}

ServiceSettings Settings(const MqManagerOptions& o) {
  ServiceSettings s;
  s.BinaryPath = o.BinaryPath;
  s.PackageName = o.PackageName;
  s.ProcessName = o.ProcessName;
  s.LatestReleasePackage = o.LatestReleasePackage;
  s.RestartOnExit = o.RestartOnExit;
  s.PidFilePath = o.PidFilePath;
  s.MaxFailures = o.MaxFailures;
  s.LogPath = o.LogPath;
  return s;
}

}  // namespace

// The base class is initialised first and copies its settings; the members then move the rest out
// of options. The probe holds its own copy of the socket path, because options.SocketPath is moved
// away below and the probe outlives options.
MqManager::MqManager(MqManagerOptions options, CommandRunner& runner, Container& container)
    : ServiceManager(
          Settings(options), [socket = options.SocketPath] { return PathExists(socket); }, runner, container,
          options.supervision),
      Host(std::move(options.Host)),
      PasswordPath(std::move(options.PasswordPath)),
      ConfPath(std::move(options.ConfPath)),
      CliPath(std::move(options.CliPath)),
      socketPath_(std::move(options.SocketPath)),
      dataDir_(std::move(options.DataDir)),
      placeholderPassword_(std::move(options.PlaceholderPassword)),
      restartPause_(options.restartPause),
      randomByte_(options.randomByte ? std::move(options.randomByte) : SystemRandomByte) {}

// Supervision ends here and not only in the base destructor, which runs after this class's members
// are gone, while the heartbeat loop could still be using them.
MqManager::~MqManager() { EndSupervision(); }

std::shared_ptr<MqManager> NewMqManager(MqManagerOptions options, CommandRunner& runner, Container& container) {
  return std::make_shared<MqManager>(std::move(options), runner, container);
}

// ---- start ----

bool MqManager::RunService() {
  ExecOptions o;
  o.timeout = supervisionOptions().startTimeout;
  // Waited for until it ends; the daemonized server keeps this output.
  o.output_file = LogPath;
  // Redis lets arguments after the configuration file override it, so the server goes into the
  // background whatever the file says, and the launching process can end within the timeout.
  auto r = runner().Run({BinaryPath, ConfPath, "--daemonize", "yes"}, o);
  if (!r.ok()) {
    LOG(ERROR) << fmt::format("❌ Failed to run {}: {}", ProcessName, *r.error);
    return false;
  }
  return true;
}

bool MqManager::StartStopped() {
  LOG(INFO) << "🚀 Starting " << ProcessName;
  // Never start the queue with the package's well-known placeholder.
  if (auto s = GeneratePassword(); !s) {
    LOG(ERROR) << "Error: " << s.error();
    return false;
  }
  if (!IsPackageInstalled()) {
    if (!InstallPackage()) return false;
    // A package installed just now brought a configuration file with the
    // placeholder, which the password made above could not go into.
    if (auto s = GeneratePassword(); !s) {
      LOG(ERROR) << "Error: " << s.error();
      return false;
    }
  }
  if (!RunService()) {
    LOG(INFO) << "❌ Failed to run " << ProcessName;
    return false;
  }
  // The launcher's success only shows that the server was handed to the background, so the process
  // itself is looked up before the start is reported.
  if (!IsRunning()) return false;
  LOG(INFO) << "✅ " << ProcessName << " started successfully";
  return true;
}

bool MqManager::StartService() {
  bool restarting = false;
  for (;;) {
    // Each round either starts a server that is down and returns, finds it in order and returns,
    // or stops it and goes round again. The stop's own result is not used: this check decides
    // whether the server is really gone.
    if (!IsRunning()) {
      const bool started = StartStopped();
      if (!started && restarting) LOG(ERROR) << "❌ Failed to restart " << ProcessName;
      return started;
    }

    bool restart = false;
    // A failed lookup is only logged; the decision then rests on the health probe below.
    if (auto rogue = GetRoguePids(); !rogue) {
      LOG(ERROR) << fmt::format("❌ Could not get {} processes: {}", ProcessName, rogue.error());
    } else if (!rogue->empty()) {
      LOG(INFO) << fmt::format("There are [{}] rouge {} processes", rogue->size(), ProcessName);
      restart = true;
    }
    if (!restart) restart = !CheckHealthFunc();
    if (!restart) {
      LOG(INFO) << "✅ " << ProcessName << " is already running";
      return true;
    }
    // A queue that stays unhealthy after being stopped would otherwise keep
    // the heartbeat here past the daemon's shutdown.
    if (restarting && OnHeartBeatThread() && SupervisionCancelled()) {
      LOG(ERROR) << "❌ Failed to restart " << ProcessName;
      return false;
    }
    LOG(INFO) << fmt::format("🚨 {} is running but not healthy! Restarting in 5 seconds.", ProcessName);
    stopServiceProcesses();
    Pause(restartPause_);
    restarting = true;
  }
}

// ---- reset ----

void MqManager::Reset() {
  // When the processes cannot be stopped the data stays untouched, but StartService still runs and
  // deals with whatever is left.
  LOG(INFO) << "🔄 Resetting " << ProcessName << "...";
  // The data goes only while no server uses it; the queue is started again after.
  const bool stopped = !IsRunning() || stopServiceProcesses();
  if (!stopped) {
    LOG(INFO) << fmt::format("❌ Could not delete directory: {}", dataDir_);
  } else if (struct stat st{}; ::lstat(dataDir_.c_str(), &st) == 0) {
    // The lstat result taken before the removal supplies the owner and mode for the new directory.
    // A data path that is itself a symbolic link is removed as a link and not replaced by a
    // directory.
    if (auto s = deleteDirectory(dataDir_); !s) {
      LOG(INFO) << s.error();
    } else if (S_ISDIR(st.st_mode)) {
      // The server refuses to start without its data directory: an empty one
      // as it was.
      (void)::mkdir(dataDir_.c_str(), 0700);
      // Owner and mode are set through a descriptor opened without following a link, so they reach
      // a real directory at this name or nothing.
      if (UniqueFd fd(::open(dataDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); fd.valid()) {
        (void)::fchown(fd.get(), st.st_uid, st.st_gid);
        (void)::fchmod(fd.get(), st.st_mode & 07777);
      }
    }
  }
  (void)StartService();
}

Status MqManager::deleteDirectory(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error for remove_all, so it counts as deleted.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail("❌ Could not delete directory: {}", path);
  LOG(INFO) << "✅ Successfully deleted directory: " << path;
  return Ok();
}

// ---- password ----

Status MqManager::GeneratePassword() {
  // A password already set is kept and only copied to PasswordPath, so repeated starts do not
  // change it. An unreadable file, a missing block, an empty value and the placeholder all lead to
  // a new one.
  auto configured = GetPasswordFromConfFile();
  const std::string current = configured ? TrimSpace(*configured) : "";
  if (configured && !current.empty() && current != placeholderPassword_) {
    if (auto s = writePasswordPath(current); !s) LOG(INFO) << "Error: " << s.error();
    return Ok();
  }
  auto fresh = randomPassword();
  if (!fresh) return Fail("could not make a password for {}: {}", ProcessName, fresh.error());
  // Logged and not returned, since before the package is installed there may be no configuration
  // file to change; StartStopped calls again after an installation.
  if (auto s = passwordChangeInConfFile(*fresh); !s) LOG(INFO) << s.error();
  if (auto s = writePasswordPath(*fresh); !s) LOG(INFO) << "Error: " << s.error();
  return Ok();
}

Result<std::string> MqManager::GetPasswordFromConfFile() {
  auto content = GetContent(ConfPath);
  if (!content) return Fail("Error: {}", content.error());
  static const RE2 re(R"((?s)# Redis password start\s*requirepass\s+(.+?)\s*# Redis password end)");
  std::string password;
  // A block whose requirepass is followed by just a space and a newline still matches, with the
  // newline as the captured text; trimming makes it empty, and GeneratePassword treats that as no
  // password.
  if (!RE2::PartialMatch(*content, re, &password)) return Fail("Error: No password found in {}", ConfPath);
  return TrimSpace(password);
}

Status MqManager::passwordChangeInConfFile(const std::string& password) {
  auto content = GetContent(ConfPath);
  if (!content) return Fail("Error: {}", content.error());
  // The lazy match stops at the first end marker, so text between two separate blocks survives.
  static const RE2 re(R"((?s)# Redis password start.*?# Redis password end)");
  std::string rewrite = "# Redis password start\nrequirepass ";
  // Backslashes are the rewrite's escape character.
  for (char c : password) {
    // The password a\1 goes into the rewrite as a\\1 and reaches the file as a\1; unescaped, \1
    // would ask for a capture group that the pattern does not have.
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  rewrite += "\n# Redis password end";
  std::string text = std::move(*content);
  RE2::GlobalReplace(&text, re, rewrite);
  if (auto s = ReplaceFile(ConfPath, text, 0600); !s) return Fail("Error: {}", s.error());
  return Ok();
}

Status MqManager::writePasswordPath(const std::string& password) {
  return ReplaceFile(PasswordPath, ProcessToken(password), 0600);
}

Result<int> MqManager::randInt(int min, int max) {
  auto b = randomByte_();
  if (!b) return Fail(b.error());
  // Both ends are included: for 0 to 61 a byte of 200 gives 200 % 62 = 14. One byte is drawn, so
  // the range must not span more than 256 values.
  return min + static_cast<int>(*b) % (max - min + 1);
}

Result<std::string> MqManager::randomPassword() {
  std::string out;
  for (int i = 0; i < kPasswordLength; ++i) {
    auto pos = randInt(0, static_cast<int>(kPasswordChars.size()) - 1);
    // One failed draw gives up the whole password, so a shorter one is never returned.
    if (!pos) return Fail(pos.error());
    out += kPasswordChars[static_cast<size_t>(*pos)];
  }
  return out;
}

}  // namespace vx
