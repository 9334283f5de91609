/*
 * Runs the message queue as a supervised service and keeps its password in step between the
 * server's configuration file and the password file. MqManager hands itself to supervisor_ as the
 * lifecycle, so the public StartService and Reset go to the supervisor, while the private Start
 * and Reset hold the steps particular to the queue. Start loops until the queue is healthy or
 * cannot be started, and each start of a stopped queue goes through GeneratePassword first. Reset
 * stops the server, empties its data directory and ends in the same Start.
 */
#include "pkg/supervision/mq_manager.h"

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
#include "pkg/util/json_file.h"
#include "pkg/util/strings.h"

namespace vx {
namespace {

constexpr std::string_view kPasswordChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr int kPasswordLength = 8;

// Flags of 0 make getrandom wait until the kernel's random pool is ready. A call interrupted by a
// signal is repeated, and any other failure is returned, so no password is built from the initial
// zero.
Result<uint8_t> SystemRandomByte() {
  uint8_t b = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&b, 1, 0);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return Fail("could not read the random source: {}", n < 0 ? ErrnoText(errno) : "short read");
  }
}

// The server with its configuration file, daemonized; healthy while its socket exists.
ServiceSpec QueueSpec(ServiceSpec spec, const std::string& confPath, const std::string& socketPath) {
  // Replaces any StartArgs and CheckHealth that the caller put in options.service. The probe
  // captures the socket path by value because it outlives this call.
  spec.StartArgs = {confPath, "--daemonize", "yes"};
  spec.CheckHealth = [socketPath] { return FileExists(socketPath); };
  return spec;
}

}  // namespace

ServiceSpec MqSpec() {
  ServiceSpec s;
  s.BinaryPath = "/opt/vantrixo-mq/bin/vantrixo-mq-server";
  s.PackageName = "vantrixo-mq";
  s.ProcessName = "vantrixo-mq";
  s.LatestReleasePackage = "1.0.3";
  s.RestartOnExit = true;
  s.PidFilePath = "/var/run/vantrixo-mq.pid";
  s.MaxFailures = 2;
  s.LogPath = "/opt/vantrixo-mq/vantrixo-mq.log";
  return s;
}

// Members are initialized in the order the header declares them, so ConfPath already holds its
// value when QueueSpec reads it; options.ConfPath has been moved from by then. SocketPath has no
// member and is taken straight from the options.
MqManager::MqManager(MqManagerOptions options, CommandRunner& runner, Container& container)
    : Host(std::move(options.Host)),
      PasswordPath(std::move(options.PasswordPath)),
      ConfPath(std::move(options.ConfPath)),
      CliPath(std::move(options.CliPath)),
      dataDir_(std::move(options.DataDir)),
      placeholderPassword_(std::move(options.PlaceholderPassword)),
      restartPause_(options.restartPause),
      randomByte_(options.randomByte ? std::move(options.randomByte) : SystemRandomByte),
      driver_(runner, container, std::move(options.packages)),
      host_(std::move(options.hostView)),
      supervisor_(QueueSpec(std::move(options.service), ConfPath, options.SocketPath), driver_, host_, this) {}

std::shared_ptr<MqManager> NewMqManager(MqManagerOptions options, CommandRunner& runner, Container& container) {
  return std::make_shared<MqManager>(std::move(options), runner, container);
}

// ---- start ----

bool MqManager::StartStopped() {
  LOG(INFO) << "🚀 Starting " << name();
  // Never start the queue with the package's well-known placeholder.
  if (auto s = GeneratePassword(); !s) {
    LOG(ERROR) << "Error: " << s.error();
    return false;
  }
  if (!supervisor_.IsPackageInstalled()) {
    if (!supervisor_.InstallPackage()) return false;
    // A package installed just now brought a configuration file with the
    // placeholder, which the password made above could not go into.
    if (auto s = GeneratePassword(); !s) {
      LOG(ERROR) << "Error: " << s.error();
      return false;
    }
  }
  if (!supervisor_.RunService()) {
    LOG(INFO) << "❌ Failed to run " << name();
    return false;
  }
  if (!supervisor_.IsRunning()) return false;
  LOG(INFO) << "✅ " << name() << " started successfully";
  return true;
}

bool MqManager::Start(CancelContext& cancel) {
  bool restarting = false;
  for (;;) {
    if (!supervisor_.IsRunning()) {
      const bool started = StartStopped();
      if (!started && restarting) LOG(ERROR) << "❌ Failed to restart " << name();
      return started;
    }

    bool restart = false;
    // A failed search for stray processes is only logged and does not cause a restart by itself;
    // the health probe then decides. When strays are found, the probe is skipped.
    if (auto rogue = supervisor_.GetRoguePids(); !rogue) {
      LOG(ERROR) << fmt::format("❌ Could not get {} processes: {}", name(), rogue.error());
    } else if (!rogue->empty()) {
      LOG(INFO) << fmt::format("There are [{}] rouge {} processes", rogue->size(), name());
      restart = true;
    }
    if (!restart) restart = !supervisor_.ProbeHealth();
    if (!restart) {
      LOG(INFO) << "✅ " << name() << " is already running";
      return true;
    }
    // A queue that stays unhealthy after being stopped would otherwise keep
    // the heartbeat here past the daemon's shutdown.
    if (restarting && cancel.Cancelled()) {
      LOG(ERROR) << "❌ Failed to restart " << name();
      return false;
    }
    LOG(INFO) << fmt::format("🚨 {} is running but not healthy! Restarting in 5 seconds.", name());
    // Neither result is checked, since the next pass looks again at whether the queue runs. A
    // cancelled pause merely ends early: the loop still goes round, so a queue that was just
    // stopped is started again instead of being left down.
    supervisor_.StopProcesses(cancel);
    (void)ServiceHost::Pause(restartPause_, cancel);
    restarting = true;
  }
}

