#include "pkg/util/cancel.h"

namespace vx {

void CancelContext::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_.store(true);
  }
  cv_.notify_all();
}

bool CancelContext::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return cancelled_.load(); });
}

}  // namespace vx
