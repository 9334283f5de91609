/*
 * Checks that ExecQueue keeps to its bounds, batches in order and stops when closed. The first two
 * tests switch its thread off, so Push only stores and Drain hands the batches to the callback at
 * a known moment. The last lets the thread call back, and so guards its results with a mutex.
 */
#include "internal/modules/processanalysis/exec/exec_queue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using ::testing::ElementsAre;

// A start whose size the caller chooses: argBytes pads the second argument, which matters only to
// the byte bound.
ExecEvent Start(int64_t pid, size_t argBytes = 0) {
  ExecEvent e;
  e.id.pid = pid;
  e.argv = {"php", std::string(argBytes, 'x')};
  return e;
}

std::vector<int64_t> Pids(const std::vector<ExecEvent>& batch) {
  std::vector<int64_t> out;
  for (const auto& e : batch) out.push_back(e.id.pid);
  return out;
}

// Past its bound the queue drops the oldest starts, counts them, tells the
// log once and asks for a scan; batches keep the order of arrival.
TEST(ExecQueue, DropsTheOldestAndCountsThem) {
  std::vector<std::vector<int64_t>> batches;
  uint64_t told = 0;
  ExecQueue::Options o;
  // Pushing 1 to 5 with room for three drops 1 and 2; the remaining 3, 4, 5 leave in batches of at
  // most two, (3, 4) and (5).
  o.maxEvents = 3;
  o.maxBatch = 2;
  o.thread = false;
  ExecQueue q(o, [&](std::vector<ExecEvent>& b) { batches.push_back(Pids(b)); }, [&](uint64_t n) { told += n; });
  testing::LogCapture log;
  for (int64_t pid = 1; pid <= 5; ++pid) q.Push(Start(pid));
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(told, 2u);
  EXPECT_EQ(log.Count("Error: exec event queue full"), 1);
  q.Drain();
  EXPECT_THAT(batches, ElementsAre(ElementsAre(3, 4), ElementsAre(5)));
  EXPECT_EQ(q.Queued(), 0u);
}

TEST(ExecQueue, BoundedByBytesToo) {
  ExecQueue::Options o;
  o.maxEvents = 1000;
  // Three 64 KiB arguments take 192 of these 210 KiB and a fourth would need 256, so bytes set the
  // limit long before maxEvents does.
  o.maxBytes = 3 * 70 * 1024;
  o.thread = false;
  std::vector<int64_t> analysed;
  ExecQueue q(
      o,
      [&](std::vector<ExecEvent>& b) {
        for (auto p : Pids(b)) analysed.push_back(p);
      },
      nullptr);
  for (int64_t pid = 1; pid <= 10; ++pid) q.Push(Start(pid, 64 * 1024));
  q.Drain();
  // Each start is either analysed or counted as dropped, and the newest survives.
  EXPECT_EQ(analysed.size() + q.Dropped(), 10u);
  EXPECT_LE(analysed.size(), 3u);
  EXPECT_EQ(analysed.back(), 10);
}

// With its thread: what is pushed is analysed, and Close ends it.
TEST(ExecQueue, ItsThreadAnalysesWhatArrives) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> analysed;
  ExecQueue q(
      ExecQueue::Options{},
      [&](std::vector<ExecEvent>& b) {
        std::lock_guard lock(mu);
        for (auto p : Pids(b)) analysed.push_back(p);
        cv.notify_all();
      },
      nullptr);
  for (int64_t pid = 1; pid <= 100; ++pid) q.Push(Start(pid));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return analysed.size() == 100; }));
  // The callback takes mu too, so it is released before Close.
  lock.unlock();
  q.Close();
  q.Push(Start(101));  // after Close: dropped silently
  EXPECT_EQ(q.Queued(), 0u);
}

}  // namespace
}  // namespace vx::processanalysis
