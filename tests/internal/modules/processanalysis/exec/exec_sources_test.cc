#include "internal/modules/processanalysis/exec/exec_sources.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the fake kernel allows, per source kind; shared by every fake made.
struct Host {
  std::map<ExecSourceKind, std::string> refuse;  // kind -> why it cannot start
  std::vector<std::string> calls;                // "start ebpf", "stop connector", ...
  std::map<ExecSourceKind, std::optional<std::string>> failure;
  std::map<ExecSourceKind, ExecSourceCounters> counters;
  std::map<ExecSourceKind, ExecSink> sinks;
};

class FakeSource final : public ExecSource {
 public:
  FakeSource(Host& host, ExecSourceKind kind) : host_(host), kind_(kind) {}
  [[nodiscard]] ExecSourceKind Kind() const override { return kind_; }
  [[nodiscard]] Status Start(ExecSink sink, std::shared_ptr<const InterpreterSet>) override {
    host_.calls.push_back("start " + std::string(ExecSourceName(kind_)));
    if (auto it = host_.refuse.find(kind_); it != host_.refuse.end()) return Fail("{}", it->second);
    host_.sinks[kind_] = std::move(sink);
    return Ok();
  }
  void Stop() override { host_.calls.push_back("stop " + std::string(ExecSourceName(kind_))); }
  [[nodiscard]] std::optional<std::string> Failure() const override { return host_.failure[kind_]; }
  [[nodiscard]] ExecSourceCounters Counters() const override { return host_.counters[kind_]; }
  void SetInterpreters(std::shared_ptr<const InterpreterSet>) override {}

 private:
  Host& host_;
  const ExecSourceKind kind_;
};

class ExecSourcesTest : public ::testing::Test {
 protected:
  ExecSourcesTest() {
    ExecSources::Options o;
    o.make = [this](ExecSourceKind k) { return std::make_unique<FakeSource>(host_, k); };
    o.makeAudit = [this] { return std::make_unique<FakeSource>(host_, ExecSourceKind::Audit); };
    o.now = [this] { return now_; };
    o.reprobeFirst = 60s;
    o.reprobeMax = 240s;
    o.queue.thread = false;
    sources_ = std::make_unique<ExecSources>(
        o, [this](std::vector<ExecEvent>& b) { analysed_ += b.size(); }, [this] { ++scans_; });
  }
  std::shared_ptr<const InterpreterSet> Set() {
    return std::make_shared<const InterpreterSet>(std::vector<ExecutableId>{}, false);
  }
  std::vector<std::string> Calls() { return std::exchange(host_.calls, {}); }

  Host host_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  size_t analysed_ = 0;
  int scans_ = 0;
  std::unique_ptr<ExecSources> sources_;
};

