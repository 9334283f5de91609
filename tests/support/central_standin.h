#pragma once
// A local stand-in of the suite's central service for tests: plain HTTP on
// 127.0.0.1, every endpoint the daemon calls, bearer tokens whose payload
// carries "serverId", injectable failures and stalls per path, and a record of
// every request the client sent.
//
// Control from another process (the central-standin program) goes through
// requests under /_standin/ (not recorded):
//   POST /_standin/mode           {"mode": "answer"|"hang"|"refuse", "forMs": 0}  (refuse needs forMs:
//                                 nothing listens until it passes; or SIGUSR1 to the central-standin program)
//   POST /_standin/fault          {"path": P, "status": 401, "body": "...", "stallMs": 0, "times": -1}
//   POST /_standin/clear-faults
//   POST /_standin/revoke-tokens
//   POST /_standin/cloud-config/M {...}   the "result" served for module M
//   POST /_standin/module-enabled/M  any JSON value served as "isEnabled"
//   GET  /_standin/requests       the record as a JSON list

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/util/error.h"

namespace vx::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                                          // without the query string
  std::string query;                                         // the raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int remote_port = 0;  // tells connections apart (keep-alive)
  // The status answered; 0 while the request hangs, 503 when a hang ended
  // (the stand-in never took it).
  int status = 0;
  uint64_t seq = 0;  // order of arrival

  // First value of a header, names compared without case; "" when absent.
  [[nodiscard]] std::string Header(const std::string& name) const;
  [[nodiscard]] bool HasHeader(const std::string& name) const;
  [[nodiscard]] nlohmann::json Json() const;  // the body parsed as JSON
  // Decoded form or query values.
  [[nodiscard]] std::map<std::string, std::string> FormValues() const;
  [[nodiscard]] std::map<std::string, std::string> QueryValues() const;
  // {"method", "path", "query", "headers": {name: value}, "body"}
  [[nodiscard]] nlohmann::json ToRecordJson() const;
};

// An answer forced on one path.
struct Fault {
  int status = 500;
  std::string body{};
  // Wait this long before answering (ended early by Stop).
  std::chrono::milliseconds stall{0};
  // Answer normally after a stall instead of with status/body.
  bool stall_only = false;
  // How many requests the fault applies to; negative means all.
  int times = -1;
};

class CentralStandin {
 public:
  // How requests other than the /_standin/ ones are met.
  enum class Mode {
    Answer,  // as the service answers
    Hang,    // connection accepted, request read, no answer until the mode changes (then 503)
    Refuse,  // nothing listens on the port: connections are refused
  };

  struct Options {
    // Server key accepted at login; empty accepts any key.
    std::string license{};
    int64_t server_id = 1;
    // Each request is appended to this file as one JSON line, when set.
    std::string record_file{};
    // Serve HTTPS with this certificate and key (PEM files) instead of HTTP.
    std::string tls_cert{};
    std::string tls_key{};
    // Also serve these rules as the rules server does, with a meta file
    // dated by the stand-in's start.
    std::string rules_json{};
  };

  CentralStandin();
  explicit CentralStandin(Options options);
  ~CentralStandin();
  CentralStandin(const CentralStandin&) = delete;
  CentralStandin& operator=(const CentralStandin&) = delete;

  // Listens on 127.0.0.1:port (0: an ephemeral port) on a background thread.
  [[nodiscard]] Status Start(int port = 0);
  void Stop();
  [[nodiscard]] int port() const;
  // "http://127.0.0.1:<port>" ("https://" with a certificate)
  [[nodiscard]] std::string url() const;

  // Switches at once; requests that hang are let go with 503 on any switch.
  void SetMode(Mode mode);
  [[nodiscard]] Mode mode() const;

  // Every request to `path` (exact, without query) gets the fault's answer.
  void SetFault(const std::string& path, Fault fault);
  void ClearFaults();
  // Tokens issued so far stop being accepted (as after an expiry).
  void RevokeTokens();
  void SetCloudConfig(const std::string& module, nlohmann::json result);
  // Served as "isEnabled"; any JSON value, to test type errors.
  void SetModuleEnabled(const std::string& module, nlohmann::json enabled);

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] std::vector<RecordedRequest> Requests(const std::string& path) const;
  // Those the stand-in answered with a 2xx status: what the service took.
  [[nodiscard]] std::vector<RecordedRequest> Accepted(const std::string& path) const;
  void ClearRequests();
  // The most recently issued token; "" before the first login.
  [[nodiscard]] std::string LastToken() const;

  // Builds a token as the service issues them (header.payload.signature, each
  // URL-safe base64 without padding).
  [[nodiscard]] static std::string MakeToken(const nlohmann::json& payload);
  // PHP-serialised array of texts, as V1 answers carry them.
  [[nodiscard]] static std::string PhpSerialize(const std::map<std::string, std::string>& values);
  // The V1 envelope around PHP-serialised data.
  [[nodiscard]] static std::string V1Wrap(const std::string& data);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::testing
