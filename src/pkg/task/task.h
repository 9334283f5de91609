#pragma once
// Periodic timer task: a callback run on its own thread every Interval
// seconds, first one interval after the start. Runs never overlap, a slow run
// delays the next, and a run that returns an error or throws ends the task.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/task/ticker.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx {

class Task : public std::enable_shared_from_this<Task> {
 public:
  using RunFn = std::function<Status(Task& task)>;
  using DoneFn = std::function<void(const Status& result)>;

  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Stops the task and waits for its thread (unless called on that thread).
  ~Task();

  // Set before Run(); read by the task's thread afterwards.
  RunFn doRun;
  DoneFn done;
  std::atomic<bool> isRunning{false};
  bool IsPeriodic = false;
  int Interval = 0;

  // Starts the thread. The task must be owned by a std::shared_ptr: the thread
  // holds it only while doRun runs, so dropping the last owner stops the task.
  void Run(const TickerFactory& tickers = RealTickers());
  // Ends the task promptly without calling done, and joins its thread unless
  // called from inside doRun.
  void Stop();

 private:
  static void Loop(const std::weak_ptr<Task>& weak, const std::shared_ptr<Ticker>& ticker);

  Mutex mu_;
  std::shared_ptr<Ticker> ticker_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

// Creates a task with `callback` and a done callback that does nothing, and
// runs it. Keep the returned pointer: the task lives as long as it does.
[[nodiscard]] std::shared_ptr<Task> runTimer(int interval, bool periodic, Task::RunFn callback,
                                             const TickerFactory& tickers = RealTickers());

}  // namespace vx
