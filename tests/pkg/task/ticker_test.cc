/*
 * Checks the two ticker kinds that tasks wait on: the real one, driven by time, and the manual
 * one, fired by a test. An owner loops on Wait, which gives true for a tick and false once Stop
 * has been called. ManualTickers keeps a handle to each ticker its factory makes, so a test can
 * fire the same ticker that the owner waits on.
 */
#include "pkg/task/ticker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vx {
namespace {

using std::chrono::seconds;

TEST(RealTicker, StopWakesABlockedWaiterPromptly) {
  auto ticker = RealTickers()(seconds(3600));
  // Wait blocks, so it runs on a thread of its own while this one calls Stop.
  auto waited = std::async(std::launch::async, [&] { return ticker->Wait(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // no early tick
  const auto begin = std::chrono::steady_clock::now();
  ticker->Stop();
  EXPECT_FALSE(waited.get());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(2));
  EXPECT_FALSE(ticker->Wait());  // stays stopped
}

TEST(ManualTicker, PendingTicksCollapseIntoOne) {
  ManualTickers tickers;
  auto factory = tickers.Factory();
  auto owned = factory(seconds(5));
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  EXPECT_EQ(ticker->interval(), seconds(5));

  std::atomic<int> ticks{0};
  std::thread owner([&] {
    while (owned->Wait()) ++ticks;
  });
  ticker->Tick();
  ticker->Tick();  // absorbed when the owner has not taken the first yet
  // True means the owner is back in Wait with nothing pending, so the count no longer moves. It is
  // 2 if the owner took the first tick before the second came, otherwise 1.
  ASSERT_TRUE(ticker->WaitUntilBlocked());
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 2);
  const int before = ticks;
  ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_EQ(ticks, before + 1);
  // Makes Wait return false, which ends the owner's loop; without it the join would not return.
  owned->Stop();
  owner.join();
  EXPECT_TRUE(ticker->stopped());
  EXPECT_FALSE(ticker->WaitUntilBlocked(std::chrono::milliseconds(1)));
}

TEST(ManualTickers, RecordsTickersInCreationOrder) {
  ManualTickers tickers;
  auto factory = tickers.Factory();
  auto a = factory(seconds(1));
  auto b = factory(seconds(2));
  EXPECT_EQ(tickers.Count(), 2u);
  EXPECT_EQ(tickers.Get(1)->interval(), seconds(2));
  // Index 2 was not created, so Get gives up after the short timeout and returns null.
  EXPECT_EQ(tickers.Get(2, std::chrono::milliseconds(1)), nullptr);
}

}  // namespace
}  // namespace vx
