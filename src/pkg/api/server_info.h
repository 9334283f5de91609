#pragma once
// The server information record: who this server is to the central service.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vx::api {

struct ServerInfo {
  std::string AppId;          // "appId"
  int64_t AssociationId = 0;  // "associationId"
  std::string HostName;       // "hostName"
  std::string License;        // "license": the server key used to log in
  std::string ProvisionKey;   // "provisionKey"
  std::string Type;           // "type"
  bool IsWindows = false;     // "isWindows"
};

// Absent or null keys leave fields empty; a wrong type throws.
void from_json(const nlohmann::json& j, ServerInfo& s);
// All seven keys in field order.
void to_json(nlohmann::ordered_json& j, const ServerInfo& s);

}  // namespace vx::api
