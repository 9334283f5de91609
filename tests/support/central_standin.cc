// The Debian build of cpp-httplib is a compiled library; its header must see
// the same feature macros the library was built with.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include "support/central_standin.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vx::testing {

namespace {

// These paths are compared with RecordedRequest::path, from which Dispatch has already cut the
// query string. The prefixes end in a slash because the code takes what follows by cutting off
// exactly the prefix's length.
constexpr std::string_view kLoginPath = "/v2/authentication/login/license";
constexpr std::string_view kCheckInPath = "/v2/agent/check-in";
constexpr std::string_view kPingPath = "/api/ping";
constexpr std::string_view kHealthPath = "/apiDataProvider/systemHealth";
constexpr std::string_view kConfigByNamePrefix = "/v2/cloudConfig/server/serverConfigurations/byName/";
constexpr std::string_view kServerPrefix = "/v2/cloudConfig/server/";
constexpr std::string_view kIncidentSavePath = "/v2/services/process-analysis/save";
constexpr std::string_view kControlPrefix = "/_standin/";

// The sizes are compared first, so std::equal cannot read past the end of `b`.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 may have,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a NUL. For 4 bytes the buffer
// is 4 * ((4 + 2) / 3) + 1 = 9 and n is 8; without the two padding signs 6 characters remain.
std::string Base64Url(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::ranges::replace(out, '+', '-');
  std::ranges::replace(out, '/', '_');
  return out;
}

// Plus signs become spaces before the percent escapes are decoded, so an escaped plus survives:
// "a%2Bb+c" gives "a+b c". If curl cannot decode the text, it comes back with only the plus signs
// replaced.
std::string Unescape(std::string s) {
  std::ranges::replace(s, '+', ' ');
  int len = 0;
  char* raw = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &len);
  if (raw == nullptr) return s;
  // The length comes from curl because the decoded text may contain NUL bytes.
  std::string out(raw, static_cast<size_t>(len));
  curl_free(raw);
  return out;
}

