#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vx {

// Counts running loops so that a caller can wait until all have ended.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    bool zero = false;
    {
      std::lock_guard lock(mu_);
      zero = --count_ <= 0;
    }
    if (zero) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }
  // False when `timeout` passed first.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace vx
