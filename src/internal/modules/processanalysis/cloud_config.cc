/*
 * Fetches the module's cloud configuration into a file, repairs that file in place and has the
 * worker state load it. DownloadConfig runs these steps in order, so the reload reads what
 * configFixIfEmpty has written. The repair works on the whole parsed document: numbers are
 * normalised, exclusion lists filled in, and the text is written back even if no list was missing.
 */
#include "internal/modules/processanalysis/cloud_config.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "pkg/apiendpoint/endpoints.h"
#include "pkg/common/files.h"
#include "pkg/util/config_filter.h"
#include "pkg/util/json_file.h"

namespace vx::processanalysis {
namespace {

const std::vector<std::string>& DefaultExcludedUsers() {
  static const std::vector<std::string> v = {"root", "wp-toolkit", "vantrixo", "psaadm", "roundcube_sysuser"};
  return v;
}

const std::vector<std::string>& DefaultExcludedCommands() {
  static const std::vector<std::string> v = {"php.*artisan ", "magento .*cron:run",
                                             "wp-toolkit/plib/vendor/wp-cli/wpt-wp-cli.php", "wp-cron.php",
                                             "crons/cron.php"};
  return v;
}

// False for null, other non-arrays, an empty array and [1, 2]; true for [1, ""], since an empty
// string still counts as text.
bool HasTextElement(const nlohmann::json& j) {
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (e.is_string()) return true;
  }
  return false;
}

// Numbers go back as the 64-bit floats they decode to, whole ones without a
// fraction: 1.0 is written 1 and 1e3 1000.
void NumbersAsDecoded(nlohmann::json& root) {
  // An explicit stack replaces recursion. The stored pointers stay valid because only numbers are
  // overwritten and no container changes size.
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_number()) {
      const double d = v->get<double>();
      // The bounds keep the cast defined: 2^63 does not fit int64_t, so it stays a float, as does
      // 2.5. Integers take this route too, so 9007199254740993 becomes 9007199254740992.
      if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) {
        *v = static_cast<int64_t>(d);
      } else {
        *v = d;
      }
    } else if (v->is_structured()) {
      for (auto& e : *v) pending.push_back(&e);
    }
  }
}

}  // namespace

std::string AgentVersionHeaderValue(PackageManager& packages) {
  return CleanVersion(packages.GetAvailableVersion(kMainPackage, kMinAgentVersion));
}

Status configFixIfEmpty(const std::string& filePath) {
  if (!FileExists(filePath)) return Fail("file does not exist: {}", filePath);
  auto content = GetContent(filePath);
  if (!content) return Fail("error while reading file: {}", content.error());
  // The shared parser also refuses absurd nesting, which printing would not survive.
  auto parsed = ParseJsonObject(*content);
  if (!parsed) return Fail("error parsing JSON: {}", parsed.error());
  nlohmann::json& root = *parsed;
  NumbersAsDecoded(root);

  // Indexing inserts null for a missing key, so an absent "core" and one of the wrong type are
  // both replaced by an empty object.
  auto& core = root["core"];
  if (!core.is_object()) core = nlohmann::json::object();
  if (!HasTextElement(core["excluded_users"])) core["excluded_users"] = DefaultExcludedUsers();
  if (!HasTextElement(core["excluded_commands"])) core["excluded_commands"] = DefaultExcludedCommands();

  std::string text;
  // dump throws on strings that are not valid UTF-8; the file has not been touched by then.
  try {
    text = root.dump(2);
  } catch (const std::exception& e) {
    return Fail("error formatting JSON: {}", e.what());
  }
  struct stat st{};
  // Keeps the file's present permission bits, with 0644 when they cannot be read.
  const mode_t mode = ::stat(filePath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (auto s = WriteFile(filePath, text, mode); !s) return Fail("error writing file: {}", s.error());
  return Ok();
}

void DownloadConfig(api::VantrixoApi& api, PackageManager& packages, ModuleWorkerState& state,
                    const std::string& varDir, const std::string& moduleName, bool forceDownload) {
  api::Headers headers{{kAgentVersionHeader, AgentVersionHeaderValue(packages)}};
  auto path =
      apiendpoint::V2CloudConfigServerServerConfigurationsByName(api, varDir, moduleName, forceDownload, headers);
  if (!path) {
    LOG(ERROR) << "Error while downloading cloud config: " << path.error();
    return;
  }
  (void)configFixIfEmpty(*path);
  if (auto s = state.ReloadConfig(*path); !s) {
    LOG(ERROR) << "Error while reloading config: " << s.error();
    return;
  }
  LOG(INFO) << "Config loaded successfully";
}

}  // namespace vx::processanalysis
