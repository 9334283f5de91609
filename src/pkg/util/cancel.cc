/*
 * Sets a one-way flag under the mutex and wakes the sleepers, so a pause ends soon after it is
 * cancelled.
 */
#include "pkg/util/cancel.h"

namespace vx {

void CancelContext::Cancel() {
  {
    MutexLock lock(mu_);
    cancelled_.store(true);
  }
  cv_.NotifyAll();
}

bool CancelContext::SleepFor(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock lock(mu_);
  while (!cancelled_.load()) {
    // At the deadline the flag decides, so a cancellation arriving with it still gives false.
    if (!cv_.WaitUntil(mu_, deadline)) return !cancelled_.load();
  }
  return false;
}

}  // namespace vx
