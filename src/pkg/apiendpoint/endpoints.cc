/*
 * Turns each operation of the central API into at most one request on the caller's client and
 * decodes the body into a typed result. Calls go either through SendAuthenticatedRequest, with
 * JSON answers, or through SendV1Request, whose answers are parsed into string maps. Request
 * errors, malformed JSON and unexpected shapes come back as error results. The configuration
 * download also touches the disk: it hands out an existing file or replaces it by way of a
 * temporary one.
 */
#include "pkg/apiendpoint/endpoints.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "pkg/common/files.h"
#include "pkg/util/json_file.h"
#include "pkg/util/write_all.h"

namespace vx::apiendpoint {

namespace {

// The JSON type of a member for the "bad type" errors; absent counts as null.
std::string TypeOf(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? "null" : it->type_name();
}

// Replaces the file at once (temporary file in the same directory, then
// rename), so readers and concurrent downloads never see a partial file and
// the last writer wins. New files get 0777 less the umask.
Status ReplaceFile(const std::string& path, std::string_view content) {
  static std::atomic<unsigned> seq{0};
  // The process id keeps names apart between processes, the counter between calls in this one:
  // x.json.tmp.4211.0, then x.json.tmp.4211.1. O_EXCL below refuses a leftover file of the same
  // name instead of writing into it.
  const std::string tmp = fmt::format("{}.tmp.{}.{}", path, ::getpid(), seq.fetch_add(1));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777));
  if (!fd.valid()) return Fail("open {}: {}", tmp, ErrnoText(errno));
  if (!WriteAll(fd.get(), content)) {
    // Saved first, because unlink may overwrite errno before the message is built.
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail("write {}: {}", tmp, ErrnoText(e));
  }
  // release() gives up ownership before the close, so the destructor does not close the same
  // descriptor number again. A late write error can surface only here, and the old file must then
  // stay in place.
  if (::close(fd.release()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail("close {}: {}", tmp, ErrnoText(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail("rename {}: {}", path, ErrnoText(e));
  }
  return Ok();
}

}  // namespace

void from_json(const nlohmann::json& j, CheckInRequestDto& d) {
  JsonField(j, "license", d.License);
  JsonField(j, "appId", d.AppId);
  JsonField(j, "hostName", d.HostName);
  JsonField(j, "type", d.Type);
}

void to_json(nlohmann::ordered_json& j, const CheckInRequestDto& d) {
  j = nlohmann::ordered_json::object();
  j["license"] = d.License;
  j["appId"] = d.AppId;
  j["hostName"] = d.HostName;
  j["type"] = d.Type;
}

void from_json(const nlohmann::json& j, CheckInResponse& r) {
  JsonField(j, "id", r.Id);
  // The message may be of any JSON type, so it is copied as it stands.
  if (auto it = j.find("message"); it != j.end()) r.Message = *it;
  JsonField(j, "status", r.Status);
}

Result<CheckInResponse> CheckIn(api::VantrixoApi& api, const std::string& key, const std::string& appId,
                                const std::string& hostName, const std::string& keyType) {
  // Filled by position, in the struct's order License, AppId, HostName, Type. All four are
  // strings, so swapped arguments would still compile.
  const CheckInRequestDto req{key, appId, hostName, keyType};
  auto body = api.SendAuthenticatedRequest("POST", kCheckInPath, nlohmann::ordered_json(req));
  if (!body) return std::unexpected(body.error());
  CheckInResponse resp;
  try {
    const auto j = nlohmann::json::parse(*body);
    // A JSON null leaves the defaults, so the caller gets Status false rather than an error.
    if (!j.is_null()) from_json(j, resp);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return resp;
}

Result<phpserialize::PhpStringMap> Ping(api::VantrixoApi& api) {
  auto body = api.SendV1Request("GET", kPingPath);
  if (!body) return std::unexpected(body.error());
  return api::ParseV1ResponseAsMap(*body);
}

Result<phpserialize::PhpStringMap> SendSystemHealth(api::VantrixoApi& api, int badBotCount,
                                                    const std::string& currentHostName, float load1, float load5,
                                                    float load15) {
  // Parameters are text; {:f} writes six decimals, so a load of 0.25 goes out as 0.250000.
  const api::Values params{
      {"load1", fmt::format("{:f}", load1)},   {"load5", fmt::format("{:f}", load5)},
      {"load15", fmt::format("{:f}", load15)}, {"badbot_count", fmt::format("{}", badBotCount)},
      {"current_hostname", currentHostName},
  };
  auto body = api.SendV1Request("GET", kSystemHealthPath, params);
  if (!body) return std::unexpected(body.error());
  return api::ParseV1ResponseAsMap(*body);
}

Result<std::string> V2CloudConfigServerServerConfigurationsByName(api::VantrixoApi& api, const std::string& dataDir,
                                                                  const std::string& moduleName, bool forceDownload,
                                                                  std::optional<api::Headers> headers) {
  const std::string fileName = moduleName + "_config.json";
  auto dir = GetConfigDir(dataDir);
  if (!dir) return Fail("error getting config dir: {}", dir.error());
  std::string path = *dir;
  // Adds the slash only where it is missing: "/data/config" and "/data/config/" both lead to
  // "/data/config/abc_config.json" for module "abc".
  if (!path.empty() && path.back() != '/') path += '/';
  path += fileName;

  // An existing file is returned with no request and no look at its content or age; only
  // forceDownload refreshes it.
  if (!forceDownload && FileExists(path)) return path;

  auto body = api.SendAuthenticatedRequest("GET", kConfigByNamePath + moduleName, nullptr, std::move(headers));
  if (!body) return Fail("error sending request: {}", body.error());
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(*body);
  } catch (const std::exception& e) {
    return Fail("error unmarshalling response: {}", Error(e.what()));
  }
  if (!answer.is_null() && !answer.is_object()) {
    return Fail("error unmarshalling response: {}",
                Errorf("json: cannot unmarshal {} into an object", answer.type_name()));
  }
  // A null answer passes the check above and ends here: end() stands in for the lookup, so it is
  // reported as a missing 'result'.
  const auto result = answer.is_object() ? answer.find("result") : answer.end();
  if (result == answer.end() || !result->is_object()) return Fail("invalid response format: missing 'result'");
  std::string text;
  try {
    // nlohmann::json keeps object members sorted by key.
    text = result->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail("error formatting response: {}", Error(e.what()));
  }
  // Reached only with a complete, formatted result object, so a failed download leaves an earlier
  // file as it was.
  if (auto st = ReplaceFile(path, text); !st) return Fail("error saving JSON to file: {}", st.error());
  return path;
}

Result<bool> V2CloudConfigServerServerIdModuleModuleNameIsEnabled(api::VantrixoApi& api, const std::string& moduleName,
                                                                  int64_t serverId, const api::Headers& /*headers*/) {
  const std::string path = fmt::format("/v2/cloudConfig/server/{}/module/{}/isEnabled", serverId, moduleName);
  auto body = api.SendAuthenticatedRequest("GET", path, nullptr, api::Headers{{"Content-Type", "application/json"}});
  if (!body) return Fail("error while sending request: {}", body.error().message());
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(*body);
    if (!answer.is_null() && !answer.is_object()) {
      return Fail("error while unmarshalling response: json: cannot unmarshal {} into an object", answer.type_name());
    }
  } catch (const std::exception& e) {
    return Fail("error while unmarshalling response: {}", std::string(e.what()));
  }
  // Null becomes an empty object, so the lookup below simply finds nothing and the error reads
  // "bad type for result null".
  if (answer.is_null()) answer = nlohmann::json::object();
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) {
    return Fail("bad type for result {}", TypeOf(answer, "result"));
  }
  const auto enabled = result->find("isEnabled");
  // Only a real JSON boolean counts. A value of 1 is not converted but fails with "bad type for
  // isEnabled number".
  if (enabled == result->end() || !enabled->is_boolean()) {
    return Fail("bad type for isEnabled {}", TypeOf(*result, "isEnabled"));
  }
  return enabled->get<bool>();
}

Result<nlohmann::json> V2ServicesProcessAnalysisSave(api::VantrixoApi& api, const std::vector<api::JsonBody>& incidents,
                                                     const api::Headers& headers) {
  if (incidents.empty()) return Fail("empty incidents");
  api::JsonBody body = api::JsonBody::object();
  body["incidents"] = incidents;
  api::Headers sent = headers;
  // Set after the copy, so it replaces a value the caller passed under this key.
  sent["Content-Type"] = "application/json";
  auto resp = api.SendAuthenticatedRequest("POST", kIncidentSavePath, body, sent);
  if (!resp) return Fail("error while sending request: {}", resp.error().message());
  try {
    auto answer = nlohmann::json::parse(*resp);
    if (!answer.is_null() && !answer.is_object()) {
      return Fail("json: cannot unmarshal {} into an object", answer.type_name());
    }
    // A null answer is let through as a null value, so callers have to check for it before reading
    // members.
    return answer;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace vx::apiendpoint
