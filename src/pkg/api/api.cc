/*
 * Builds, sends and interprets the requests of the central HTTP API client. The public calls
 * assemble a Request and hand it to Transport, which runs it on a pooled curl handle and reports
 * the status of any answer it gets; turning a status outside 2xx into an error is left to the
 * calls above it. The authenticated and V1 calls answer a first 401 by logging in and sending
 * again with the token read afresh. Calls share the token and the handle pool, each behind its own
 * mutex, plus curl's share object, which has its own locks. Separate helpers take V1 answers
 * apart.
 */
#include "pkg/api/api.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <glog/logging.h>

#include "pkg/auth/login.h"
#include "pkg/phpserialize/phpserialize.h"
#include "pkg/util/thread_annotations.h"

namespace vx::api {

namespace {

// These three fragments must spell the same text as the format string in HttpError::Text, because
// AsHttpError finds the fields by searching for them.
constexpr std::string_view kHttpErrorPrefix = "Request to [";
constexpr std::string_view kHttpErrorStatus = "] failed with status code [";
constexpr std::string_view kHttpErrorBody = "]. Response was: [";

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// The characters a header name may hold (RFC 7230 token).
bool IsTokenChar(char c) {
  // The cast matters because isalnum is undefined for negative values, which bytes above 127 have
  // where char is signed.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string DumpBody(const JsonBody& body) {
  // Invalid UTF-8 (file names are bytes) is replaced rather than failing the
  // request, so an incident is never lost to an odd path.
  return body.dump(-1, ' ', false, JsonBody::error_handler_t::replace);
}

// A function-local static is initialised once even when threads race, so curl's global setup runs
// a single time. Both EncodeValues and Transport call this, since either may be the first to use
// curl.
void EnsureCurlGlobalInit() {
  struct Init {
    Init() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  };
  static Init once;
}

// Curl calls this for each piece of the body as it arrives. Returning any count other than the one
// received would make curl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

std::string HttpError::Text() const {
  return fmt::format("Request to [{}] failed with status code [{}]. Response was: [{}]", Url, StatusCode, Response);
}

Error HttpError::ToError() const { return Error(Text()); }

// An Error carries the answer only as text, so the fields are parsed back out of each message
// along the cause chain, outermost first. A message that does not fit moves the search on to its
// cause.
std::optional<HttpError> AsHttpError(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    std::string_view m = cur->message();
    if (!m.starts_with(kHttpErrorPrefix) || !m.ends_with("]")) continue;
    // The URL can not hold the status phrase (it has blanks), so its first
    // occurrence ends the URL; the body is whatever lies between the last brackets.
    const size_t status_at = m.find(kHttpErrorStatus);
    if (status_at == std::string_view::npos) continue;
    const size_t digits_at = status_at + kHttpErrorStatus.size();
    const size_t body_at = m.find(kHttpErrorBody, digits_at);
    if (body_at == std::string_view::npos) continue;
    HttpError h;
    h.Url = std::string(m.substr(kHttpErrorPrefix.size(), status_at - kHttpErrorPrefix.size()));
    // The whole span between the brackets must be a number: "404" passes, while "40x" stops early
    // and is rejected.
    const auto [ptr, ec] = std::from_chars(m.data() + digits_at, m.data() + body_at, h.StatusCode);
    if (ec != std::errc() || ptr != m.data() + body_at) continue;
    const size_t resp_at = body_at + kHttpErrorBody.size();
    // The extra 1 drops the closing bracket, which the ends_with test above has already
    // established.
    h.Response = std::string(m.substr(resp_at, m.size() - 1 - resp_at));
    // Formatting the parsed fields again must give the identical message. This rejects near misses
    // such as status "0404", which parses as 404 but prints without the leading zero.
    if (h.Text() == m) return h;
  }
  return std::nullopt;
}

void Request::SetHeader(std::string_view name, std::string value) {
  const std::string key = CanonicalHeaderKey(name);
  // Stored names are compared exactly, so this relies on entries having been added in canonical
  // form. The replaced header moves to the end of the list.
  std::erase_if(Header, [&](const auto& h) { return h.first == key; });
  Header.emplace_back(key, std::move(value));
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  const std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : Header) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A name that is empty or holds a non-token character, such as the blank in "my header", is left
  // as it is.
  if (name.empty() || !std::ranges::all_of(name, IsTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // The next letter is upper-case only right after a dash, so "x-REQUEST-id" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string EncodeValues(const Values& values) {
  EnsureCurlGlobalInit();
  const auto escape = [](const std::string& s) {
    // curl escapes all but the unreserved characters; forms write blanks as "+".
    char* raw = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
    std::string out;
    if (raw == nullptr) return out;
    for (std::string_view rest = raw; !rest.empty();) {
      // A "%20" here can only stem from a blank, because a literal percent sign is itself escaped
      // to "%25". For example "a b%" is escaped to "a%20b%25" and leaves as "a+b%25".
      if (rest.starts_with("%20")) {
        out += '+';
        rest.remove_prefix(3);
      } else {
        out += rest.front();
        rest.remove_prefix(1);
      }
    }
    // Freed only after the loop, since rest is a view into this buffer.
    curl_free(raw);
    return out;
  };
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += escape(k);
    out += '=';
    out += escape(v);
  }
  return out;
}

std::string WithQuery(std::string_view url, const Values& values) {
  // Cuts at the first "?" or "#", so a fragment is dropped along with the old query: "/p?a=1#x"
  // with b=2 gives "/p?b=2". With no values the old query is still removed and no "?" is added.
  std::string out(url.substr(0, url.find_first_of("?#")));
  const std::string q = EncodeValues(values);
  if (!q.empty()) out += "?" + q;
  return out;
}

// Sets no headers; callers add them afterwards. The body is always present, so a null JSON value
// is sent as the text "null". An exception from the encoder becomes a failed Result.
Result<Request> CreateRequestWithBody(const RequestMethod& method, const std::string& url, const JsonBody& body) {
  Request req;
  req.Method = method;
  req.Url = url;
  try {
    req.Body = DumpBody(body);
  } catch (const std::exception& e) {
    return Fail("json: {}", Error(e.what()));
  }
  return req;
}

void AddHeaders(Request& req, const Headers& headers) {
  // Appends without replacing, so a name already in the request ends up with two values.
  for (const auto& [k, v] : headers) req.Header.emplace_back(CanonicalHeaderKey(k), v);
}

Result<Request> NewFormRequestWithHeaders(const std::string& url, const Values& form, const Headers& headers) {
  Request req;
  req.Method = "POST";
  req.Url = url;
  req.Body = EncodeValues(form);
  AddHeaders(req, headers);
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
  return req;
}

Result<std::string> GetV1ResponseBody(std::string_view raw) {
  const size_t start = raw.find(kV1DataStart);
  const size_t end = raw.find(kV1DataEnd);
  if (start == std::string_view::npos || end == std::string_view::npos) {
    return Fail("got invalid v1 response, DATA markers could not be found. Response was: [{}]", raw);
  }
  // The marker and one line break before the data, one line break after it.
  const size_t from = start + std::string_view(kV1DataStart).size() + 1;
  // Requires room for both line breaks. Two breaks between the markers give an empty result, a
  // single one fails here, and so does an end marker that stands before the start marker.
  if (end < from + 1) {
    return Fail("got invalid v1 response, DATA markers leave no room for data. Response was: [{}]", raw);
  }
  // With the 17-character start marker at 0 followed by a break, "abc" and a break, from is 18 and
  // end is 22, so 22 - 1 - 18 = 3 characters are returned.
  return std::string(raw.substr(from, end - 1 - from));
}

// A failure at either step, finding the markers or decoding the data, is passed on unchanged.
Result<phpserialize::PhpStringMap> ParseV1ResponseAsMap(std::string_view raw) {
  auto data = GetV1ResponseBody(raw);
  if (!data) return std::unexpected(data.error());
  phpserialize::PhpMap m;
  if (auto st = phpserialize::Unmarshal(*data, m); !st) return std::unexpected(st.error());
  return phpserialize::MapToStringIndexedMap(m);
}

// Easy handles are pooled so that each keeps its live connections (keep-alive)
// between calls; a handle serves one call at a time. DNS answers and TLS
// sessions are shared among all handles. Connections themselves are not put
// into the share: libcurl does not support a shared connection cache used by
// concurrent threads.
class VantrixoApi::Transport {
 public:
  explicit Transport(ApiOptions options) : options_(options) {
    EnsureCurlGlobalInit();
    share_ = curl_share_init();
    // If the share can not be created, share_ stays null and the handles work without shared DNS
    // answers and TLS sessions.
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::Unlock);
      // Curl hands this pointer back to Lock and Unlock, so the object must keep its address; the
      // deleted copy operations also rule out moves.
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Transport() {
    // Handles go first, because curl refuses to clean up a share that a handle still uses. No lock
    // is taken, so no Perform may be running at this point.
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Fails only when no complete answer could be obtained; an answer such as 404 or 500 is a
  // successful Result carrying that status.
  Result<Response> Perform(const Request& req) {
    Slist headers;
    for (const auto& [k, v] : req.Header) {
      // A line break or NUL inside a field would end the header line early or cut it short, and a
      // colon would split the name. The explicit lengths 3 and 4 keep the NUL in the search set,
      // where a plain literal would stop at it.
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
          k.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos) {
        return Fail("{} \"{}\": invalid header field [{}]", req.Method, req.Url, k);
      }
      // "Name;" is curl's form of a header with an empty value.
      const std::string line = v.empty() ? fmt::format("{};", k) : fmt::format("{}: {}", k, v);
      if (!Append(headers, line)) return Fail("{} \"{}\": out of memory", req.Method, req.Url);
    }
    if (req.Body && req.HeaderValues("Content-Type").empty()) {
      // Without this, curl labels every body as a form.
      if (!Append(headers, "Content-Type:")) return Fail("{} \"{}\": out of memory", req.Method, req.Url);
    }
    // Removes curl's own Expect header, so larger bodies are sent without first waiting for a "100
    // Continue" answer.
    if (!Append(headers, "Expect:")) return Fail("{} \"{}\": out of memory", req.Method, req.Url);

    // Taken only after the header list is complete, so the early returns above have no handle to
    // give back. From here on there is one path, and it reaches Release.
    CURL* h = Acquire();
    if (h == nullptr) return Fail("{} \"{}\": could not create an HTTP handle", req.Method, req.Url);
    std::string body;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(h, CURLOPT_URL, req.Url.c_str());
    // Keeps curl from using signals for timeouts, which would be unsafe in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets are limited separately, so an answer can not lead the client to another
    // scheme such as file.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (req.Method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.Method == "GET" && !req.Body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      static const std::string kNoBody;
      const std::string& payload = req.Body ? *req.Body : kNoBody;
      // Every other case uses curl's POST machinery, including a GET that has a body; the method
      // name is then overridden below. A DELETE is thus a POST transfer labelled DELETE.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      // Curl does not copy this data, so payload must live until the transfer ends. The size set
      // above lets the body contain NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
      if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not keep pointers into this frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // Another thread may take the handle as soon as it is released, so the status is read before
    // this.
    Release(h);
    if (rc != CURLE_OK) {
      const std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
      return Fail("{} \"{}\": {}", req.Method, req.Url, detail);
    }
    return Response{static_cast<int>(status), std::move(body)};
  }

