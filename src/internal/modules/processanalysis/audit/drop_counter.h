#pragma once
// What a bounded queue dropped to stay within its bound: counted for the
// status report, and told to the log at most once per interval so that a
// flood of drops is not also a flood of log lines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "pkg/util/clock.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

class DropCounter {
 public:
  // What the log is to be told.
  struct Report {
    uint64_t since_last_report = 0;
    uint64_t total = 0;
  };

  explicit DropCounter(SteadyClock now, std::chrono::steady_clock::duration every = std::chrono::minutes(1));
  DropCounter(const DropCounter&) = delete;
  DropCounter& operator=(const DropCounter&) = delete;

  // Counts `n` more drops. A report when one is due: at the first drop, then
  // at most once per interval.
  [[nodiscard]] std::optional<Report> Add(uint64_t n) { return n == 0 ? std::nullopt : Count(n); }
  // Drops counted in all; any thread, no lock.
  [[nodiscard]] uint64_t Total() const { return total_; }

 private:
  [[nodiscard]] std::optional<Report> Count(uint64_t n);

  const SteadyClock now_;
  const std::chrono::steady_clock::duration every_;
  std::atomic<uint64_t> total_{0};
  Mutex mu_;
  uint64_t reported_ GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> reportedAt_ GUARDED_BY(mu_);
};

}  // namespace vx::processanalysis
