/*
 * Runs the login call and the endpoint functions against an HTTP test server that records requests
 * and can be told to return a chosen answer. The fixture starts that server, points an API client
 * at it and offers a login step that stores a token in the client and then clears the recorded
 * requests, so a test can count from zero. The tests compare method, path, query, body and headers
 * with what the server saw, and check the returned value or the error text. Cloud configuration is
 * also checked on disk, in a temporary directory.
 */
#include "pkg/apiendpoint/endpoints.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/auth/login.h"
#include "support/central_standin.h"
#include "support/test_util.h"

namespace vx::apiendpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using vx::api::ApiOptions;
using vx::api::JsonBody;
using vx::api::VantrixoApi;
using vx::testing::CentralStandin;
using vx::testing::Fault;
using vx::testing::LogCapture;
using vx::testing::TempDir;

constexpr char kLogin[] = "/v2/authentication/login/license";
constexpr char kConfigPath[] = "/v2/cloudConfig/server/serverConfigurations/byName/ProcessAnalysis";

// License matches the key the server is set up with, and AppId and HostName reappear as app_uuid
// and server_name in the query of the older calls.
api::ServerInfo TestInfo() {
  api::ServerInfo info;
  info.AppId = "app-123";
  info.HostName = "web01.example.net";
  info.License = "KEY-1";
  info.Type = "pro";
  return info;
}

// Members are destroyed in reverse order, so the client goes before the server it talks to, and
// the directory goes last.
class EndpointTest : public ::testing::Test {
 protected:
  // A login with the key WRONG and a module query for server 5 do not match these options and are
  // answered with 403, which the failure tests rely on.
  EndpointTest() : standin_(CentralStandin::Options{.license = "KEY-1", .server_id = 77}) {}

  void SetUp() override {
    ASSERT_TRUE(standin_.Start());
    // Built after Start has succeeded, because the client is constructed with the server's URL.
    api_ = std::make_unique<VantrixoApi>(standin_.url(), TestInfo(), dir_.path().string(),
                                         ApiOptions{.Timeout = std::chrono::seconds(10)});
  }

  // ClearRequests drops the login from the record, so a later Requests() starts with the test's
  // own first call. A failed ASSERT here leaves this helper, not the calling test.
  void LogIn() {
    auto dto = auth::Login(*api_, "KEY-1", false);
    ASSERT_TRUE(dto) << dto.error().message();
    standin_.ClearRequests();
  }

  std::string ConfigFile() const { return (dir_ / "config/ProcessAnalysis_config.json").string(); }

  TempDir dir_;
  CentralStandin standin_;
  std::unique_ptr<VantrixoApi> api_;
};

TEST_F(EndpointTest, LoginSendsTheKeyAndTakesTheToken) {
  auto dto = auth::Login(*api_, "KEY-1", true);
  ASSERT_TRUE(dto) << dto.error().message();
  EXPECT_EQ(dto->Token, standin_.LastToken());
  EXPECT_EQ(dto->TokenType, "Bearer");
  EXPECT_EQ(api_->Token(), standin_.LastToken());

  const auto reqs = standin_.Requests(kLogin);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The third argument of Login becomes isWindows. The whole body is compared as text, so member
  // order counts too.
  EXPECT_EQ(reqs[0].body, R"({"licenseKey":"KEY-1","isWindows":true})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  // The record keeps its keys in the order the token file needs.
  EXPECT_EQ(nlohmann::ordered_json(auth::TokenDto{"t", "a", "r", "ty", "u"}).dump(),
            R"({"token":"t","accessToken":"a","refreshToken":"r","tokenType":"ty","upvotyToken":"u"})");
}

// Covers two ways to fail: an HTTP refusal, and a 200 whose body is not JSON. In both, the token
// set beforehand must survive.
TEST_F(EndpointTest, LoginFailuresLeaveTheTokenAlone) {
  api_->SetToken("previous");
  auto refused = auth::Login(*api_, "WRONG", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Request to [" + standin_.url() + kLogin +
                R"(] failed with status code [403]. Response was: [{"message":"Invalid license key."}])");
  EXPECT_EQ(api_->Token(), "previous");

  standin_.SetFault(kLogin, Fault{.status = 200, .body = "<html>maintenance</html>", .times = 1});
  EXPECT_FALSE(auth::Login(*api_, "KEY-1", false));
  EXPECT_EQ(api_->Token(), "previous");
}

// A 200 without a token member counts as a successful login that stores an empty token. The next
// authorised call then has to log in again before it can go through.
TEST_F(EndpointTest, LoginWithoutTokenMemberLeadsToRenewalLater) {
  // The fault is spent after one answer, so the renewal triggered by CheckIn reaches the normal
  // login and gets a real token.
  standin_.SetFault(kLogin, Fault{.status = 200, .body = R"({"accessToken":"x","tokenType":"Bearer"})", .times = 1});
  auto dto = auth::Login(*api_, "KEY-1", false);
  ASSERT_TRUE(dto) << dto.error().message();
  EXPECT_EQ(dto->Token, "");
  EXPECT_EQ(dto->AccessToken, "x");
  EXPECT_EQ(api_->Token(), "");

  LogCapture logs;
  auto r = CheckIn(*api_, "KEY-1", "app-123", "web01.example.net", "pro");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logs.Count("Renewing token."), 1);
  EXPECT_EQ(api_->Token(), standin_.LastToken());
}

TEST_F(EndpointTest, CheckInSendsTheServerIdentity) {
  LogIn();
  auto r = CheckIn(*api_, "KEY-1", "app-123", "web01.example.net", "pro");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Status);
  EXPECT_EQ(r->Id.HostName, "web01.example.net");

  const auto reqs = standin_.Requests("/v2/agent/check-in");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"license":"KEY-1","appId":"app-123","hostName":"web01.example.net","type":"pro"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + api_->Token());
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST_F(EndpointTest, PingAndHealthReportUseTheOlderApi) {
  LogIn();
  auto ping = Ping(*api_);
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(*ping->at("status").As<std::string>(), "ok");
  auto health = SendSystemHealth(*api_, 0, "web01.example.net", 1.0f, 0.5f, 12.25f);
  ASSERT_TRUE(health) << health.error().message();

  const auto reqs = standin_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/ping");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_THAT(reqs[0].QueryValues(),
              ElementsAre(Pair("app_uuid", "app-123"), Pair("server_name", "web01.example.net")));

  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/apiDataProvider/systemHealth");
  // The three floats end up as load1, load5 and load15, written with six decimals: 12.25 becomes
  // 12.250000. The query is sorted by name as text, which puts load15 before load5.
  EXPECT_EQ(reqs[1].query,
            "app_uuid=app-123&badbot_count=0&current_hostname=web01.example.net&load1=1.000000&load15=12.250000"
            "&load5=0.500000&server_name=web01.example.net");
}

