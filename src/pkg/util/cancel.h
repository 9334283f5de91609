#pragma once
// A cancellation flag that pauses can wait on: cancelled once, never renewed.

#include <atomic>
#include <chrono>

#include "pkg/util/thread_annotations.h"

namespace vx {

class CancelContext {
 public:
  void Cancel();
  [[nodiscard]] bool Cancelled() const { return cancelled_.load(); }
  // Sleeps for `d`; false when cancelled before or during the sleep.
  [[nodiscard]] bool SleepFor(std::chrono::milliseconds d);

 private:
  std::atomic<bool> cancelled_{false};  // atomic; set under mu_ so a sleeper cannot miss it
  Mutex mu_;
  CondVar cv_;
};

}  // namespace vx
