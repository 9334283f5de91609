#pragma once
// Processes the audit path analysed lately. The next scan leaves them out, so
// a process is analysed once when it starts and no incident goes out twice for
// it. A process is its PID and start time: a PID taken over by another process
// is not left out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/clock.h"

namespace vx::processanalysis {

// Field 22 of <procRoot>/<pid>/stat: the process's start, in clock ticks after
// boot; nullopt when the process is gone or the file unreadable.
[[nodiscard]] std::optional<uint64_t> ReadProcessStartTicks(const std::string& procRoot, int64_t pid);

class RecentlyAnalysed {
 public:
  using StartTicksFn = std::function<std::optional<uint64_t>(int64_t pid)>;

  struct Options {
    // Long enough to cover the next scan.
    std::chrono::seconds keep{10};
    size_t max_entries = 4096;
    SteadyClock now = RealSteadyClock();
    // Empty: read from procRoot.
    StartTicksFn startTicks;
    std::string procRoot = "/proc";
  };

  RecentlyAnalysed() : RecentlyAnalysed(Options()) {}
  explicit RecentlyAnalysed(Options options);

  // Records the processes (PIDs as decimal text) as analysed now and answers
  // those recorded: one that has already ended is not.
  std::vector<std::string> Add(const std::vector<std::string>& pids);
  // PIDs, as decimal text, recorded within the keep time whose process still
  // runs (same start time).
  [[nodiscard]] std::vector<std::string> Pids();

 private:
  struct Entry {
    int64_t pid = 0;
    uint64_t start = 0;
    std::chrono::steady_clock::time_point at;
  };
  [[nodiscard]] std::optional<uint64_t> StartOf(int64_t pid) const;

  const Options options_;
  std::mutex mu_;
  std::deque<Entry> entries_;  // guarded by mu_; oldest first
};

}  // namespace vx::processanalysis