// ---- reset ----

void MqManager::Reset(CancelContext& cancel) {
  LOG(INFO) << "🔄 Resetting " << name() << "...";
  // The data goes only while no server uses it; the queue is started again after.
  const bool stopped = !supervisor_.IsRunning() || supervisor_.StopProcesses(cancel);
  if (!stopped) {
    LOG(INFO) << fmt::format("❌ Could not delete directory: {}", dataDir_);
  } else if (struct stat st{}; ::lstat(dataDir_.c_str(), &st) == 0) {
    // The lstat above comes before the removal because owner and mode are lost with the directory.
    // If the path is a symbolic link, only the link is removed, not its target, and nothing is put
    // back.
    if (auto s = deleteDirectory(dataDir_); !s) {
      LOG(INFO) << s.error();
    } else if (S_ISDIR(st.st_mode)) {
      // The server refuses to start without its data directory: an empty one
      // as it was.
      (void)::mkdir(dataDir_.c_str(), 0700);
      // Owner and mode are set through a descriptor opened without following links, so they apply
      // to a real directory at this path. The mask 07777 drops the file type bits: 040750 becomes
      // 0750.
      if (UniqueFd fd(::open(dataDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); fd.valid()) {
        (void)::fchown(fd.get(), st.st_uid, st.st_gid);
        (void)::fchmod(fd.get(), st.st_mode & 07777);
      }
    }
  }
  (void)Start(cancel);
}

Status MqManager::deleteDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail("❌ Could not delete directory: {}", path);
  LOG(INFO) << "✅ Successfully deleted directory: " << path;
  return Ok();
}

// ---- password ----

Status MqManager::GeneratePassword() {
  // The configuration file decides: a real password there is kept and copied to the password file
  // again, which also restores a lost copy. An unreadable file, a missing block, an empty value
  // and the placeholder all lead to a new password.
  auto configured = GetPasswordFromConfFile();
  const std::string current = configured ? TrimSpace(*configured) : "";
  if (configured && !current.empty() && current != placeholderPassword_) {
    if (auto s = writePasswordPath(current); !s) LOG(INFO) << "Error: " << s.error();
    return Ok();
  }
  auto fresh = randomPassword();
  if (!fresh) return Fail("could not make a password for {}: {}", name(), fresh.error());
  // A failed write is only logged, because before the package is installed there may be no
  // configuration file to change. StartStopped calls this again after installing, and the password
  // made then overwrites the earlier one in the password file.
  if (auto s = passwordChangeInConfFile(*fresh); !s) LOG(INFO) << s.error();
  if (auto s = writePasswordPath(*fresh); !s) LOG(INFO) << "Error: " << s.error();
  return Ok();
}

Result<std::string> MqManager::GetPasswordFromConfFile() {
  auto content = GetContent(ConfPath);
  if (!content) return Fail("Error: {}", content.error());
  // With (?s) the match may span lines, and the lazy group stops before the whitespace ahead of
  // the end marker. A block whose middle line is "requirepass changeme" yields "changeme".
  static const RE2 re(R"((?s)# Redis password start\s*requirepass\s+(.+?)\s*# Redis password end)");
  std::string password;
  if (!RE2::PartialMatch(*content, re, &password)) return Fail("Error: No password found in {}", ConfPath);
  return TrimSpace(password);
}

Status MqManager::passwordChangeInConfFile(const std::string& password) {
  auto content = GetContent(ConfPath);
  if (!content) return Fail("Error: {}", content.error());
  // The match includes both marker lines, so the replacement has to write them back, or later
  // calls could no longer find the block.
  static const RE2 re(R"((?s)# Redis password start.*?# Redis password end)");
  std::string rewrite = "# Redis password start\nrequirepass ";
  // Backslashes are the rewrite's escape character.
  for (char c : password) {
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
  // Both bounds are included, and one byte limits the span to 256 values. For randInt(0, 61), a
  // byte of 200 gives 200 % 62 = 14, which randomPassword turns into "o".
  return min + static_cast<int>(*b) % (max - min + 1);
}

Result<std::string> MqManager::randomPassword() {
  std::string out;
  for (int i = 0; i < kPasswordLength; ++i) {
    auto pos = randInt(0, static_cast<int>(kPasswordChars.size()) - 1);
    if (!pos) return Fail(pos.error());
    out += kPasswordChars[static_cast<size_t>(*pos)];
  }
  return out;
}

}  // namespace vx
