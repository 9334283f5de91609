/*
 * Drives periodic and one-shot tasks with hand-fired tickers, so a test decides when a run happens
 * and needs no sleeping. A test creates a task through runTimer or MakeTask, fetches the ticker
 * the task got from its factory, and calls TickAndWait, which gives true when the task is waiting
 * for another tick and false once its thread has ended. After that call the run counts, flags and
 * done log have settled and can be compared. One test uses the default tickers and real time
 * instead.
 */
#include "pkg/task/task.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/task/ticker.h"

namespace vx {
namespace {

using std::chrono::seconds;

// Records the done callback's results.
struct DoneLog {
  // The done callback and the test can be on different threads, so appending and copying both take
  // this lock.
  std::mutex mu;
  std::vector<std::string> results;  // guarded by mu; "" for no error
  Task::DoneFn Fn() {
    return [this](const Status& s) {
      std::lock_guard lock(mu);
      results.push_back(s ? "" : s.error().message());
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return results;
  }
};

// Callbacks and settings are filled in before Run, which starts the task with them. The done
// callback holds a pointer to the DoneLog, so the log must outlive the task; the tests declare it
// first, since locals are destroyed in reverse order.
std::shared_ptr<Task> MakeTask(int interval, bool periodic, Task::RunFn run, DoneLog& done,
                               const TickerFactory& tickers) {
  auto task = std::make_shared<Task>();
  task->doRun = std::move(run);
  task->done = done.Fn();
  task->IsPeriodic = periodic;
  task->Interval = interval;
  task->Run(tickers);
  return task;
}

TEST(RunTimer, IntervalZeroBecomesOneSecondAndRunsOnEveryTick) {
  // Zero and a negative interval are both raised to 1, and the corrected value shows in the ticker
  // as well as in the task's own field.
  for (int interval : {0, -5}) {
    ManualTickers tickers;
    std::atomic<int> runs{0};
    auto task = runTimer(
        interval, true,
        [&](Task&) -> Status {
          ++runs;
          return Ok();
        },
        tickers.Factory());
    auto ticker = tickers.Get(0);
    ASSERT_NE(ticker, nullptr);
    EXPECT_EQ(ticker->interval(), seconds(1));
    EXPECT_EQ(task->Interval, 1);
    EXPECT_EQ(runs, 0);  // nothing before the first tick
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(ticker->TickAndWait());
      EXPECT_EQ(runs, i);
    }
    EXPECT_TRUE(task->isRunning);
  }
}

TEST(RunTimer, TheTaskRunsAtItsIntervalAndPassesItself) {
  ManualTickers tickers;
  // A plain pointer is enough: the run writes it and the test reads it after TickAndWait has
  // returned.
  Task* seen = nullptr;
  auto task = runTimer(
      3600, true,
      [&](Task& t) -> Status {
        seen = &t;
        return Ok();
      },
      tickers.Factory());
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  EXPECT_EQ(ticker->interval(), seconds(3600));
  ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_EQ(seen, task.get());
}

TEST(Task, CallbackErrorEndsTheTaskForGood) {
  ManualTickers tickers;
  DoneLog done;
  std::atomic<int> runs{0};
  auto task = MakeTask(
      5, true,
      [&](Task&) -> Status {
        // The first tick makes runs 1 and succeeds, so the task goes on; the second makes it 2 and
        // returns the error that ends it.
        if (++runs == 2) return Fail("rules server unreachable");
        return Ok();
      },
      done, tickers.Factory());
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  ASSERT_TRUE(ticker->TickAndWait());
  EXPECT_TRUE(task->isRunning);
  EXPECT_FALSE(ticker->TickAndWait());  // the thread ended and stopped its ticker
  EXPECT_TRUE(ticker->stopped());
  // A tick sent after the end must start nothing, so runs stays at 2 and the done log keeps its
  // single entry.
  ticker->Tick();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(task->isRunning);
  EXPECT_EQ(done.Get(), std::vector<std::string>{"rules server unreachable"});
}

TEST(Task, ThrowingCallbackEndsTheTaskWithPanicText) {
  // An exception derived from std::exception contributes its what() text, while a thrown int has
  // none and gets a fixed text. Both reach the done callback as an error instead of leaving the
  // thread, where an escaping exception would terminate the process.
  struct Case {
    std::function<void()> thrower;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("index out of range"); }, "task panic: index out of range"},
      {[] { throw 42; }, "task panic: unknown exception"},
  };
  for (const auto& c : cases) {
    ManualTickers tickers;
    DoneLog done;
    std::atomic<int> runs{0};
    auto task = MakeTask(
        3, true,
        [&](Task&) -> Status {
          ++runs;
          c.thrower();
          return Ok();
        },
        done, tickers.Factory());
    auto ticker = tickers.Get(0);
    ASSERT_NE(ticker, nullptr);
    EXPECT_FALSE(ticker->TickAndWait());
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(task->isRunning);
    EXPECT_EQ(done.Get(), std::vector<std::string>{c.want});
  }
}

