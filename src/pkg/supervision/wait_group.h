#pragma once

#include <chrono>

#include "pkg/util/thread_annotations.h"

namespace vx {

// Counts running loops so that a caller can wait until all have ended.
class WaitGroup {
 public:
  void Add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
  }
  void Done() {
    bool zero = false;
    {
      MutexLock lock(mu_);
      zero = --count_ <= 0;
    }
    if (zero) cv_.NotifyAll();
  }
  void Wait() {
    MutexLock lock(mu_);
    while (count_ > 0) cv_.Wait(mu_);
  }
  // False when `timeout` passed first.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (count_ > 0) {
      if (!cv_.WaitUntil(mu_, deadline)) return count_ <= 0;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace vx
