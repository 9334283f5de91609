#pragma once
// The agent: what the bootstrap publishes once the central service has
// accepted this server (main configuration, the module runner, the API client).

#include <memory>
#include <string>
#include <vector>

#include "pkg/agent/main_config.h"
#include "pkg/modules/framework.h"
#include "pkg/modules/module.h"
#include "pkg/task/ticker.h"
#include "pkg/util/error.h"

namespace vx {

namespace api {
class VantrixoApi;
}

struct AgentBootstrapConfig {
  MainConfig Main;
  std::vector<ModuleRef> Modules;
  std::vector<FailureHandler> FailureHandlers;
  ConfigLoaderFn ConfigLoader;
  bool IsWindows = false;
};

// Settings of the bootstrap that tests change.
struct BootstrapOptions {
  TickerFactory tickers = RealTickers();
  std::chrono::seconds http_timeout{30};
  // Names of the agent's files.
  std::string server_info_file = "serverInfo.json";
  std::string token_json_file = "token.json";
  std::string token_file = "token";
};

class Agent {
 public:
  Agent(MainConfig main, std::unique_ptr<Framework> framework, std::shared_ptr<api::VantrixoApi> api);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  [[nodiscard]] const MainConfig& main_config() const { return main_; }
  [[nodiscard]] Framework& framework() { return *framework_; }
  [[nodiscard]] const std::shared_ptr<api::VantrixoApi>& api() const { return api_; }

 private:
  const MainConfig main_;
  const std::unique_ptr<Framework> framework_;
  const std::shared_ptr<api::VantrixoApi> api_;
};

// Logs in to the central service, stores the token files, checks in, pings and
// reports health. On success the agent is ready to Start().
[[nodiscard]] Result<std::shared_ptr<Agent>> Bootstrap(AgentBootstrapConfig config,
                                                       const BootstrapOptions& options = {});

}  // namespace vx