// Splits at '&' and '=' before decoding, so escaped separators stay inside names and values. Empty
// pairs are skipped, a name without '=' gets an empty value and the last duplicate wins:
// "a=1&&b&a=2" gives a = "2" and b = "".
std::map<std::string, std::string> ParseValues(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      out[Unescape(std::string(pair.substr(0, eq)))] =
          eq == std::string_view::npos ? "" : Unescape(std::string(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// Entries httplib adds to the received headers itself.
bool IsServerNote(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

void Json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// The first match in order of arrival wins, whatever its case. A missing header and an empty one
// both give "", so use HasHeader to tell them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsNoCase(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

nlohmann::json RecordedRequest::Json() const {
  // A body that is not JSON gives a discarded value instead of an exception; is_object() is false
  // for it, which the callers rely on.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

std::map<std::string, std::string> RecordedRequest::FormValues() const { return ParseValues(body); }
std::map<std::string, std::string> RecordedRequest::QueryValues() const { return ParseValues(query); }

nlohmann::json RecordedRequest::ToRecordJson() const {
  nlohmann::json h = nlohmann::json::object();
  // Repeated headers are joined: "a" and then "b" become "a, b". The right side is evaluated
  // before h[k] creates the key, so contains() sees only earlier headers. Unlike in Header(),
  // names differing in case stay apart.
  for (const auto& [k, v] : headers) h[k] = h.contains(k) ? h[k].get<std::string>() + ", " + v : v;
  // The status is left out: Dispatch writes this record to the file before the request has an
  // answer.
  return {{"method", method}, {"path", path}, {"query", query}, {"headers", h}, {"body", body}};
}

// Runs the HTTP server on its own thread and passes its requests to Dispatch, which records them,
// applies a fault or the mode, and otherwise lets Serve answer. serverMu_ covers the life of the
// server, mu_ the state that handlers share. Where both are needed, serverMu_ is taken first. A
// thread that stops the server must not hold mu_, because the handlers being waited for need it to
// finish.
class CentralStandin::Impl {
 public:
  // Members are initialised in the order of their declaration, so options_ must stay before
  // server_: MakeServer reads the certificate paths from it.
  explicit Impl(Options options) : options_(std::move(options)), server_(MakeServer()) {}

  bool tls() const { return !options_.tls_cert.empty(); }

  Status Start(int port) {
    std::lock_guard serving(serverMu_);
    return ListenLocked(port);
  }

  void Stop() {
    // The threads are taken out under mu_ but joined without a lock, since each may need serverMu_
    // and mu_ in SetMode before it can end.
    std::vector<std::thread> switchers;
    {
      std::lock_guard lock(mu_);
      // Never reset. It ends hanging and stalled requests and the waits of the switchers, and
      // makes SetMode leave the server alone from here on.
      stopping_ = true;
      switchers.swap(switchers_);
    }
    cv_.notify_all();
    // Joined before the server is stopped, so that a switcher already past the stopping_ check
    // cannot start listening again afterwards.
    for (auto& t : switchers) t.join();
    std::lock_guard serving(serverMu_);
    StopServingLocked();
  }

  // The port is kept while the server refuses, so the URL still holds when it answers again.
  int port() const { return port_; }

  // serverMu_ is held throughout, so two mode changes cannot interleave their stopping and
  // starting of the server.
  void SetMode(Mode mode) {
    std::lock_guard serving(serverMu_);
    Mode old;
    {
      std::lock_guard lock(mu_);
      old = mode_;
      mode_ = mode;
      // Counted even if the mode stays the same: setting Hang again releases the requests hanging
      // now, while later ones hang anew.
      ++modeSeq_;
      if (stopping_) return;
    }
    // Requests that hang are let go before the server may wait for them.
    cv_.notify_all();
    // mu_ has been released by now; the handlers that the stopping server waits for need it to
    // mark their requests as answered.
    if (mode == Mode::Refuse && old != Mode::Refuse) {
      StopServingLocked();
      // The new server is only prepared, not bound, so connections are refused until a later mode
      // change makes ListenLocked bind the old port again.
      server_ = MakeServer();
    } else if (mode != Mode::Refuse && old == Mode::Refuse) {
      (void)ListenLocked(port_);
    }
  }

  Mode mode() const {
    std::lock_guard lock(mu_);
    return mode_;
  }

  // Replaces an earlier fault for the same path, including its remaining count. The path must be
  // given without a query string to match.
  void SetFault(const std::string& path, Fault fault) {
    std::lock_guard lock(mu_);
    faults_[path] = std::move(fault);
  }
  void ClearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  // Requests with an earlier token get 401 until the client logs in again. LastToken still returns
  // the revoked token.
  void RevokeTokens() {
    std::lock_guard lock(mu_);
    tokens_.clear();
  }
  void SetCloudConfig(const std::string& module, nlohmann::json result) {
    std::lock_guard lock(mu_);
    configs_[module] = std::move(result);
  }
  void SetModuleEnabled(const std::string& module, nlohmann::json enabled) {
    std::lock_guard lock(mu_);
    enabled_[module] = std::move(enabled);
  }
  // Returns a copy, so the caller can go through it without the lock while handlers append more.
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  std::string LastToken() const {
    std::lock_guard lock(mu_);
    return last_token_;
  }

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    // The target holds path and query as sent: "/api/ping?a=1" becomes "/api/ping" and "a=1".
    // Without a '?' the whole target is the path.
    const size_t q = req.target.find('?');
    rec.path = req.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      if (!IsServerNote(k)) rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;

    if (rec.path.starts_with(kControlPrefix)) return Control(rec, res);
    std::optional<Fault> fault;
    {
      std::unique_lock lock(mu_);
      // Identifies the record later, when MarkAnswered fills in the status; an index would not
      // survive ClearRequests.
      rec.seq = ++requestSeq_;
      requests_.push_back(rec);
      if (!options_.record_file.empty()) {
        // Written with mu_ held, so lines stay whole and in the order of seq. The stream closes
        // before any answer is made, so a reader of the file finds the request by then.
        std::ofstream out(options_.record_file, std::ios::app);
        out << rec.ToRecordJson().dump() << '\n';
      }
      if (auto it = faults_.find(rec.path); it != faults_.end()) {
        // Copied, because the entry may be erased just below and the copy is used after the lock
        // is gone.
        fault = it->second;
        // With times = 2 the first request lowers it to 1, the second to 0, which removes the
        // fault, and the third is answered normally. Zero or a negative count is never lowered, so
        // such a fault stays until it is cleared or replaced.
        if (it->second.times > 0) {
          --it->second.times;
          if (it->second.times == 0) faults_.erase(it);
        }
      }
      if (mode_ == Mode::Hang) {
        // Read and never answered: the client's own time limit ends it.
        const uint64_t seq = modeSeq_;
        // Waits for the counter to move rather than for another mode, so a quick change from Hang
        // to Answer and back still releases this request. The wait gives up mu_, so other requests
        // go on meanwhile.
        cv_.wait(lock, [&] { return stopping_ || modeSeq_ != seq; });
        res.status = 503;
        res.set_content("the hang ended", "text/plain");
        MarkAnswered(rec.seq, res.status);
        return;
      }
      if (fault && fault->stall.count() > 0) {
        // Only Stop cuts a stall short; a mode change wakes the wait, but its condition stays
        // false.
        cv_.wait_for(lock, fault->stall, [this] { return stopping_; });
      }
    }
    // With stall_only the fault merely delays the request, which then gets its regular answer.
    if (fault && !fault->stall_only) {
      res.status = fault->status;
      res.set_content(fault->body, "text/plain");
    } else {
      // Called without mu_, since Login, Authorized and others lock it themselves and std::mutex
      // is not recursive.
      Serve(rec, res);
    }
    std::lock_guard lock(mu_);
    MarkAnswered(rec.seq, res.status);
  }

  // With mu_ held.
  void MarkAnswered(uint64_t seq, int status) {
    // Searches from the newest, where the request usually is. If ClearRequests has dropped it
    // meanwhile, nothing is marked.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if (it->seq == seq) {
        it->status = status;
        return;
      }
    }
  }

  // The order of the checks matters. Login, rules and the V1 paths come before the common token
  // check: the first two need no token and V1 reports a missing one in its own format. Everything
  // after it needs a token, so an unknown path without one gets 401, not 404.
  void Serve(const RecordedRequest& rec, httplib::Response& res) {
    const std::string& p = rec.path;
    if (rec.method == "POST" && p == kLoginPath) return Login(rec, res);
    // Without configured rules these paths fall through to the token check and then to 404.
    if (rec.method == "GET" && !options_.rules_json.empty() &&
        (p == "/process_analysis_rules.json" || p == "/process_analysis_rules.meta.json")) {
      return Rules(p, res);
    }
    if (rec.method == "POST" && (p == kPingPath || p == kHealthPath)) return V1(rec, res);
    if (!Authorized(rec)) return Json(res, 401, {{"message", "Unauthorized"}});
    if (rec.method == "POST" && p == kCheckInPath) {
      return Json(res, 200, {{"id", rec.Json()}, {"message", "Checked in."}, {"status", true}});
    }
    if (rec.method == "GET" && p.starts_with(kConfigByNamePrefix)) {
      const std::string module = p.substr(kConfigByNamePrefix.size());
      std::lock_guard lock(mu_);
      const auto it = configs_.find(module);
      // A module without a configuration gets an empty object, not an error. The lock is held
      // until the stored value has been copied into the answer.
      return Json(res, 200, {{"result", it == configs_.end() ? nlohmann::json::object() : it->second}});
    }
    // Must follow the byName check, because those paths begin with kServerPrefix too.
    if (rec.method == "GET" && p.starts_with(kServerPrefix) && p.ends_with("/isEnabled")) return IsEnabled(p, res);
    if (rec.method == "POST" && p == kIncidentSavePath) {
      const auto body = rec.Json();
      // The tests build on each other: reading a missing key of a const JSON object is undefined,
      // so contains() must come before the lookups.
      if (!body.is_object() || !body.contains("incidents") || !body["incidents"].is_array() ||
          body["incidents"].empty()) {
        return Json(res, 400, {{"message", "incidents missing"}, {"status", false}});
      }
      return Json(
          res, 200,
          {{"message", "Incidents saved."}, {"result", {{"saved", body["incidents"].size()}}}, {"status", true}});
    }
    Json(res, 404, {{"message", "Not found"}});
  }

  void Rules(const std::string& p, httplib::Response& res) {
    if (p.ends_with(".meta.json")) {
      return Json(res, 200, {{"created_at", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", started_)}});
    }
    res.status = 200;
    res.set_content(options_.rules_json, "application/json");
  }

  void Login(const RecordedRequest& rec, httplib::Response& res) {
    const auto body = rec.Json();
    if (!body.is_object() || !body.contains("licenseKey") || !body["licenseKey"].is_string()) {
      return Json(res, 400, {{"message", "licenseKey missing"}});
    }
    const std::string key = body["licenseKey"].get<std::string>();
    // With no license configured, any string is accepted as the key.
    if (!options_.license.empty() && key != options_.license) {
      return Json(res, 403, {{"message", "Invalid license key."}});
    }
    std::string token;
    {
      std::lock_guard lock(mu_);
      // The sequence number makes the payload of each login differ. The token is stored before the
      // answer goes out, so the client can use it at once.
      token = MakeToken({{"serverId", options_.server_id}, {"license", key}, {"seq", ++token_seq_}});
      tokens_.insert(token);
      last_token_ = token;
    }
    // The refresh token is built from the last 8 characters of the access token. It is not added
    // to tokens_, so it does not authorize requests.
    Json(res, 200,
         {{"token", token},
          {"accessToken", token},
          {"refreshToken", Base64Url("refresh-" + token.substr(token.size() - 8))},
          {"tokenType", "Bearer"},
          {"upvotyToken", ""}});
  }

  void V1(const RecordedRequest& rec, httplib::Response& res) {
    res.status = 200;
    // A missing key is reported with status 200, so a client has to read the body to notice it; a
    // wrong token gives 401.
    if (!rec.HasHeader("Authorization")) return res.set_content("API key not set!", "text/html");
    if (!Authorized(rec)) {
      res.status = 401;
      return res.set_content("Unauthorized", "text/html");
    }
    // Parameters come in the form body ("POST") or the query string ("GET").
    auto values = rec.QueryValues();
    // Form values replace those of the query, they are not merged. Testing only the start of the
    // header allows a charset after the type.
    if (rec.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) values = rec.FormValues();
    std::map<std::string, std::string> answer{{"status", "ok"}};
    if (rec.path == kPingPath) {
      // A missing server_name is echoed as an empty string.
      answer["server_name"] = values["server_name"];
    } else {
      answer["message"] = "System health saved.";
    }
    res.set_content(V1Wrap(PhpSerialize(answer)), "text/html");
  }

  void IsEnabled(const std::string& p, httplib::Response& res) {
    // /v2/cloudConfig/server/<id>/module/<name>/isEnabled
    const std::string rest = p.substr(kServerPrefix.size());
    const size_t slash = rest.find("/module/");
    if (slash == std::string::npos) return Json(res, 404, {{"message", "Not found"}});
    const std::string id = rest.substr(0, slash);
    // For "7/module/foo/isEnabled" slash is 1, so the name starts at 1 + 8 = 9 and has 22 - 1 - 8
    // - 10 = 3 characters: "foo". The 8 is the length of "/module/".
    const std::string module = rest.substr(slash + 8, rest.size() - slash - 8 - std::string_view("/isEnabled").size());
    if (id != std::to_string(options_.server_id)) return Json(res, 403, {{"message", "Unknown server."}});
    std::lock_guard lock(mu_);
    const auto it = enabled_.find(module);
    // A module that was never set counts as disabled. A set value is returned as it was given,
    // whatever its JSON type.
    Json(res, 200, {{"result", {{"isEnabled", it == enabled_.end() ? nlohmann::json(false) : it->second}}}});
  }

  bool Authorized(const RecordedRequest& rec) const {
    const std::string auth = rec.Header("Authorization");
    if (!auth.starts_with("Bearer ")) return false;
    std::lock_guard lock(mu_);
    // 7 is the length of "Bearer ". The rest must equal a token issued by Login and not revoked
    // since.
    return tokens_.contains(auth.substr(7));
  }

  // Runs in a handler of the same server it controls, which is why refusing cannot be done
  // directly here. A request that needs a body but has none that fits ends in the 400 at the
  // bottom.
  void Control(const RecordedRequest& rec, httplib::Response& res) {
    const std::string what = rec.path.substr(kControlPrefix.size());
    const auto body = rec.Json();
    if (what == "requests") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : Requests()) list.push_back(r.ToRecordJson());
      return Json(res, 200, list);
    }
    if (what == "mode" && body.is_object()) {
      const std::string name = body.value("mode", "");
      const int forMs = body.value("forMs", 0);
      if (name != "answer" && name != "hang" && name != "refuse") {
        return Json(res, 400, {{"message", "mode is answer, hang or refuse"}});
      }
      const Mode mode = name == "answer" ? Mode::Answer : name == "hang" ? Mode::Hang : Mode::Refuse;
      // A lasting change to answer or hang leaves the server running, so it can be made before
      // this request is answered.
      if (mode != Mode::Refuse && forMs <= 0) {
        SetMode(mode);
      } else {
        // Refusing stops this very server: switched from a thread of its own,
        // after this answer; back to answering after forMs.
        std::lock_guard lock(mu_);
        // The thread's SetMode needs mu_, so it cannot get past that before it is stored in
        // switchers_, where Stop finds it to join.
        switchers_.emplace_back([this, mode, forMs] {
          SetMode(mode);
          if (forMs <= 0) return;
          std::unique_lock wait(mu_);
          // Returns true only when stopping, and then the mode is left as it is. Otherwise forMs
          // has passed.
          if (cv_.wait_for(wait, std::chrono::milliseconds(forMs), [this] { return stopping_; })) return;
          // SetMode locks serverMu_ and then mu_ itself, so mu_ must be free here.
          wait.unlock();
          // With "hang" and forMs 500, requests hang for half a second and are then answered
          // normally. This happens even if another mode was set in between.
          SetMode(Mode::Answer);
        });
      }
    } else if (what == "fault" && body.is_object() && body.contains("path")) {
      Fault f;
      // Only the path is required: {"path": "/api/ping"} alone makes that path answer 500 with an
      // empty body until the fault is cleared.
      f.status = body.value("status", 500);
      f.body = body.value("body", "");
      f.stall = std::chrono::milliseconds(body.value("stallMs", 0));
      f.stall_only = body.value("stallOnly", false);
      f.times = body.value("times", -1);
      SetFault(body["path"].get<std::string>(), std::move(f));
    } else if (what == "clear-faults") {
      ClearFaults();
    } else if (what == "revoke-tokens") {
      RevokeTokens();
    } else if (what.starts_with("cloud-config/") && !body.is_discarded()) {
      // 13 is the length of "cloud-config/"; the rest is the module name. The whole body becomes
      // the stored value, so any valid JSON will do.
      SetCloudConfig(what.substr(13), body);
    } else if (what.starts_with("module-enabled/") && !body.is_discarded()) {
      // 15 is the length of "module-enabled/".
      SetModuleEnabled(what.substr(15), body);
    } else {
      return Json(res, 400, {{"message", "unknown control request"}});
    }
    Json(res, 200, {{"status", true}});
  }

  std::unique_ptr<httplib::Server> MakeServer() {
    std::unique_ptr<httplib::Server> server =
        options_.tls_cert.empty()
            ? std::make_unique<httplib::Server>()
            : std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(), options_.tls_key.c_str());
    // The handler keeps a plain pointer to this object, so the server must be stopped before the
    // object goes; the destructor of CentralStandin sees to that.
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
    // The patterns match any path, so all routing is left to Dispatch and unknown paths are
    // recorded as well.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    // Idle connections go after a second, so that refusing (which stops the
    // server, waiting for them) takes effect at once.
    server->set_keep_alive_timeout(1);
    return server;
  }

  // With serverMu_ held.
  Status ListenLocked(int port) {
    // An SSLServer that could not load its certificate or key is only noticed here, not when it is
    // constructed.
    if (!server_->is_valid()) return Fail("could not set up the server (certificate or key)");
    // Port 0 asks for any free port. The one chosen is kept in port_, so a later return from
    // Refuse binds the same one.
    if (port == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
      if (port_ < 0) return Fail("could not bind 127.0.0.1");
    } else {
      if (!server_->bind_to_port("127.0.0.1", port)) return Fail("could not bind 127.0.0.1:{}", port);
      port_ = port;
    }
    // The thread uses a plain pointer, which holds because server_ is replaced only after
    // StopServingLocked has joined the thread.
    httplib::Server* server = server_.get();
    thread_ = std::thread([server] { server->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reached after at most 5000 sleeps of at least a millisecond each, so about five seconds pass
    // before this counts as a failure.
    if (!server->is_running()) return Fail("the server did not start listening");
    return Ok();
  }

  // With serverMu_ held.
  void StopServingLocked() {
    // Does nothing before the first start, while refusing or after an earlier stop, so it may be
    // called repeatedly.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  // Constant after construction, so handlers read it without a lock.
  const Options options_;
  // Serialises starting, stopping and replacing the server.
  std::mutex serverMu_;
  std::unique_ptr<httplib::Server> server_;  // guarded by serverMu_
  std::thread thread_;                       // guarded by serverMu_
  std::atomic<int> port_{0};                 // set by the first Start

  const std::chrono::sys_seconds started_ =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // Mutable so that const readers such as Requests and Authorized can lock it.
  mutable std::mutex mu_;
  // SetMode notifies it too, to release hanging requests. All waiters share it, so notify_all is
  // needed and each checks its own condition.
  std::condition_variable cv_;                     // wakes stalled answers on Stop
  bool stopping_ = false;                          // guarded by mu_
  std::map<std::string, Fault> faults_;            // guarded by mu_
  std::set<std::string> tokens_;                   // guarded by mu_
  std::string last_token_;                         // guarded by mu_
  int64_t token_seq_ = 0;                          // guarded by mu_
  std::map<std::string, nlohmann::json> configs_;  // guarded by mu_
  std::map<std::string, nlohmann::json> enabled_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;          // guarded by mu_; record_file writes too
  uint64_t requestSeq_ = 0;                        // guarded by mu_
  Mode mode_ = Mode::Answer;                       // guarded by mu_
  uint64_t modeSeq_ = 0;                           // guarded by mu_; ends hangs when it moves
  std::vector<std::thread> switchers_;             // guarded by mu_
};

CentralStandin::CentralStandin() : CentralStandin(Options{}) {}
CentralStandin::CentralStandin(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Joins the server thread and the switchers, which use Impl, before its members are destroyed.
// After an explicit Stop there is nothing left to do.
CentralStandin::~CentralStandin() { impl_->Stop(); }

Status CentralStandin::Start(int port) { return impl_->Start(port); }
void CentralStandin::Stop() { impl_->Stop(); }
int CentralStandin::port() const { return impl_->port(); }
// Meaningful only after a successful Start; before that the port is 0.
std::string CentralStandin::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls() ? "https" : "http", impl_->port());
}
void CentralStandin::SetMode(Mode mode) { impl_->SetMode(mode); }
CentralStandin::Mode CentralStandin::mode() const { return impl_->mode(); }
void CentralStandin::SetFault(const std::string& path, Fault fault) { impl_->SetFault(path, std::move(fault)); }
void CentralStandin::ClearFaults() { impl_->ClearFaults(); }
void CentralStandin::RevokeTokens() { impl_->RevokeTokens(); }
void CentralStandin::SetCloudConfig(const std::string& module, nlohmann::json result) {
  impl_->SetCloudConfig(module, std::move(result));
}
void CentralStandin::SetModuleEnabled(const std::string& module, nlohmann::json enabled) {
  impl_->SetModuleEnabled(module, std::move(enabled));
}
std::vector<RecordedRequest> CentralStandin::Requests() const { return impl_->Requests(); }
std::vector<RecordedRequest> CentralStandin::Requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // Impl returns a copy, so moving entries out of it leaves the recorded requests untouched.
  for (auto& r : impl_->Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}
// Goes by the status that was sent. A V1 request without an Authorization header therefore counts
// as accepted, while one released from a hang has 503 and does not.
std::vector<RecordedRequest> CentralStandin::Accepted(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests(path)) {
    if (r.status >= 200 && r.status <= 299) out.push_back(std::move(r));
  }
  return out;
}
void CentralStandin::ClearRequests() { impl_->ClearRequests(); }
std::string CentralStandin::LastToken() const { return impl_->LastToken(); }

// Has the three parts of a JWT, but the signature is only a counter and proves nothing. The
// counter is shared by all instances in the process, so equal payloads still give different
// tokens.
std::string CentralStandin::MakeToken(const nlohmann::json& payload) {
  static std::atomic<int> sig{0};
  return Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(payload.dump()) + "." +
         Base64Url(fmt::format("standin-signature-{}", sig.fetch_add(1)));
}

// Lengths count bytes, as PHP does, and for that reason quotes in values need no escaping.
// {"status": "ok"} becomes a:1:{s:6:"status";s:2:"ok";}. The map puts the keys in sorted order.
std::string CentralStandin::PhpSerialize(const std::map<std::string, std::string>& values) {
  std::string out = fmt::format("a:{}:{{", values.size());
  for (const auto& [k, v] : values) out += fmt::format("s:{}:\"{}\";s:{}:\"{}\";", k.size(), k, v.size(), v);
  return out + "}";
}

std::string CentralStandin::V1Wrap(const std::string& data) {
  return "<html><body>\n<!--DATA START-->\n" + data + "\n<!--DATA END-->\n</body></html>";
}

}  // namespace vx::testing
