#include "internal/modules/processanalysis/audit/drop_counter.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vx::processanalysis {
namespace {

using namespace std::chrono_literals;

TEST(DropCounter, CountsEveryDropAndReportsAtMostOncePerInterval) {
  auto now = std::chrono::steady_clock::time_point(1h);
  DropCounter drops([&] { return now; }, 1min);
  EXPECT_FALSE(drops.Add(0));
  EXPECT_EQ(drops.Total(), 0u);

  auto r = drops.Add(3);  // the first drop is told at once
  ASSERT_TRUE(r);
  EXPECT_EQ(r->since_last_report, 3u);
  EXPECT_EQ(r->total, 3u);

  now += 59s;
  EXPECT_FALSE(drops.Add(2));
  EXPECT_FALSE(drops.Add(4));
  EXPECT_EQ(drops.Total(), 9u);

  now += 1s;
  r = drops.Add(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->since_last_report, 7u);
  EXPECT_EQ(r->total, 10u);
}

// Drops counted from many threads at once: none is lost, and the reports
// add up to the last total they give.
TEST(DropCounter, ReportsFromManyThreadsAddUp) {
  std::mutex mu;
  std::vector<DropCounter::Report> reports;  // guarded by mu
  DropCounter drops([] { return std::chrono::steady_clock::time_point{}; }, 0s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto r = drops.Add(1)) {
          std::lock_guard lock(mu);
          reports.push_back(*r);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(drops.Total(), 8000u);
  uint64_t told = 0, last = 0;
  for (const auto& r : reports) {
    told += r.since_last_report;
    last = std::max(last, r.total);
  }
  EXPECT_EQ(told, last);
  EXPECT_LE(last, 8000u);
}

}  // namespace
}  // namespace vx::processanalysis
