/*
 * Turns a bootstrap configuration into a connected Agent: it prepares the directories, builds the
 * API client from the server info file, logs in, stores the token, then checks in, pings and
 * reports health. Control runs straight down, and apart from storing the token JSON, the first
 * step to fail ends it with an error. The Agent is built last, so a caller never receives one that
 * is only partly connected. Directories and token files already written stay on disk after a later
 * failure.
 */
#include "pkg/agent/agent.h"

#include <filesystem>

#include <glog/logging.h>

#include "pkg/api/api.h"
#include "pkg/apiendpoint/endpoints.h"
#include "pkg/auth/login.h"
#include "pkg/common/files.h"
#include "pkg/util/json_file.h"

namespace vx {
namespace fs = std::filesystem;

Agent::Agent(MainConfig main, std::unique_ptr<Framework> framework, std::shared_ptr<api::VantrixoApi> api)
    : main_(std::move(main)), framework_(std::move(framework)), api_(std::move(api)) {}

Agent::~Agent() = default;

Result<std::shared_ptr<Agent>> Bootstrap(AgentBootstrapConfig config, const BootstrapOptions& options) {
  // Refers into `config`, whose other members are moved out next; Main itself is not moved and
  // stays valid to the end.
  const MainConfig& main = config.Main;
  auto framework = std::make_unique<Framework>(std::move(config.Modules), std::move(config.FailureHandlers),
                                               std::move(config.ConfigLoader), options.tickers);

  if (!FileExists(main.EtcDir)) return Fail("config directory [{}] does not exist", main.EtcDir);
  // Only a directory made here gets mode 0700; an existing one keeps its mode.
  if (!FileExists(main.VarDir)) {
    if (auto s = MkdirAll(main.VarDir, 0700); !s) return std::unexpected(s.error());
  }
  // With the path operator an absolute file name in `options` replaces the directory instead of
  // being appended to it.
  const std::string server_info_path = (fs::path(main.EtcDir) / options.server_info_file).string();
  const std::string token_json_path = (fs::path(main.VarDir) / options.token_json_file).string();
  const std::string token_path = (fs::path(main.VarDir) / options.token_file).string();

  auto info = ParseJsonFile<api::ServerInfo>(server_info_path);
  if (!info) return std::unexpected(info.error());
  api::ApiOptions api_options;
  api_options.Timeout = options.http_timeout;
  auto client = std::make_shared<api::VantrixoApi>(main.ApiUrl, *info, main.VarDir, api_options);

  LOG(INFO) << "Connecting to Vantrixo Central [" << main.ApiUrl << "].";
  auto token = auth::Login(*client, info->License, info->IsWindows);
  if (!token) return std::unexpected(token.error());

  nlohmann::ordered_json token_json = *token;
  (void)ReplaceFile(token_json_path, token_json.dump(1, '\t'), 0600);  // a failure here is not fatal

  // An existing token file is left as it is. Otherwise it is derived from the JSON on disk, not
  // from `token`, so the write failure ignored above becomes fatal here if that file cannot be
  // read.
  if (!FileExists(token_path)) {
    auto content = GetContent(token_json_path);
    if (!content) return std::unexpected(content.error());
    if (auto s = ReplaceFile(token_path, ProcessToken(*content), 0600); !s) return std::unexpected(s.error());
  }
  LOG(INFO) << "Successfully logged in with license key.";

  if (auto r = apiendpoint::CheckIn(*client, info->License, info->AppId, info->HostName, info->Type); !r) {
    return std::unexpected(r.error());
  }
  LOG(INFO) << "Checked in with hostname [" << info->HostName << "].";
  if (auto r = apiendpoint::Ping(*client); !r) return std::unexpected(r.error());
  LOG(INFO) << "API pinged.";
  if (auto r = apiendpoint::SendSystemHealth(*client, 0, info->HostName, 1.0F, 1.0F, 1.0F); !r) {
    return std::unexpected(r.error());
  }
  LOG(INFO) << "System health report sent to Vantrixo Central.";
  LOG(INFO) << "Agent bootstrapped.";
  // `main` is copied, while the framework and client are handed over to the Agent.
  return std::make_shared<Agent>(main, std::move(framework), std::move(client));
}

}  // namespace vx