TEST_F(EndpointTest, CloudConfigIsDownloadedWhenMissingOrForced) {
  LogIn();
  // zeta comes before alpha here, while the file below starts with alpha: nlohmann::json keeps
  // object keys sorted. The file is written with two-space indentation and no final newline.
  standin_.SetCloudConfig("ProcessAnalysis", nlohmann::json::parse(R"({"zeta":{"b":1,"a":[1,2]},"alpha":"x"})"));
  auto path = V2CloudConfigServerServerConfigurationsByName(*api_, dir_.path().string(), "ProcessAnalysis", false);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, ConfigFile());
  EXPECT_EQ(vx::testing::ReadFile(*path),
            "{\n  \"alpha\": \"x\",\n  \"zeta\": {\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": 1\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The file is
  // expected to have full permissions less the mask: with a mask of 022, 0777 becomes 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  const auto reqs = standin_.Requests(kConfigPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + api_->Token());

  // Present: kept, nothing asked.
  standin_.SetCloudConfig("ProcessAnalysis", nlohmann::json::parse(R"({"new":true})"));
  ASSERT_TRUE(V2CloudConfigServerServerConfigurationsByName(*api_, dir_.path().string(), "ProcessAnalysis", false));
  EXPECT_EQ(standin_.Requests(kConfigPath).size(), 1u);

  // Forced: replaced, with the caller's headers on the request.
  auto forced = V2CloudConfigServerServerConfigurationsByName(*api_, dir_.path().string(), "ProcessAnalysis", true,
                                                              api::Headers{{"X-Vantrixo-Agent-Version", "1.0.29"}});
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(vx::testing::ReadFile(*forced), "{\n  \"new\": true\n}");
  EXPECT_EQ(standin_.Requests(kConfigPath).back().Header("X-Vantrixo-Agent-Version"), "1.0.29");
  // One entry in the directory means that the replacement left no temporary file beside the
  // configuration.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "config"), {}), 1);
}

