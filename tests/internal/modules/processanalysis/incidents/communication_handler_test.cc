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

using ::testing::HasSubstr;
using vx::testing::CentralStandin;
using vx::testing::FakeVantrixoCli;
using vx::testing::Fault;
using vx::testing::LogCapture;
using vx::testing::TempDir;

constexpr char kSavePath[] = "/v2/services/process-analysis/save";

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
  g.ProcessInfos.push_back(p);
  g.FullPath = "Not Found";
  g.FileMissing = true;
  g.RunningCode = "echo 1;";
  g.RunningCodeFilePath = "/tmp/vx_running_codes/abc.php";
  g.Reason = "Running code file is missing";
  return g;
}

class CommunicationHandlerTest : public ::testing::Test {
 protected:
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

  // Bodies of the save requests sent so far.
  std::vector<nlohmann::json> Saved() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : standin_.Requests(kSavePath)) out.push_back(r.Json());
    return out;
  }

  TempDir dir_;
  FakeVantrixoCli cli_{dir_};
  CentralStandin standin_{CentralStandin::Options{.license = "KEY-1"}};
  std::unique_ptr<api::VantrixoApi> api_;
  std::unique_ptr<CommunicationHandler> handler_;
};

TEST_F(CommunicationHandlerTest, IncidentCarriesTheGroupAsItIsNow) {
  LogCapture log;
  handler_->SendIncidentKilled(RunningCodeGroup());
  const auto reqs = standin_.Requests(kSavePath);
  ASSERT_EQ(reqs.size(), 1u);
  // One incident, members in sorted order.
  EXPECT_THAT(reqs[0].body, ::testing::StartsWith(R"({"incidents":[{"GroupProcessInfo":{"user_name":"alice",)"));
  EXPECT_THAT(reqs[0].body, HasSubstr(R"(},"Incident":"ProcessAnalysis","IncidentType":"Killed"}]})"));
  const auto body = reqs[0].Json();
  ASSERT_EQ(body["incidents"].size(), 1u);
  const auto& g = body["incidents"][0]["GroupProcessInfo"];
  EXPECT_EQ(g["running_code"], "echo 1;");
  EXPECT_EQ(g["running_code_file_path"], "/tmp/vx_running_codes/abc.php");
  EXPECT_EQ(g["reason"], "Running code file is missing");
  EXPECT_EQ(g["process_infos"][0]["pid"], 4242);
  // The stand-in's "result" is an object, not the boolean true.
  EXPECT_TRUE(log.Contains("Incidents saved."));
  EXPECT_FALSE(log.Contains("Incident sent successfully"));
}

TEST_F(CommunicationHandlerTest, KilledOutcomeDependsOnABooleanResult) {
  struct Case {
    std::string body;
    bool success;
    std::string logged;
  };
  const std::vector<Case> cases{
      {R"({"result":true,"message":"ok"})", true, "Incident sent successfully"},
      {R"({"result":"true","message":"text result"})", false, "text result"},
      {R"({"message":"no result member"})", false, "no result member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    standin_.SetFault(kSavePath, Fault{.status = 200, .body = c.body, .times = 1});
    LogCapture log;
    handler_->SendIncidentKilled(RunningCodeGroup());
    bool found = false;
    for (const auto& e : log.entries()) {
      if (e.message == c.logged) {
        found = true;
        EXPECT_EQ(e.severity, c.success ? google::GLOG_INFO : google::GLOG_ERROR);
      }
    }
    EXPECT_TRUE(found) << c.logged;
    EXPECT_EQ(log.Contains("Incident sent successfully"), c.success);
  }
}

TEST_F(CommunicationHandlerTest, InspectingLogsTheMessageOrTheError) {
  LogCapture log;
  handler_->SendIncidentInspecting(RunningCodeGroup());
  EXPECT_TRUE(log.Contains("SendIncidentInspecting response: Incidents saved."));
  ASSERT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Saved()[0]["incidents"][0]["IncidentType"], "Inspecting");

  standin_.SetFault(kSavePath, Fault{.status = 500, .body = "down"});
  handler_->SendIncidentInspecting(RunningCodeGroup());
  handler_->SendIncidentKilled(RunningCodeGroup());
  EXPECT_TRUE(log.Contains("Error: SendIncidentInspecting error: error while sending request: "));
  EXPECT_TRUE(log.Contains("Error: SendIncidentKilled error: error while sending request: "));
  // Neither service retries.
  EXPECT_EQ(standin_.Requests(kSavePath).size(), 3u);
}

TEST_F(CommunicationHandlerTest, SignatureGoesThroughTheInjectedTool) {
  cli_.Answer("done\n");
  EXPECT_TRUE(handler_->CreateSignature("/home/alice/x.php"));
  ASSERT_EQ(cli_.Calls().size(), 1u);
  EXPECT_EQ(cli_.Calls()[0].back(), "--path=/home/alice/x.php");
}

}  // namespace
}  // namespace vx::processanalysis
