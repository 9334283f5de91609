/*
 * Runs a callback on a thread of its own, once or repeatedly, paced by a ticker. The thread holds
 * a weak pointer and takes ownership for one round at a time, so the task can be dropped while the
 * thread waits. Stop() clears isRunning and stops the ticker, which makes the loop leave; mu_
 * guards the ticker and thread handles.
 */
#include "pkg/task/task.h"

#include <exception>
#include <string>
#include <utility>

namespace vx {

Task::~Task() {
  Stop();
  MutexLock lock(mu_);
  // Only left joinable when the last owner let go inside doRun; the thread
  // then touches nothing of this object any more.
  if (thread_.joinable()) thread_.detach();
}

void Task::Run(const TickerFactory& tickers) {
  if (Interval <= 0) Interval = 1;
  isRunning = true;
  std::shared_ptr<Ticker> ticker = tickers(std::chrono::seconds(Interval));
  MutexLock lock(mu_);
  ticker_ = ticker;
  // No earlier thread may still be joinable here, since std::thread ends the program when assigned
  // over one.
  thread_ = std::thread(&Task::Loop, weak_from_this(), std::move(ticker));
}

void Task::Stop() {
  isRunning = false;
  std::thread to_join;
  {
    MutexLock lock(mu_);
    if (ticker_) ticker_->Stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) to_join = std::move(thread_);
  }
  // Joined without mu_, because a doRun that calls Stop() needs that lock before it can finish.
  if (to_join.joinable()) to_join.join();
}

void Task::Loop(const std::weak_ptr<Task>& weak, const std::shared_ptr<Ticker>& ticker) {
  while (ticker->Wait()) {
    std::shared_ptr<Task> self = weak.lock();
    if (!self || !self->isRunning) break;
    Status result;
    try {
      result = self->doRun(*self);
    } catch (const std::exception& e) {
      result = Fail("task panic: {}", e.what());
    } catch (...) {
      result = Fail("task panic: {}", "unknown exception");
    }
    if (!result) {
      // Cleared first, so that done sees the task as ended.
      self->isRunning = false;
      if (self->done) self->done(result);
      break;
    }
    if (!self->IsPeriodic) {
      self->isRunning = false;
      if (self->done) self->done(Status{});
      break;
    }
    if (!self->isRunning) break;
  }
  ticker->Stop();
}

std::shared_ptr<Task> runTimer(int interval, bool periodic, Task::RunFn callback, const TickerFactory& tickers) {
  auto task = std::make_shared<Task>();
  task->doRun = std::move(callback);
  task->done = [](const Status&) {};
  task->IsPeriodic = periodic;
  task->Interval = interval;
  task->Run(tickers);
  return task;
}

}  // namespace vx
