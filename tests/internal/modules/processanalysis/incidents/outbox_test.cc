// The incident outbox on real SQLite files: what is stored survives a
// restart and a crash at any moment, goes out oldest first, is retried by an
// injected clock, stays within its bounds, and never holds the caller.

#include "internal/modules/processanalysis/incidents/outbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_util.h"

extern char** environ;

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vx::testing::LogCapture;
using vx::testing::TempDir;

// A steady clock the test moves.
class FakeClock {
 public:
  SteadyClock Get() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};  // guarded by mu_
};

// Delivers by a script of outcomes (Accepted when it runs out), recording
// what it was given.
struct Recorder {
  std::vector<Delivery> script;
  std::vector<StoredIncident> seen;
  Outbox::Deliver Fn() {
    return [this](const StoredIncident& i) {
      seen.push_back(i);
      if (script.empty()) return Delivery::Accepted;
      const Delivery d = script.front();
      script.erase(script.begin());
      return d;
    };
  }
  [[nodiscard]] std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& i : seen) out.push_back(i.body);
    return out;
  }
};

class OutboxTest : public ::testing::Test {
 protected:
  OutboxOptions Options() {
    OutboxOptions o;
    o.path = (dir_ / "state/outbox/incidents.db").string();
    o.clock = clock_.Get();
    o.jitter = [] { return 1.0; };
    o.counters = counters_;
    return o;
  }
  // Delivers until the outbox is empty or an attempt fails.
  static void Drain(Outbox& box, const Outbox::Deliver& deliver) {
    for (int i = 0; i < 100000; ++i) {
      const auto step = box.DeliverDue(deliver);
      if (step != Outbox::Step::Accepted && step != Outbox::Step::Refused) return;
    }
  }

  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<ModuleCounters> counters_ = std::make_shared<ModuleCounters>();
};

TEST_F(OutboxTest, WhatIsStoredGoesOutOldestFirstOnceAndAfterARestart) {
  {
    LogCapture log;
    Outbox box(Options());
    EXPECT_TRUE(log.Contains("Incident outbox [" + Options().path + "]: 0 incident(s) wait to be sent"));
    for (const char* b : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) ASSERT_TRUE(box.Put("Killed", b));
    EXPECT_TRUE(box.Put("Inspecting", R"({"n":4})"));
    const auto st = box.GetStats();
    EXPECT_EQ(st.queued, 4u);
    EXPECT_EQ(st.bytes, 28u);
    EXPECT_TRUE(st.durable);
    EXPECT_GT(st.oldestQueuedAtMs, 0);
    // The first one went out and was accepted before the stop.
    Recorder r;
    EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Accepted);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].body, R"({"n":1})");
  }
  // Root's alone.
  struct stat st{};
  ASSERT_EQ(::stat(Options().path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state/outbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  LogCapture log;
  Outbox box(Options());
  EXPECT_TRUE(log.Contains("]: 3 incident(s) wait to be sent"));
  Recorder r;
  r.script = {Delivery::Failed};
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Failed);
  clock_.Advance(1s);
  Drain(box, r.Fn());
  // The failed one again, with the same key, then the rest in order.
  EXPECT_THAT(r.Bodies(), ElementsAre(R"({"n":2})", R"({"n":2})", R"({"n":3})", R"({"n":4})"));
  EXPECT_EQ(r.seen[0].key, r.seen[1].key);
  EXPECT_EQ(r.seen[3].type, "Inspecting");
  std::set<std::string> keys;
  for (const auto& i : r.seen) keys.insert(i.key);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_THAT(*keys.begin(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(box.GetStats().queued, 0u);
  EXPECT_EQ(box.GetStats().oldestQueuedAtMs, 0);
  EXPECT_EQ(counters_->incidentsSent, 4u);  // with the one before the restart
  EXPECT_EQ(counters_->incidentsFailed, 1u);
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Empty);
}

TEST_F(OutboxTest, FailedAttemptsWaitAnIncreasingCappedTimeByTheClockAndHoldTheOrder) {
  // The pause after n failures in a row; its second half scaled by the jitter.
  OutboxOptions o = Options();
  const std::vector<std::pair<int, std::chrono::milliseconds>> full{{1, 1s},  {2, 2s},  {3, 4s},  {4, 8s},
                                                                    {5, 16s}, {6, 32s}, {7, 60s}, {50, 60s}};
  for (const auto& [n, d] : full) {
    EXPECT_EQ(RetryDelay(n, o, 1.0), d) << n;
    EXPECT_EQ(RetryDelay(n, o, 0.0), d - d / 2) << n;
  }
  EXPECT_EQ(RetryDelay(3, o, 0.5), 3s);

  Outbox box(o);
  ASSERT_TRUE(box.Put("Killed", "first"));
  ASSERT_TRUE(box.Put("Killed", "second"));
  Recorder r;
  r.script = {Delivery::Failed, Delivery::Failed, Delivery::Failed};
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Failed);
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::NotDue);
  clock_.Advance(999ms);
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::NotDue);
  clock_.Advance(1ms);
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Failed);
  clock_.Advance(1999ms);
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::NotDue);
  clock_.Advance(1ms);
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Failed);
  clock_.Advance(4s);
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Accepted);
  // Success resets the pause: the next one goes at once.
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Accepted);
  EXPECT_THAT(r.Bodies(), ElementsAre("first", "first", "first", "first", "second"));
  EXPECT_EQ(counters_->incidentsFailed, 3u);
}

