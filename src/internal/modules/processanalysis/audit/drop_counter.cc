#include "internal/modules/processanalysis/audit/drop_counter.h"

#include <algorithm>
#include <utility>

namespace vx::processanalysis {

DropCounter::DropCounter(SteadyClock now, std::chrono::steady_clock::duration every)
    : now_(std::move(now)), every_(every) {}

std::optional<DropCounter::Report> DropCounter::Count(uint64_t n) {
  const uint64_t total = total_.fetch_add(n) + n;
  const auto now = now_();
  MutexLock lock(mu_);
  if (reportedAt_ && now - *reportedAt_ < every_) return std::nullopt;
  // Another thread's drops counted after ours may already be in `total_`:
  // the report takes the latest figure, never a smaller one than reported.
  const uint64_t latest = std::max(total, total_.load());
  Report r{latest - reported_, latest};
  reported_ = latest;
  reportedAt_ = now;
  return r;
}

}  // namespace vx::processanalysis