 private:
  static bool Append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    // The old head is still part of the extended list. Without the release above, this reset would
    // free the list just built. When appending fails, the old list stays owned and intact.
    list.reset(next);
    return true;
  }

  // The access kind is ignored, so readers exclude each other too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Transport*>(user)->share_mu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Transport*>(user)->share_mu_[Slot(data)].unlock();
  }
  static size_t Slot(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    // Keeps the index inside the mutex array. Lock and Unlock use the same mapping, so they always
    // pair on one mutex.
    return i < kLockSlots ? i : 0;
  }

  CURL* Acquire() {
    {
      MutexLock lock(pool_mu_);
      if (!idle_.empty()) {
        // Takes the most recently released handle, whose connections are the likeliest to be still
        // open.
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);  // keeps live connections and the share
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h != nullptr && share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    return h;
  }

  void Release(CURL* h) {
    {
      MutexLock lock(pool_mu_);
      // Limits idle handles, not parallel calls: with a limit of 8, ten calls may run at once, and
      // the last two to finish while 8 are idle have their handles closed.
      if (idle_.size() < options_.MaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static constexpr size_t kLockSlots = CURL_LOCK_DATA_LAST;

  const ApiOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLockSlots> share_mu_;  // one lock per shared data kind, taken by libcurl
  Mutex pool_mu_;
  // Holds only handles not in use; one that is working belongs to its Perform call until Release.
  std::vector<CURL*> idle_ GUARDED_BY(pool_mu_);
};

VantrixoApi::VantrixoApi(std::string apiUrl, ServerInfo info, std::string downloadDir, ApiOptions options)
    : api_url_(std::move(apiUrl)),
      info_(std::move(info)),
      download_dir_(std::move(downloadDir)),
      options_(options),
      transport_(std::make_unique<Transport>(options)) {}

// Defined here because destroying the unique_ptr needs the complete Transport type, which the
// header only declares.
VantrixoApi::~VantrixoApi() = default;

std::string VantrixoApi::Token() const {
  // The token is returned as a copy, so a caller never reads the string while SetToken replaces
  // it.
  MutexLock lock(token_mu_);
  return token_;
}

void VantrixoApi::SetToken(std::string token) {
  MutexLock lock(token_mu_);
  token_ = std::move(token);
}

Result<Response> VantrixoApi::Do(const Request& req) { return transport_->Perform(req); }

Result<Response> VantrixoApi::SendRequestRaw(const RequestMethod& method, const std::string& url, const JsonBody& body,
                                             const std::optional<Headers>& headers,
                                             const std::optional<Values>& query) {
  // An engaged but empty map differs from no map: it adds no headers, while nullopt brings the
  // JSON Content-Type. The reference extends the life of the temporary this expression yields.
  const Headers& hdrs = headers ? *headers : Headers{{"Content-Type", "application/json"}};
  const std::string full = query ? WithQuery(url, *query) : url;
  Request req;
  if (method == "GET") {
    req.Method = method;
    req.Url = full;
  } else if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
    auto made = CreateRequestWithBody(method, full, body);
    if (!made) return std::unexpected(made.error());
    req = std::move(*made);
  } else if (method == "HEAD") {
    req.Method = method;
    req.Url = url;
    return Do(req);
  } else {
    return Fail("unsupported request method [{}]", method);
  }
  AddHeaders(req, hdrs);
  return Do(req);
}

Result<std::string> VantrixoApi::SendRequest(const RequestMethod& method, const std::string& path, const JsonBody& body,
                                             const std::optional<Headers>& headers,
                                             const std::optional<Values>& query) {
  // The two parts are joined as they are, so the slash between them must come from one of them.
  const std::string url = api_url_ + path;
  auto resp = SendRequestRaw(method, url, body, headers, query);
  if (!resp) return std::unexpected(resp.error());
  if (!IsSuccess(resp->Status)) return std::unexpected(HttpError{resp->Status, resp->Body, url}.ToError());
  return std::move(resp->Body);
}

Status VantrixoApi::RenewToken() {
  LOG(INFO) << "Renewing token.";
  // Only the outcome of the login is passed on. The callers read Token() again on their next
  // attempt rather than taking a token from here.
  auto dto = auth::Login(*this, info_.License, info_.IsWindows);
  if (!dto) return std::unexpected(dto.error());
  return Ok();
}

Result<std::string> VantrixoApi::SendAuthenticatedRequest(const RequestMethod& method, const std::string& path,
                                                          const JsonBody& body, const std::optional<Headers>& headers,
                                                          const std::optional<Values>& query) {
  const std::string url = api_url_ + path;
  // One renewal per call: a service that keeps answering 401 ends the call
  // with that answer instead of a login loop.
  for (int attempt = 0;; ++attempt) {
    // Rebuilt on each attempt so that the second one carries the renewed token. Caller entries
    // under these two names are overwritten.
    Headers hdrs = headers.value_or(Headers{});
    hdrs["Content-Type"] = "application/json";
    hdrs["Authorization"] = "Bearer " + Token();
    auto resp = SendRequestRaw(method, url, body, hdrs, query);
    if (!resp) return std::unexpected(resp.error());
    if (IsSuccess(resp->Status)) return std::move(resp->Body);
    HttpError err{resp->Status, std::move(resp->Body), url};
    // Only a first 401 goes on to the login; a 503, say, is returned at once. Transport failures
    // have already left the loop above.
    if (err.StatusCode != 401 || attempt > 0) return std::unexpected(err.ToError());
    if (auto renewed = RenewToken(); !renewed) return std::unexpected(renewed.error());
  }
}

// The method only decides where the parameters travel: in the form body for "POST", otherwise in
// the query string.
Result<Response> VantrixoApi::SendV1Raw(const RequestMethod& method, const std::string& url, const Values& params) {
  const Headers auth{{"Authorization", "Bearer " + Token()}};
  if (method == "POST") {
    auto req = NewFormRequestWithHeaders(url, params, auth);
    if (!req) return std::unexpected(req.error());
    return Do(*req);
  }
  // "GET" of the older API: a POST with an empty JSON object as body, the
  // parameters in the query string and no Content-Type.
  auto req = CreateRequestWithBody("POST", WithQuery(url, params), JsonBody::object());
  if (!req) return std::unexpected(req.error());
  AddHeaders(*req, auth);
  return Do(*req);
}

Result<std::string> VantrixoApi::SendV1Request(const RequestMethod& method, const std::string& path,
                                               std::optional<Values> params) {
  if (method != "GET" && method != "POST") {
    return Fail("API V1 accepts GET or POST request method only. Got [{}]", method);
  }
  Values p = std::move(params).value_or(Values{});
  // Written after the caller's parameters, so these two keys override any the caller supplied.
  p["server_name"] = info_.HostName;
  p["app_uuid"] = info_.AppId;
  const std::string url = api_url_ + path;
  for (int attempt = 0;; ++attempt) {
    auto resp = SendV1Raw(method, url, p);
    if (!resp) return std::unexpected(resp.error());
    // A 2xx answer whose whole body is the refusal text counts as an error. It keeps its 2xx
    // status in the HttpError, so it is returned without a login.
    if (IsSuccess(resp->Status) && resp->Body != kApiKeyNotSet) return std::move(resp->Body);
    HttpError err{resp->Status, std::move(resp->Body), url};
    if (err.StatusCode != 401 || attempt > 0) return std::unexpected(err.ToError());
    if (auto renewed = RenewToken(); !renewed) return std::unexpected(renewed.error());
  }
}

}  // namespace vx::api