TEST_F(OutboxTest, AtTheBoundTheOldestAreDroppedCountedAndLoggedOnce) {
  OutboxOptions o = Options();
  o.maxIncidents = 5;
  o.maxBytes = 1000;
  LogCapture log;
  Outbox box(o);
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(box.Put("Killed", fmt::format("{{\"n\":{}}}", i)));
  EXPECT_EQ(box.GetStats().queued, 5u);
  EXPECT_EQ(counters_->incidentsDropped, 3u);
  EXPECT_EQ(log.Count("incident outbox is full (at most 5 incidents and 1000 bytes)"), 1);

  // The byte bound: three of 300 fit in 1000.
  const std::string big(300, 'b');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(box.Put("Killed", big));
  EXPECT_EQ(box.GetStats().queued, 3u);
  EXPECT_EQ(box.GetStats().bytes, 900u);
  EXPECT_EQ(counters_->incidentsDropped, 9u);
  // One larger than the whole bound is not kept at all.
  EXPECT_FALSE(box.Put("Killed", std::string(1001, 'x')));
  EXPECT_EQ(counters_->incidentsDropped, 10u);
  EXPECT_EQ(log.Count("incident outbox is full"), 1);

  // The incident being sent is never the one dropped; its acceptance holds.
  Recorder r;
  auto fillWhileSending = [&](const StoredIncident& i) {
    r.seen.push_back(i);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(box.Put("Killed", fmt::format("{{\"during\":{}}}", k)));
    return Delivery::Accepted;
  };
  EXPECT_EQ(box.DeliverDue(fillWhileSending), Outbox::Step::Accepted);
  EXPECT_EQ(r.seen[0].body, big);
  EXPECT_EQ(counters_->incidentsSent, 1u);
  // The third put made room by the oldest but the one in flight.
  EXPECT_EQ(counters_->incidentsDropped, 11u);
  Recorder rest;
  Drain(box, rest.Fn());
  EXPECT_THAT(rest.Bodies(), ElementsAre(big, R"({"during":0})", R"({"during":1})", R"({"during":2})"));
  EXPECT_EQ(box.GetStats().bytes, 0u);
  // Drained: a new fill is logged again.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(box.Put("Killed", "{}"));
  EXPECT_EQ(log.Count("incident outbox is full"), 2);
}

TEST_F(OutboxTest, AnIncidentTheServiceRefusesIsGivenUpAndTheNextGoes) {
  Outbox box(Options());
  ASSERT_TRUE(box.Put("Killed", "refused"));
  ASSERT_TRUE(box.Put("Killed", "next"));
  Recorder r;
  r.script = {Delivery::Refused};
  LogCapture log;
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Refused);
  EXPECT_EQ(box.DeliverDue(r.Fn()), Outbox::Step::Accepted);
  EXPECT_THAT(r.Bodies(), ElementsAre("refused", "next"));
  EXPECT_EQ(counters_->incidentsRefused, 1u);
  EXPECT_TRUE(log.Contains("refuses the Killed incident " + r.seen[0].key + " as such; it is given up"));
}

