/*
 * Builds serverInfo.json from the application id, key file and license record in the configuration
 * directory, plus the host name. createServerInfoJson reads them all again each round and sleeps
 * while a required value is empty; an unreadable id or key file, or a key file without a
 * provision_key line, ends it with an error instead. ExtractKeyValue picks the key out of
 * name=value lines, and CheckUtf8 tests strings before they are serialized.
 */
#include "app_linux/server_info.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "pkg/common/files.h"
#include "pkg/util/json_file.h"

namespace vx::app {
namespace fs = std::filesystem;

namespace {

struct KeyRecord {
  std::string licenseKey;
  std::string type;
  int64_t associationId = 0;
};

// nlohmann::json finds this by argument-dependent lookup, so it must stay in KeyRecord's
// namespace.
void from_json(const nlohmann::json& j, KeyRecord& r) {
  JsonField(j, "licenseKey", r.licenseKey);
  JsonField(j, "type", r.type);
  JsonField(j, "associationId", r.associationId);
}

// Dropping "\r" lets files with CRLF line ends parse like any other.
std::string TrimBlanks(std::string_view s) {
  const char* ws = " \t\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The JSON writer refuses bytes that are not UTF-8: say which value holds them.
Status CheckUtf8(std::string_view what, const std::string& value) {
  try {
    (void)nlohmann::json(value).dump();
  } catch (const nlohmann::json::type_error& e) {
    return Fail("{} is not valid UTF-8: {}", what, e.what());
  }
  return Ok();
}

}  // namespace

Result<std::string> ExtractKeyValue(const std::string& content, const std::string& name) {
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    const std::string line = TrimBlanks(std::string_view(content).substr(pos, end - pos));
    // Steps past the newline, or past the end on the last line: for "a=1" end is 3 and pos becomes
    // 4, which stops the loop.
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=' only, so "provision_key = ab=c" gives "ab=c". The first matching
    // line wins, even with an empty value.
    if (TrimBlanks(line.substr(0, eq)) == name) return TrimBlanks(line.substr(eq + 1));
  }
  return Fail("no {} in the key file", name);
}

Status createServerInfoJson(const std::string& path, const std::string& /*api_url*/, const std::string& /*var_dir*/,
                            const std::string& etc_dir, const ServerInfoSources& sources) {
  const fs::path etc(etc_dir);
  for (;;) {
    // Done every round, so no content of an earlier run stays at the path while the inputs are
    // incomplete.
    if (FileExists(path)) (void)RemoveFile(path);
    // Empty until filled, and closed to others from the start like the full file.
    if (auto f = CreateFile(path, 0600); !f) return std::unexpected(f.error());

    auto app_id_raw = GetContent((etc / sources.app_id_file).string());
    if (!app_id_raw) return std::unexpected(app_id_raw.error());
    auto key_content = GetContent((etc / sources.key_file).string());
    if (!key_content) return std::unexpected(key_content.error());
    auto provision_key = ExtractKeyValue(*key_content, "provision_key");
    if (!provision_key) return std::unexpected(provision_key.error());
    // A missing or unreadable key record counts as empty values.
    KeyRecord record = ParseJsonFile<KeyRecord>((etc / sources.license_file).string()).value_or(KeyRecord{});

    char host[256] = {};
    // One byte less than the zeroed buffer, because a truncated name may come back without a
    // terminator.
    if (::gethostname(host, sizeof host - 1) != 0) return Fail("hostname: {}", ErrnoText(errno));

    std::string app_id = *app_id_raw;
    while (!app_id.empty() && app_id.back() == '\n') app_id.pop_back();

    if (!app_id_raw->empty() && !key_content->empty() && !provision_key->empty() && !record.licenseKey.empty()) {
      for (auto s : {CheckUtf8("the application id in " + (etc / sources.app_id_file).string(), app_id),
                     CheckUtf8("the provisioning key in " + (etc / sources.key_file).string(), *provision_key),
                     CheckUtf8("the host name", host)}) {
        if (!s) return s;
      }
      nlohmann::ordered_json j;
      j["appId"] = app_id;
      // Neither this nor type is part of the test above: a record with 0 and an empty type is
      // written as it stands.
      j["associationId"] = record.associationId;
      j["hostName"] = std::string(host);
      j["license"] = record.licenseKey;
      j["provisionKey"] = *provision_key;
      j["type"] = record.type;
      return ReplaceFile(path, j.dump(4), 0600);
    }
    LOG(INFO) << "Any data missing from load (AppId, associationId, license, provisionKey). Sleeping for "
              << std::chrono::duration_cast<std::chrono::seconds>(sources.retry_delay).count() << "s";
    std::this_thread::sleep_for(sources.retry_delay);
  }
}

}  // namespace vx::app
