/*
 * Reads and writes the server record as JSON; both directions spell the same seven keys, so a
 * renamed key has to change in both or a written record no longer reads back in full.
 */
#include "pkg/api/server_info.h"

#include "pkg/util/json_file.h"

namespace vx::api {

void from_json(const nlohmann::json& j, ServerInfo& s) {
  JsonField(j, "appId", s.AppId);
  JsonField(j, "associationId", s.AssociationId);
  JsonField(j, "hostName", s.HostName);
  JsonField(j, "license", s.License);
  JsonField(j, "provisionKey", s.ProvisionKey);
  JsonField(j, "type", s.Type);
  JsonField(j, "isWindows", s.IsWindows);
}

void to_json(nlohmann::ordered_json& j, const ServerInfo& s) {
  // Starts from an empty object, so whatever j held before is dropped.
  j = nlohmann::ordered_json::object();
  j["appId"] = s.AppId;
  j["associationId"] = s.AssociationId;
  j["hostName"] = s.HostName;
  j["license"] = s.License;
  j["provisionKey"] = s.ProvisionKey;
  j["type"] = s.Type;
  j["isWindows"] = s.IsWindows;
}

}  // namespace vx::api
