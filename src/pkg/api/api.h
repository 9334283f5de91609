#pragma once
// Client of the suite's central HTTP API: the current JSON API with a bearer
// token, and the older "V1" API with form parameters and PHP-serialised
// answers between two HTML comment markers. A 401 answer renews the token by
// logging in again, once per call.
//
// One client serves the whole process; every operation may be called from any
// thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/api/server_info.h"
#include "pkg/phpserialize/php_value.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::api {

// Upper-case method name; compared exactly.
using RequestMethod = std::string;
using Headers = std::map<std::string, std::string>;
// Query and form values; encoded with the keys in sorted order.
using Values = std::map<std::string, std::string>;
// Request bodies keep the member order they were built with.
using JsonBody = nlohmann::ordered_json;

inline constexpr char kApiKeyNotSet[] = "API key not set!";
inline constexpr char kV1DataStart[] = "<!--DATA START-->";
inline constexpr char kV1DataEnd[] = "<!--DATA END-->";

// An answer outside the 2xx range (or a refused V1 answer).
struct HttpError {
  int StatusCode = 0;
  std::string Response;  // the whole body
  std::string Url;       // the full request URL

  // "Request to [%s] failed with status code [%d]. Response was: [%s]"
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] Error ToError() const;
};

// The HttpError that `e` or one of its causes is, if any: lets callers test
// the status of a failure that came back through wrapping errors.
[[nodiscard]] std::optional<HttpError> AsHttpError(const Error& e);

// A request about to be sent.
struct Request {
  RequestMethod Method;
  std::string Url;
  std::optional<std::string> Body;
  // Canonical names; a name may repeat (additional values).
  std::vector<std::pair<std::string, std::string>> Header;

  // Replaces every value of `name`.
  void SetHeader(std::string_view name, std::string value);
  [[nodiscard]] std::vector<std::string> HeaderValues(std::string_view name) const;
};

// Any answer with its status.
struct Response {
  int Status = 0;
  std::string Body;
};

// "content-type" -> "Content-Type"; names with characters outside the header
// token set are returned unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);
// a=x+y&b=2: sorted keys, percent-encoded, blanks as "+".
[[nodiscard]] std::string EncodeValues(const Values& values);
// `url` with its query string replaced by the encoded values.
[[nodiscard]] std::string WithQuery(std::string_view url, const Values& values);

// A request whose body is the JSON encoding of `body` (null encodes as null).
[[nodiscard]] Result<Request> CreateRequestWithBody(const RequestMethod& method, const std::string& url,
                                                    const JsonBody& body);
// Adds every header under its canonical name, as an additional value.
void AddHeaders(Request& req, const Headers& headers);
// POST with the form-encoded values as body; Content-Type is set last, so a
// given Content-Type is replaced.
[[nodiscard]] Result<Request> NewFormRequestWithHeaders(const std::string& url, const Values& form,
                                                        const Headers& headers);

// The data between the V1 markers, without the line break on each side.
[[nodiscard]] Result<std::string> GetV1ResponseBody(std::string_view raw);
// The V1 data decoded from PHP-serialised form into a text-keyed map.
[[nodiscard]] Result<phpserialize::PhpStringMap> ParseV1ResponseAsMap(std::string_view raw);

struct ApiOptions {
  // Whole-request limit (connect and transfer) so that an unresponsive
  // service can not hold a caller forever.
  std::chrono::milliseconds Timeout{30000};
  // Easy handles (each with its live connections) kept for reuse.
  std::size_t MaxIdleHandles = 8;
};

class VantrixoApi {
 public:
  VantrixoApi(std::string apiUrl, ServerInfo info, std::string downloadDir, ApiOptions options = {});
  ~VantrixoApi();
  VantrixoApi(const VantrixoApi&) = delete;
  VantrixoApi& operator=(const VantrixoApi&) = delete;

  // The current bearer token; read and replaced whole.
  [[nodiscard]] std::string Token() const;
  void SetToken(std::string token);

  [[nodiscard]] const std::string& ApiUrl() const { return api_url_; }
  [[nodiscard]] const ServerInfo& GetServerInfo() const { return info_; }
  [[nodiscard]] const std::string& DownloadDir() const { return download_dir_; }

  // Plain request without token. Without headers, Content-Type is
  // application/json; with headers, exactly those are sent. A given query
  // replaces the query string of the path.
  [[nodiscard]] Result<std::string> SendRequest(const RequestMethod& method, const std::string& path,
                                                const JsonBody& body = nullptr,
                                                const std::optional<Headers>& headers = std::nullopt,
                                                const std::optional<Values>& query = std::nullopt);
  // As SendRequest with the bearer token; a 401 renews the token and repeats
  // the call once.
  [[nodiscard]] Result<std::string> SendAuthenticatedRequest(const RequestMethod& method, const std::string& path,
                                                             const JsonBody& body = nullptr,
                                                             const std::optional<Headers>& headers = std::nullopt,
                                                             const std::optional<Values>& query = std::nullopt);
  // Request to the older API ("GET" or "POST"; both go out as POST) with
  // server_name and app_uuid added; a 401 renews the token once.
  [[nodiscard]] Result<std::string> SendV1Request(const RequestMethod& method, const std::string& path,
                                                  std::optional<Values> params = std::nullopt);

  // Sends a prepared request; any answer comes back with its status.
  [[nodiscard]] Result<Response> Do(const Request& req);

 private:
  class Transport;

  [[nodiscard]] Result<Response> SendRequestRaw(const RequestMethod& method, const std::string& url,
                                                const JsonBody& body, const std::optional<Headers>& headers,
                                                const std::optional<Values>& query);
  [[nodiscard]] Result<Response> SendV1Raw(const RequestMethod& method, const std::string& url, const Values& params);
  // Logs in again with the server key.
  [[nodiscard]] Status RenewToken();

  const std::string api_url_;
  const ServerInfo info_;
  const std::string download_dir_;
  const ApiOptions options_;
  std::unique_ptr<Transport> transport_;  // thread-safe by itself

  mutable Mutex token_mu_;
  std::string token_ GUARDED_BY(token_mu_);
};

}  // namespace vx::api