TEST_F(ExecSourcesTest, SettingsChooseTheCandidates) {
  using K = ExecSourceKind;
  using S = ExecSourceSetting;
  EXPECT_THAT(ExecSourceCandidates(S::Auto, false), ElementsAre(K::Ebpf, K::Connector));
  EXPECT_THAT(ExecSourceCandidates(S::Auto, true), ElementsAre(K::Ebpf, K::Connector, K::Audit));
  EXPECT_THAT(ExecSourceCandidates(S::Connector, true), ElementsAre(K::Connector));
  EXPECT_THAT(ExecSourceCandidates(S::Audit, true), ElementsAre(K::Audit));
  EXPECT_THAT(ExecSourceCandidates(S::Audit, false), IsEmpty());
  EXPECT_THAT(ExecSourceCandidates(S::Scan, true), IsEmpty());
  for (const char* text : {"auto", "", "ebpf", "connector", "audit", "scan"}) {
    auto s = ParseExecSourceSetting(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(ExecSourceSettingName(*s), *text ? text : "auto");
  }
  EXPECT_FALSE(ParseExecSourceSetting("EBPF"));
  EXPECT_FALSE(ParseExecSourceSetting("bpf"));
}

// The first source that starts runs; one refused is logged once with its
// reason and counted as a fall-back; audit is tried only when switched on.
TEST_F(ExecSourcesTest, FirstThatStartsRunsAndRefusalsAreToldOnce) {
  testing::LogCapture log;
  host_.refuse[ExecSourceKind::Ebpf] = "not permitted";
  sources_->Start(ExecSourceSetting::Auto, true, Set());
  EXPECT_THAT(Calls(), ElementsAre("start ebpf", "start connector"));
  EXPECT_EQ(sources_->Running(), ExecSourceKind::Connector);
  EXPECT_EQ(log.Count("Exec source ebpf is not available: not permitted; trying the next source"), 1);
  auto r = sources_->Status();
  EXPECT_EQ(r.fallbacks, 1u);
  EXPECT_EQ(r.lastProblem, "ebpf: not permitted");
  EXPECT_FALSE(r.degraded);

  // Tried again when due, still refused for the same reason: not logged again.
  now_ += 61s;
  sources_->Tick();
  EXPECT_THAT(Calls(), ElementsAre("start ebpf"));
  EXPECT_EQ(log.Count("Exec source ebpf is not available"), 1);
  // Back off: the next try waits twice as long.
  now_ += 61s;
  sources_->Tick();
  EXPECT_THAT(Calls(), IsEmpty());
  now_ += 60s;
  sources_->Tick();
  EXPECT_THAT(Calls(), ElementsAre("start ebpf"));

  // The kernel allows it now: the better source replaces the running one,
  // started before the other is stopped.
  host_.refuse.clear();
  now_ += 241s;
  sources_->Tick();
  EXPECT_THAT(Calls(), ElementsAre("start ebpf", "stop connector"));
  EXPECT_EQ(sources_->Running(), ExecSourceKind::Ebpf);
  EXPECT_EQ(sources_->Status().fallbacks, 1u);
}

// A source that fails while running is replaced by the next; with none left
// the scan runs every second (degraded) until one is back.
TEST_F(ExecSourcesTest, FailedSourceIsReplacedAndTheScanCoversTheGap) {
  testing::LogCapture log;
  sources_->Start(ExecSourceSetting::Auto, false, Set());
  EXPECT_EQ(sources_->Running(), ExecSourceKind::Ebpf);
  Calls();
  host_.counters[ExecSourceKind::Ebpf] = {10, 2, 1};
  host_.failure[ExecSourceKind::Ebpf] = "reading the ring buffer: Bad file descriptor";
  sources_->Tick();
  EXPECT_THAT(Calls(), ElementsAre("stop ebpf", "start connector"));
  EXPECT_EQ(sources_->Running(), ExecSourceKind::Connector);
  EXPECT_FALSE(sources_->Degraded());
  EXPECT_EQ(scans_, 1);
  EXPECT_EQ(log.Count("Error: exec source ebpf failed: reading the ring buffer"), 1);

  host_.counters[ExecSourceKind::Connector] = {5, 1, 0};
  auto r = sources_->Status();
  EXPECT_EQ(r.seen, 15u);  // the stopped source's figures stay counted
  EXPECT_EQ(r.lost, 3u);
  EXPECT_EQ(r.gone, 1u);
  EXPECT_EQ(r.failures, 1u);
  EXPECT_EQ(r.fallbacks, 1u);

  host_.failure[ExecSourceKind::Connector] = "reading the process connector: No buffer space";
  host_.refuse[ExecSourceKind::Ebpf] = "still broken";
  sources_->Tick();
  EXPECT_THAT(Calls(), ElementsAre("stop connector"));
  EXPECT_EQ(sources_->Running(), ExecSourceKind::None);
  EXPECT_TRUE(sources_->Degraded());

  host_.failure.clear();
  host_.refuse.clear();
  now_ += 61s;
  sources_->Tick();
  EXPECT_THAT(Calls(), ElementsAre("start ebpf"));
  EXPECT_FALSE(sources_->Degraded());
}

// A pinned source is the only one tried; "scan" runs none; stopping stops it.
TEST_F(ExecSourcesTest, PinnedSourceAlone) {
  host_.refuse[ExecSourceKind::Connector] = "EPERM";
  sources_->Start(ExecSourceSetting::Connector, true, Set());
  EXPECT_THAT(Calls(), ElementsAre("start connector"));
  EXPECT_EQ(sources_->Running(), ExecSourceKind::None);
  EXPECT_FALSE(sources_->Degraded());  // it never ran: the scan keeps its pace

  sources_->Start(ExecSourceSetting::Audit, true, Set());
  EXPECT_THAT(Calls(), ElementsAre("start audit"));
  EXPECT_EQ(sources_->Running(), ExecSourceKind::Audit);
  sources_->Start(ExecSourceSetting::Scan, true, Set());
  EXPECT_THAT(Calls(), ElementsAre("stop audit"));
  EXPECT_EQ(sources_->Running(), ExecSourceKind::None);

  sources_->Start(ExecSourceSetting::Ebpf, false, Set());
  sources_->Stop();
  EXPECT_THAT(Calls(), ElementsAre("start ebpf", "stop ebpf"));
  EXPECT_FALSE(sources_->Started());
}

// Starts go through the queue to the analysis; lost ones ask for a scan.
TEST_F(ExecSourcesTest, StartsReachTheAnalysisAndLossesAScan) {
  sources_->Start(ExecSourceSetting::Auto, false, Set());
  ExecSink& sink = host_.sinks[ExecSourceKind::Ebpf];
  ExecEvent e;
  e.id.pid = 7;
  sink.event(std::move(e));
  sink.lost(3);
  EXPECT_EQ(scans_, 1);
  EXPECT_EQ(analysed_, 0u);  // the queue's thread is off in this test
}

}  // namespace
}  // namespace vx::processanalysis
