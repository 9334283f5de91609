#pragma once
// serverInfo.json, rebuilt at every start from the main agent's identity files
// in the configuration directory:
//   app_id        the application id as text
//   agent.key     "name = value" lines; the provisioning key is "provision_key"
//   license.json  {"licenseKey": text, "type": text, "associationId": integer}

#include <chrono>
#include <string>

#include "pkg/util/error.h"

namespace vx::app {

struct ServerInfoSources {
  std::string app_id_file = "app_id";
  std::string key_file = "agent.key";
  std::string license_file = "license.json";
  std::chrono::milliseconds retry_delay{std::chrono::seconds(5)};
};

// Waits (retrying every retry_delay) while an identity value is empty; fails
// at once when the application-id or key file is missing or holds no key.
[[nodiscard]] Status createServerInfoJson(const std::string& path, const std::string& api_url,
                                          const std::string& var_dir, const std::string& etc_dir,
                                          const ServerInfoSources& sources = {});

// The value of `name` in "name = value" lines; '#' starts a comment line.
[[nodiscard]] Result<std::string> ExtractKeyValue(const std::string& content, const std::string& name);

}  // namespace vx::app
