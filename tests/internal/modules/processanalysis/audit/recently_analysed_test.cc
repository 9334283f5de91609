#include "internal/modules/processanalysis/audit/recently_analysed.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the scan leaves out: the processes the audit path analysed within the
// keep time, each only while it is still the same process.
TEST(RecentlyAnalysed, LeavesOutTheSameProcessesForTheKeepTime) {
  std::map<int64_t, uint64_t> starts = {{100, 5000}, {200, 6000}};
  auto now = std::chrono::steady_clock::now();
  RecentlyAnalysed::Options o;
  o.keep = 10s;
  o.max_entries = 3;
  o.now = [&] { return now; };
  o.startTicks = [&](int64_t pid) -> std::optional<uint64_t> {
    auto it = starts.find(pid);
    if (it == starts.end()) return std::nullopt;
    return it->second;
  };
  RecentlyAnalysed r(o);
  // Ended already, or not a PID: nothing to leave out.
  EXPECT_THAT(r.Add({100, 200, 300, 0, -5, 100}), ElementsAre(100, 200, 100));
  EXPECT_THAT(r.Pids(), ElementsAre(100, 200));

  // PID 200 now belongs to another process: that one is scanned.
  starts[200] = 6100;
  now += 6s;
  EXPECT_THAT(r.Pids(), ElementsAre(100));
  now += 5s;
  EXPECT_THAT(r.Pids(), IsEmpty());

  // Bounded: the oldest records go first.
  starts = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  r.Add({1, 2, 3, 4});
  EXPECT_THAT(r.Pids(), ElementsAre(2, 3, 4));
}

// Starts an exec source reported: each analysed once within the keep time,
// whichever source reported it; another start of the same process (its key
// differs) is analysed too; the scan leaves all of them out meanwhile.
TEST(RecentlyAnalysed, EachReportedStartOnce) {
  std::map<int64_t, uint64_t> starts = {{100, 5000}, {200, 6000}};
  auto now = std::chrono::steady_clock::now();
  RecentlyAnalysed::Options o;
  o.keep = 10s;
  o.max_entries = 3;
  o.now = [&] { return now; };
  o.startTicks = [&](int64_t pid) -> std::optional<uint64_t> {
    auto it = starts.find(pid);
    if (it == starts.end()) return std::nullopt;
    return it->second;
  };
  RecentlyAnalysed r(o);
  EXPECT_TRUE(r.AddStart({100, 5000}, 7));
  EXPECT_FALSE(r.AddStart({100, 5000}, 7));  // the same start from a second source
  EXPECT_TRUE(r.AddStart({100, 5000}, 8));   // a second exec of that process
  EXPECT_THAT(r.Pids(), ElementsAre(100));
  now += 11s;
  EXPECT_TRUE(r.AddStart({100, 5000}, 7));  // forgotten after the keep time
  // Bounded: the key of a record pushed out is forgotten with it.
  EXPECT_TRUE(r.AddStart({200, 6000}, 9));
  EXPECT_TRUE(r.AddStart({200, 6000}, 10));
  EXPECT_TRUE(r.AddStart({200, 6000}, 11));
  EXPECT_TRUE(r.AddStart({100, 5000}, 7));
}

// A process whose analysis could not decide it (php had not opened its
// script yet) is handed back: the next scan takes it, while its start stays
// analysed for the sources. Only that very process is handed back.
TEST(RecentlyAnalysed, AnUndecidedProcessIsHandedBackToTheScan) {
  std::map<int64_t, uint64_t> starts = {{100, 5000}, {200, 6000}};
  RecentlyAnalysed::Options o;
  o.startTicks = [&](int64_t pid) -> std::optional<uint64_t> { return starts.at(pid); };
  RecentlyAnalysed r(o);
  EXPECT_TRUE(r.AddStart({100, 5000}, 7));
  EXPECT_THAT(r.Add({200}), ElementsAre(200));
  r.HandBack({100, 4999});  // another process of that PID
  EXPECT_THAT(r.Pids(), ElementsAre(100, 200));
  r.HandBack({100, 5000});
  r.HandBack({200, 6000});
  EXPECT_THAT(r.Pids(), IsEmpty());
  EXPECT_FALSE(r.AddStart({100, 5000}, 7));
}

}  // namespace
}  // namespace vx::processanalysis