// A writer killed at random moments, over and over: every record it had
// stored is there, every record there is whole, and the file is sound.
TEST_F(OutboxTest, AWriterKilledAtAnyMomentLeavesWholeRecordsOnly) {
  const std::string path = Options().path;
  const std::string writer = std::string(VX_TEST_PROGRAMS_DIR) + "/vx_outbox_writer";
  std::mt19937 rng(12345);
  long next = 1;
  int killedMidway = 0;
  for (int round = 0; round < 12; ++round) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{writer, path, std::to_string(next), "100000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, writer.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The moment counts from the writer's first stored record, so that a
    // slow start (sanitizers, a loaded machine) still leaves it work to cut.
    std::string acks;
    char buf[4096];
    if (const ssize_t n = ::read(out[0], buf, sizeof buf); n > 0) acks.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    killedMidway += WIFSIGNALED(status) ? 1 : 0;
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) acks.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    long lastAcked = next - 1;
    std::istringstream in(acks);
    for (long v = 0; in >> v;) lastAcked = v;

    // What the next start finds. A writer killed before it made the file
    // (a slow start) stored nothing, and that is all there is to check.
    if (!std::filesystem::exists(path)) {
      ASSERT_EQ(lastAcked, next - 1);
      continue;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT body FROM incidents ORDER BY id", -1, &s, nullptr), SQLITE_OK);
    long expect = 1;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const std::string body(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                             static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      const auto j = nlohmann::json::parse(body, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << body.substr(0, 80);
      ASSERT_EQ(j["n"], expect) << "records in order, none missing";
      ASSERT_EQ(j["pad"].get<std::string>().size(), static_cast<size_t>(expect * 7919 % 20000));
      ++expect;
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    const long stored = expect - 1;
    // Everything acknowledged is there; at most the one being acknowledged more.
    EXPECT_GE(stored, lastAcked) << "round " << round;
    EXPECT_LE(stored, lastAcked + 1) << "round " << round;
    next = stored + 1;
  }
  EXPECT_GE(killedMidway, 10);
  EXPECT_GT(next, 20) << "the writer stored too little to prove anything";
  // And the outbox opens on it with the count of what is there.
  LogCapture log;
  Outbox box(Options());
  EXPECT_EQ(box.GetStats().queued, static_cast<uint64_t>(next - 1));
  RecordProperty("records_written", std::to_string(next - 1));
}

TEST_F(OutboxTest, AnUnusableFileLeavesTheIncidentsInMemoryWithinTheirBound) {
  // A damaged file is set aside and a new one made.
  fs::create_directories(dir_ / "state/outbox");
  vx::testing::WriteFile(Options().path, std::string(8192, 'Z'));
  {
    LogCapture log;
    Outbox box(Options());
    EXPECT_TRUE(log.Contains("is damaged"));
    EXPECT_TRUE(box.GetStats().durable);
    EXPECT_TRUE(box.Put("Killed", "{}"));
    bool aside = false;
    for (const auto& e : fs::directory_iterator(dir_ / "state/outbox")) {
      aside |= e.path().filename().string().starts_with("incidents.db.damaged-");
    }
    EXPECT_TRUE(aside);
  }
  // A directory that cannot be made: memory, with its own bound.
  vx::testing::WriteFile(dir_ / "blocked", "a file where the directory would go");
  OutboxOptions o = Options();
  o.path = (dir_ / "blocked/outbox/incidents.db").string();
  o.memoryMaxIncidents = 3;
  LogCapture log;
  Outbox box(o);
  EXPECT_TRUE(log.Contains("could not be opened"));
  EXPECT_TRUE(log.Contains("incidents are kept in memory until the daemon stops (at most 3 incidents and 8 MiB)"));
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(box.Put("Killed", std::to_string(i)));
  const auto st = box.GetStats();
  EXPECT_FALSE(st.durable);
  EXPECT_EQ(st.queued, 3u);
  EXPECT_EQ(st.inMemory, 3u);
  EXPECT_EQ(counters_->incidentsDropped, 1u);
  Recorder r;
  Drain(box, r.Fn());
  EXPECT_THAT(r.Bodies(), ElementsAre("2", "3", "4"));
}

// With its own thread: the caller never waits on a delivery, and a stop
// does not wait for one in flight, whose outcome is still recorded.
TEST_F(OutboxTest, TheSenderNeverHoldsTheCallerNorTheStop) {
  OutboxOptions o = Options();
  o.clock = RealSteadyClock();
  o.firstRetry = 10ms;
  auto box = std::make_unique<Outbox>(o);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu
  int attempts = 0;      // guarded by mu
  box->Start([&](const StoredIncident&) {
    std::unique_lock lock(mu);
    ++attempts;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return attempts == 1 ? Delivery::Failed : Delivery::Accepted;
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(box->Put("Killed", "{}"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // 200 synced writes, never the delivery
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return attempts == 1; }));
    release = true;
    cv.notify_all();
  }
  // Retried after the pause, then everything goes.
  EXPECT_TRUE(box->WaitEmpty(20s));
  EXPECT_EQ(counters_->incidentsSent, 200u);
  EXPECT_EQ(counters_->incidentsFailed, 1u);

  // A delivery that hangs: the stop returns at once.
  {
    std::lock_guard lock(mu);
    release = false;
  }
  ASSERT_TRUE(box->Put("Killed", "hangs"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return attempts == 202; }));
  }
  LogCapture log;
  const auto stop0 = std::chrono::steady_clock::now();
  box->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop0, 1s);
  EXPECT_TRUE(log.Contains("Incident outbox: the sender stopped; 1 incident(s) wait for the next start"));
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  box.reset();  // waits for the delivery, whose acceptance is recorded
  releaser.join();
  Outbox again(Options());
  EXPECT_EQ(again.GetStats().queued, 0u);
}

}  // namespace
}  // namespace vx::processanalysis