TEST(Task, OneShotTaskRunsOnceAndReportsSuccess) {
  ManualTickers tickers;
  DoneLog done;
  std::atomic<int> runs{0};
  auto task = MakeTask(
      1, false,
      [&](Task&) -> Status {
        ++runs;
        return Ok();
      },
      done, tickers.Factory());
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  // False after the first tick, although the run succeeded: a task that is not periodic ends its
  // thread after one run.
  EXPECT_FALSE(ticker->TickAndWait());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(done.Get(), std::vector<std::string>{""});
  EXPECT_FALSE(task->isRunning);
}

TEST(Task, StopAndDestructionEndARealTickerPromptly) {
  const auto begin = std::chrono::steady_clock::now();
  std::atomic<int> runs{0};
  // Without a factory argument the task gets a real ticker. With an hour between ticks, a Stop or
  // destructor that waited for the next tick would far exceed the five-second bound below, and no
  // run can happen meanwhile.
  auto stopped = runTimer(3600, true, [&](Task&) -> Status {
    ++runs;
    return Ok();
  });
  stopped->Stop();
  EXPECT_FALSE(stopped->isRunning);
  stopped->Stop();  // a second Stop is harmless

  auto dropped = runTimer(3600, true, [&](Task&) -> Status {
    ++runs;
    return Ok();
  });
  dropped.reset();  // the destructor stops and joins

  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(5));
  EXPECT_EQ(runs, 0);
}

TEST(Task, StopWithoutDoneCallback) {
  ManualTickers tickers;
  DoneLog done;
  auto task = MakeTask(2, true, [](Task&) -> Status { return Ok(); }, done, tickers.Factory());
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  ASSERT_TRUE(ticker->TickAndWait());
  task->Stop();
  EXPECT_TRUE(ticker->stopped());
  // A stop from outside is not reported: the log stays empty although a done callback is set and
  // one run has succeeded.
  EXPECT_TRUE(done.Get().empty());
}

TEST(Task, StoppingOrDroppingItselfFromItsOwnRunDoesNotDeadlock) {
  ManualTickers tickers;
  std::atomic<int> runs{0};
  auto self_stopping = runTimer(
      1, true,
      [&](Task& t) -> Status {
        ++runs;
        // Stop is called here on the task's own thread, so waiting for that thread to finish would
        // wait forever. It has to return and let the run complete, after which the thread ends.
        t.Stop();
        return Ok();
      },
      tickers.Factory());
  auto ticker = tickers.Get(0);
  ASSERT_NE(ticker, nullptr);
  EXPECT_FALSE(ticker->TickAndWait());
  EXPECT_EQ(runs, 1);
  self_stopping.reset();  // joins the already finished thread from here

  // The last owner lets go inside the run: destruction happens on the task's
  // own thread, which must neither join itself nor touch the freed task.
  std::mutex mu;
  std::shared_ptr<Task> holder;  // guarded by mu
  {
    // The lock covers the assignment because the run swaps holder from another thread. It is
    // released before TickAndWait below; keeping it would block the run on mu while the test waits
    // for that run.
    std::lock_guard lock(mu);
    holder = runTimer(
        1, true,
        [&](Task&) -> Status {
          // Declared outside the locked block so that the last reference is dropped when the
          // callback returns, after mu is released and runs is counted.
          std::shared_ptr<Task> last;
          {
            std::lock_guard inner(mu);
            last.swap(holder);
          }
          ++runs;
          return Ok();
        },
        tickers.Factory());
  }
  auto ticker2 = tickers.Get(1);
  ASSERT_NE(ticker2, nullptr);
  EXPECT_FALSE(ticker2->TickAndWait());
  // One run from the task that stopped itself and one from the task that dropped itself; both
  // share the counter.
  EXPECT_EQ(runs, 2);
  std::lock_guard lock(mu);
  EXPECT_EQ(holder, nullptr);
}

}  // namespace
}  // namespace vx
