#pragma once
// The operations of the central API this daemon uses. Each takes the client it
// runs on; none keeps state or logs, every failure goes back to the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/api/api.h"
#include "pkg/phpserialize/php_value.h"
#include "pkg/util/error.h"

namespace vx::apiendpoint {

inline constexpr char kCheckInPath[] = "/v2/agent/check-in";
inline constexpr char kPingPath[] = "/api/ping";
inline constexpr char kSystemHealthPath[] = "/apiDataProvider/systemHealth";
inline constexpr char kConfigByNamePath[] = "/v2/cloudConfig/server/serverConfigurations/byName/";
inline constexpr char kIncidentSavePath[] = "/v2/services/process-analysis/save";

struct CheckInRequestDto {
  std::string License;   // "license"
  std::string AppId;     // "appId"
  std::string HostName;  // "hostName"
  std::string Type;      // "type"
};
void from_json(const nlohmann::json& j, CheckInRequestDto& d);
// Keys in the order license, appId, hostName, type.
void to_json(nlohmann::ordered_json& j, const CheckInRequestDto& d);

struct CheckInResponse {
  CheckInRequestDto Id;    // "id"
  nlohmann::json Message;  // "message"
  bool Status = false;     // "status"
};
void from_json(const nlohmann::json& j, CheckInResponse& r);

[[nodiscard]] Result<CheckInResponse> CheckIn(api::VantrixoApi& api, const std::string& key, const std::string& appId,
                                              const std::string& hostName, const std::string& keyType);

// V1 liveness call; only server_name and app_uuid are sent.
[[nodiscard]] Result<phpserialize::PhpStringMap> Ping(api::VantrixoApi& api);

// V1 health report; loads are written as "%f" writes them (1.000000).
[[nodiscard]] Result<phpserialize::PhpStringMap> SendSystemHealth(api::VantrixoApi& api, int badBotCount,
                                                                  const std::string& currentHostName, float load1,
                                                                  float load5, float load15);

// Path of "<dataDir>/config/<module>_config.json". The module's cloud
// configuration is downloaded into it when forced or when the file is
// missing: the answer's "result" object alone, keys sorted, two-blank indent.
[[nodiscard]] Result<std::string> V2CloudConfigServerServerConfigurationsByName(
    api::VantrixoApi& api, const std::string& dataDir, const std::string& moduleName, bool forceDownload,
    std::optional<api::Headers> headers = std::nullopt);

// Whether the central service enables the module for this server. `headers`
// is not used.
[[nodiscard]] Result<bool> V2CloudConfigServerServerIdModuleModuleNameIsEnabled(api::VantrixoApi& api,
                                                                                const std::string& moduleName,
                                                                                int64_t serverId,
                                                                                const api::Headers& headers = {});

// Saves incidents; an empty list sends nothing and fails with "empty incidents".
// `headers` go along with the request (the body's own members stay as they are).
[[nodiscard]] Result<nlohmann::json> V2ServicesProcessAnalysisSave(api::VantrixoApi& api,
                                                                   const std::vector<api::JsonBody>& incidents,
                                                                   const api::Headers& headers = {});

}  // namespace vx::apiendpoint
