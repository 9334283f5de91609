#pragma once
// The suite's local message queue (a Redis server) as a supervised service.
// Besides starting it, the manager gives the queue a password of its own: the
// placeholder that the package ships is replaced in the server's
// configuration file, and the password is published, obscured, in the
// password file that the command channel reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/supervision/service_manager.h"

namespace vx {

// The queue's settings. Its start arguments and health probe follow from
// ConfPath and SocketPath below, and MqManager sets them.
[[nodiscard]] ServiceSpec MqSpec();

struct MqManagerOptions {
  ServiceSpec service = MqSpec();
  ServiceHost::Options hostView;
  PackageManager::Options packages;

  // The queue's address; not read here.
  std::string Host = "unix:///var/lib/vantrixo/mq.sock";
  // The health probe: the queue is healthy while this socket exists.
  std::string SocketPath = "/var/lib/vantrixo/mq.sock";
  std::string PasswordPath = "/var/lib/vantrixo/mqpass";
  std::string ConfPath = "/opt/vantrixo-mq/etc/redis.conf";
  // The server's command-line client; not read here.
  std::string CliPath = "/opt/vantrixo-mq/bin/vantrixo-mq-cli";
  // Removed by Reset.
  std::string DataDir = "/opt/vantrixo-mq/lib";
  // What the package puts in the configuration file before a real password
  // is chosen; it counts as no password.
  std::string PlaceholderPassword = "changeme";

  // Before starting a queue that was stopped for being unhealthy.
  std::chrono::milliseconds restartPause{std::chrono::seconds(5)};
  // One byte of the system's cryptographic random source; empty: getrandom(2).
  std::function<Result<uint8_t>()> randomByte;
};

class MqManager final : private ServiceLifecycle {
 public:
  MqManager(MqManagerOptions options, CommandRunner& runner, Container& container);

  const std::string Host;
  const std::string PasswordPath;
  const std::string ConfPath;
  const std::string CliPath;

  [[nodiscard]] ServiceManager& Supervisor() { return supervisor_; }

  // Starts a stopped queue (after renewing or republishing its password), or
  // restarts a running one that has stray processes or no socket.
  [[nodiscard]] bool StartService() { return supervisor_.StartService(); }
  // Stops the queue, removes its data directory (an empty one is put back)
  // and starts it again.
  void Reset() { supervisor_.Reset(); }

  // A new password unless the configuration file holds a real one; either way
  // the password file is written. Fails only when no password could be made.
  [[nodiscard]] Status GeneratePassword();
  [[nodiscard]] Result<std::string> GetPasswordFromConfFile();

  // Letters and digits only; an error when the random source fails.
  [[nodiscard]] Result<std::string> randomPassword();
  [[nodiscard]] Result<int> randInt(int min, int max);
  [[nodiscard]] Status passwordChangeInConfFile(const std::string& password);
  [[nodiscard]] Status writePasswordPath(const std::string& password);
  [[nodiscard]] static Status deleteDirectory(const std::string& path);

 private:
  [[nodiscard]] bool Start(CancelContext& cancel) override;
  void Reset(CancelContext& cancel) override;
  bool StartStopped();
  [[nodiscard]] const std::string& name() const { return supervisor_.Spec().ProcessName; }

  const std::string dataDir_;
  const std::string placeholderPassword_;
  const std::chrono::milliseconds restartPause_;
  const std::function<Result<uint8_t>()> randomByte_;
  ServiceDriver driver_;
  ServiceHost host_;
  // Last: its heartbeat ends before the rest goes.
  ServiceManager supervisor_;
};

[[nodiscard]] std::shared_ptr<MqManager> NewMqManager(MqManagerOptions options, CommandRunner& runner,
                                                      Container& container);

}  // namespace vx
