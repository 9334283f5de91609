#include "internal/modules/processanalysis/incidents/communication_handler.h"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/incidents/fake_vantrixocli.h"
#include "pkg/auth/login.h"
#include "support/central_standin.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vx::testing::CentralStandin;
using vx::testing::FakeVantrixoCli;
using vx::testing::Fault;
using vx::testing::LogCapture;
using vx::testing::TempDir;

constexpr char kSavePath[] = "/v2/services/process-analysis/save";
// Shape of a random (version 4) UUID: the third group begins with 4 and the fourth with 8, 9, a or
// b.
constexpr char kUuid[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// An inline php -r start: the code itself is in RunningCode and there is no script path. The first
// test compares several of these values with the JSON sent, so the two must change together.
GroupProcessInfo RunningCodeGroup() {
  GroupProcessInfo g;
  g.UserName = "alice";
  g.Script = "php -r";
  g.Count = 1;
  ProcessInfo p;
  p.UserName = "alice";
  p.Uid = 1001;
  p.Pid = 4242;
  p.Command = "php -r echo 1;";
  p.RuleType = "php";
  p.Cpu = 0.1;
  p.Mem = 12.345678901234567;
  g.ProcessInfos.push_back(p);
  g.FullPath = "Not Found";
  g.FileMissing = true;
  g.RunningCode = "echo 1;";
  g.RunningCodeFilePath = "/tmp/vx_running_codes/abc.php";
  g.Reason = "Running code file is missing";
  return g;
}

// Builds the record by hand with a fixed key, which a test can then compare with the
// Idempotency-Key header. The replace handler matters for names that are not valid UTF-8: with the
// library's default, strict, dump would throw on them.
StoredIncident Stored(const GroupProcessInfo& g, const std::string& type) {
  return StoredIncident{.id = 1,
                        .key = "0b8f4d1e-2c7a-4e51-9d3b-6a0f1c2e3d4b",
                        .type = type,
                        .body = BuildIncident(g, type).dump(-1, ' ', false, api::JsonBody::error_handler_t::replace),
                        .queuedAtMs = 1};
}

class CommunicationHandlerTest : public ::testing::Test {
 protected:
  // Logs in while the service answers normally, then clears the recorded requests, so that this
  // login is not counted by a test that expects exactly one.
  void SetUp() override {
    ASSERT_TRUE(standin_.Start());
    api::ServerInfo info;
    info.License = "KEY-1";
    api_ = std::make_unique<api::VantrixoApi>(standin_.url(), info, dir_.path().string(),
                                              api::ApiOptions{.Timeout = std::chrono::seconds(10)});
    handler_ = std::make_unique<CommunicationHandler>(*api_, Signature(cli_.path(), DefaultRunner()));
    ASSERT_TRUE(auth::Login(*api_, "KEY-1", false));
    standin_.ClearRequests();
  }

  TempDir dir_;
  FakeVantrixoCli cli_{dir_};
  CentralStandin standin_{CentralStandin::Options{.license = "KEY-1"}};
  std::unique_ptr<api::VantrixoApi> api_;
  std::unique_ptr<CommunicationHandler> handler_;
};

TEST_F(CommunicationHandlerTest, IncidentGoesOutAsTheGroupWasWhenItWasHandedOver) {
  GroupProcessInfo g = RunningCodeGroup();
  EXPECT_TRUE(handler_->SendIncidentKilled(g));
  // The incident may still be waiting at this point; the reason checked below must be the earlier
  // one, so the hand-over has to fix the content before it returns.
  g.Reason = "changed after the hand-over";
  // Sending runs apart from the caller, so the requests can be read only after this wait.
  ASSERT_TRUE(handler_->outbox().WaitEmpty(10s));
  const auto reqs = standin_.Requests(kSavePath);
  ASSERT_EQ(reqs.size(), 1u);
  // One incident, members in sorted order, the key beside them in a header.
  EXPECT_THAT(reqs[0].body, ::testing::StartsWith(R"({"incidents":[{"GroupProcessInfo":{"user_name":"alice",)"));
  EXPECT_THAT(reqs[0].body, HasSubstr(R"(},"Incident":"ProcessAnalysis","IncidentType":"Killed"}]})"));
  EXPECT_THAT(reqs[0].Header("Idempotency-Key"), ::testing::MatchesRegex(kUuid));
  const auto body = reqs[0].Json();
  ASSERT_EQ(body["incidents"].size(), 1u);
  const auto& sent = body["incidents"][0]["GroupProcessInfo"];
  EXPECT_EQ(sent["running_code"], "echo 1;");
  EXPECT_EQ(sent["running_code_file_path"], "/tmp/vx_running_codes/abc.php");
  EXPECT_EQ(sent["reason"], "Running code file is missing");
  EXPECT_EQ(sent["process_infos"][0]["pid"], 4242);
}

// What is stored is what goes out, byte for byte, odd bytes and all.
TEST_F(CommunicationHandlerTest, TheStoredIncidentIsSentByteForByte) {
  GroupProcessInfo g = RunningCodeGroup();
  // The bytes ff and fe never occur in UTF-8, so dump replaces them when Stored builds the body.
  // The quotes here, and the literal backslash, tab and two-byte character in the code below, are
  // text that a second encoding could alter.
  g.Script = std::string("/home/alice/\xff\xfe bad \"name\".php");
  g.RunningCode = "echo \"\\u00e9\"; // \t tab, \xc3\xa9";
  const StoredIncident stored = Stored(g, kIncidentKilled);
  EXPECT_EQ(SendStoredIncident(*api_, stored), Delivery::Accepted);
  const auto reqs = standin_.Requests(kSavePath);
  ASSERT_EQ(reqs.size(), 1u);
  // The expected text is joined from stored.body itself, so even a change of spacing or escapes on
  // the way would show.
  EXPECT_EQ(reqs[0].body, R"({"incidents":[)" + stored.body + "]}");
  EXPECT_EQ(reqs[0].Header("Idempotency-Key"), stored.key);
}

// Each attempt's outcome: what is logged, and whether it is tried again.
TEST_F(CommunicationHandlerTest, EachAttemptIsLoggedAndClassified) {
  struct Case {
    std::string name;
    std::optional<Fault> fault;
    std::string type;
    Delivery outcome;
    std::string logged;
  };
  // The status decides: 500 and 502 are Failed and may be tried again, while 400 and 413 are
  // Refused, as the service turns down the incident itself. A 200 counts as Accepted even when its
  // body is not JSON; the error is logged, but the incident is not to be sent again.
  const std::vector<Case> cases{
      {"accepted", std::nullopt, kIncidentInspecting, Delivery::Accepted,
       "SendIncidentInspecting response: Incidents saved."},
      {"result true", Fault{.status = 200, .body = R"({"result":true,"message":"ok"})"}, kIncidentKilled,
       Delivery::Accepted, "Incident sent successfully"},
      {"server error", Fault{.status = 500, .body = "down"}, kIncidentKilled, Delivery::Failed,
       "Error: SendIncidentKilled error: error while sending request: Request to ["},
      {"bad gateway", Fault{.status = 502, .body = "proxy"}, kIncidentInspecting, Delivery::Failed,
       "Error: SendIncidentInspecting error: error while sending request: "},
      {"bad request", Fault{.status = 400, .body = "no"}, kIncidentKilled, Delivery::Refused,
       "failed with status code [400]"},
      {"too large", Fault{.status = 413, .body = "big"}, kIncidentKilled, Delivery::Refused,
       "failed with status code [413]"},
      {"answered but unreadable", Fault{.status = 200, .body = "<html>"}, kIncidentKilled, Delivery::Accepted,
       "Error: SendIncidentKilled error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.ClearFaults();
    if (c.fault) standin_.SetFault(kSavePath, Fault{*c.fault});
    LogCapture log;
    EXPECT_EQ(SendStoredIncident(*api_, Stored(RunningCodeGroup(), c.type)), c.outcome);
    EXPECT_TRUE(log.Contains(c.logged)) << ::testing::PrintToString(log.messages());
  }
}

TEST_F(CommunicationHandlerTest, AKilledAnswerWithoutABooleanResultIsLoggedAsAnError) {
  // In the first body the result is the text true in quotes, in the second it is absent. Both are
  // Accepted because of the status 200, but the service's message must be logged as an error and
  // the success line must not appear.
  for (const std::string body : {R"({"result":"true","message":"text result"})", R"({"message":"no result"})"}) {
    standin_.SetFault(kSavePath, Fault{.status = 200, .body = body, .times = 1});
    LogCapture log;
    EXPECT_EQ(SendStoredIncident(*api_, Stored(RunningCodeGroup(), kIncidentKilled)), Delivery::Accepted);
    const auto message = nlohmann::json::parse(body)["message"].get<std::string>();
    bool found = false;
    // Text and severity have to match in the same entry; the message at a lower severity would not
    // do.
    for (const auto& e : log.entries()) found |= e.message == message && e.severity == google::GLOG_ERROR;
    EXPECT_TRUE(found) << body;
    EXPECT_FALSE(log.Contains("Incident sent successfully"));
  }
}

// An expired token: a fresh login and the same incident again, once.
TEST_F(CommunicationHandlerTest, AnExpiredTokenIsRenewedByAFreshLogin) {
  // The client still holds the token from SetUp, so its first save is answered with 401, which
  // sets off the login and the second save.
  standin_.RevokeTokens();
  LogCapture log;
  EXPECT_EQ(SendStoredIncident(*api_, Stored(RunningCodeGroup(), kIncidentKilled)), Delivery::Accepted);
  EXPECT_TRUE(log.Contains("Renewing token."));
  EXPECT_EQ(standin_.Requests(auth::kLoginPath).size(), 1u);
  const auto saves = standin_.Requests(kSavePath);
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[0].status, 401);
  EXPECT_EQ(saves[1].status, 200);
  // With the same key on both saves, the service can recognise the second as a repeat and not a
  // new incident.
  EXPECT_EQ(saves[0].Header("Idempotency-Key"), saves[1].Header("Idempotency-Key"));
}

// A service that takes the connection and never answers, and one that is not
// there at all: both are failed attempts, the first after the client's limit.
TEST_F(CommunicationHandlerTest, AHungOrRefusingServiceIsAFailedAttempt) {
  api::ServerInfo info;
  info.License = "KEY-1";
  // A client of its own with a limit of one second, as the fixture's would wait ten. It logs in
  // before the mode changes, because a hanging service would not answer the login either.
  api::VantrixoApi quick(standin_.url(), info, dir_.path().string(), api::ApiOptions{.Timeout = 1s});
  ASSERT_TRUE(auth::Login(quick, "KEY-1", false));
  standin_.SetMode(CentralStandin::Mode::Hang);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SendStoredIncident(quick, Stored(RunningCodeGroup(), kIncidentKilled)), Delivery::Failed);
  // Shows that the attempt lasted until the client's limit; 100 ms are left as slack for the
  // timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(standin_.Requests(kSavePath).back().status, 0);  // still hanging on the stand-in's side

  standin_.SetMode(CentralStandin::Mode::Refuse);
  t0 = std::chrono::steady_clock::now();
  LogCapture log;
  EXPECT_EQ(SendStoredIncident(quick, Stored(RunningCodeGroup(), kIncidentKilled)), Delivery::Failed);
  // A refused connection fails without waiting for the one-second limit, which tells this case
  // from the hang above.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_TRUE(log.Contains("Error: SendIncidentKilled error: error while sending request: ")) << log.messages()[0];

  standin_.SetMode(CentralStandin::Mode::Answer);
  EXPECT_EQ(SendStoredIncident(quick, Stored(RunningCodeGroup(), kIncidentKilled)), Delivery::Accepted);
  // Neither failed attempt was taken by the service, so only the last one counts.
  EXPECT_EQ(standin_.Accepted(kSavePath).size(), 1u);
}

TEST_F(CommunicationHandlerTest, SignatureGoesThroughTheInjectedTool) {
  // Sets what the fake tool prints, with exit status 0 by default. It records its arguments
  // without the program name, and the last must be the option and the path joined as one word.
  cli_.Answer("done\n");
  EXPECT_TRUE(handler_->CreateSignature("/home/alice/x.php"));
  ASSERT_EQ(cli_.Calls().size(), 1u);
  EXPECT_EQ(cli_.Calls()[0].back(), "--path=/home/alice/x.php");
}

}  // namespace
}  // namespace vx::processanalysis