TEST_F(EndpointTest, CloudConfigRefusesBadAnswersWithoutTouchingTheFile) {
  LogIn();
  std::filesystem::create_directories(dir_ / "config");
  vx::testing::WriteFile(ConfigFile(), "{\"kept\": 1}");
  // The first two bodies are valid objects whose result is not an object or is missing; they share
  // one message. The next two fail earlier, as text that is no JSON and as JSON that is no object.
  // The last is refused for its status.
  struct Case {
    Fault fault;
    std::string error_prefix;
  } cases[] = {
      {{.status = 200, .body = R"({"result":[1,2]})"}, "invalid response format: missing 'result'"},
      {{.status = 200, .body = R"({"status":true})"}, "invalid response format: missing 'result'"},
      {{.status = 200, .body = "not json"}, "error unmarshalling response: "},
      {{.status = 200, .body = "[]"}, "error unmarshalling response: "},
      {{.status = 500, .body = "down"}, "error sending request: Request to ["},
  };
  for (const auto& c : cases) {
    // Set without a number of times, so the last fault, the 500, is still in force for the call
    // after the loop.
    standin_.SetFault(kConfigPath, c.fault);
    auto r = V2CloudConfigServerServerConfigurationsByName(*api_, dir_.path().string(), "ProcessAnalysis", true);
    ASSERT_FALSE(r) << c.fault.body;
    EXPECT_THAT(r.error().message(), StartsWith(c.error_prefix)) << c.fault.body;
    // The old content shows that even a forced download leaves the existing file in place when the
    // answer is bad.
    EXPECT_EQ(vx::testing::ReadFile(ConfigFile()), "{\"kept\": 1}");
  }
  // The HTTP status stays reachable through the wrapping error.
  auto r = V2CloudConfigServerServerConfigurationsByName(*api_, dir_.path().string(), "ProcessAnalysis", true);
  ASSERT_FALSE(r);
  // AsHttpError finds the HTTP error beneath the added text, so callers can act on the code
  // without parsing the message.
  EXPECT_EQ(api::AsHttpError(r.error())->StatusCode, 500);

  // A regular file in place of the base directory makes it impossible to create the config
  // directory below it.
  vx::testing::WriteFile(dir_ / "file-not-dir", "");
  auto noDir = V2CloudConfigServerServerConfigurationsByName(*api_, (dir_ / "file-not-dir").string(), "M", true);
  ASSERT_FALSE(noDir);
  EXPECT_THAT(noDir.error().message(), StartsWith("error getting config dir: "));
}

TEST_F(EndpointTest, ModuleStateAndItsTypeErrors) {
  LogIn();
  standin_.SetModuleEnabled("ProcessAnalysis", true);
  auto on = V2CloudConfigServerServerIdModuleModuleNameIsEnabled(*api_, "ProcessAnalysis", 77);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(*on);
  const auto reqs = standin_.Requests("/v2/cloudConfig/server/77/module/ProcessAnalysis/isEnabled");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  standin_.SetModuleEnabled("ProcessAnalysis", false);
  EXPECT_FALSE(*V2CloudConfigServerServerIdModuleModuleNameIsEnabled(*api_, "ProcessAnalysis", 77));

  const std::string path = "/v2/cloudConfig/server/77/module/ProcessAnalysis/isEnabled";
  // Errors name the member at fault and the JSON type found there. A missing member reads as null,
  // so {} and {"result":null} give the same text, and an isEnabled of 1 is refused, not taken as
  // true.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"result":{"isEnabled":1}})", "bad type for isEnabled number"},
      {R"({"result":{"isEnabled":null}})", "bad type for isEnabled null"},
      {R"({"result":{}})", "bad type for isEnabled null"},
      {R"({"result":"yes"})", "bad type for result string"},
      {R"({"result":null})", "bad type for result null"},
      {R"({})", "bad type for result null"},
  };
  for (const auto& c : cases) {
    standin_.SetFault(path, Fault{.status = 200, .body = c.body});
    auto r = V2CloudConfigServerServerIdModuleModuleNameIsEnabled(*api_, "ProcessAnalysis", 77);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
  // An unfinished object fails in the JSON parser, so it gets the unmarshalling prefix and not a
  // type error.
  standin_.SetFault(path, Fault{.status = 200, .body = "{"});
  auto bad = V2CloudConfigServerServerIdModuleModuleNameIsEnabled(*api_, "ProcessAnalysis", 77);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("error while unmarshalling response: "));

  // The fault is tied to the path with 77, so the query for server 5 gets the server's own
  // refusal.
  auto other = V2CloudConfigServerServerIdModuleModuleNameIsEnabled(*api_, "ProcessAnalysis", 5);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "error while sending request: Request to [" + standin_.url() +
                                         R"(/v2/cloudConfig/server/5/module/ProcessAnalysis/isEnabled] failed with )"
                                         R"(status code [403]. Response was: [{"message":"Unknown server."}])");
}

TEST_F(EndpointTest, IncidentSave) {
  LogIn();
  // An empty list is refused before anything is sent, which the empty request record confirms.
  auto empty = V2ServicesProcessAnalysisSave(*api_, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty incidents");
  EXPECT_TRUE(standin_.Requests().empty());

  auto saved = V2ServicesProcessAnalysisSave(*api_, {JsonBody{{"type", "Killed"}, {"file", "/a.php"}}});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["status"], true);
  const auto reqs = standin_.Requests("/v2/services/process-analysis/save");
  ASSERT_EQ(reqs.size(), 1u);
  // type stays ahead of file, so the body keeps insertion order; sorted keys would put file first.
  EXPECT_EQ(reqs[0].body, R"({"incidents":[{"type":"Killed","file":"/a.php"}]})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + api_->Token());

  standin_.SetFault("/v2/services/process-analysis/save", Fault{.status = 502, .body = "gateway"});
  auto failed = V2ServicesProcessAnalysisSave(*api_, {JsonBody{{"type", "Killed"}}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("error while sending request: Request to ["));
  EXPECT_THAT(failed.error().message(), HasSubstr("[502]"));
}

}  // namespace
}  // namespace vx::apiendpoint
