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
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/modules/processanalysis/scan/process_table.h"
#include "pkg/util/clock.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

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

  // Records the processes as analysed now and answers those recorded: one
  // that has already ended is not.
  std::vector<int64_t> Add(const std::vector<int64_t>& pids);
  // Records one start an exec source reported, of the process `id` (its
  // start time read by the source), told apart from other starts of the same
  // process (a second exec, a change of user) by `key`. False when that very
  // start was recorded within the keep time: it has been analysed already.
  bool AddStart(const ProcessIdentity& id, uint64_t key);
  // PIDs recorded within the keep time whose process still runs (same start
  // time) and was not handed back.
  [[nodiscard]] std::vector<int64_t> Pids();
  // Hands the process `id` back to the scan: its analysis could not decide
  // it (php had not opened its script yet), so the next scan must not leave
  // it out. Its starts stay recorded as analysed.
  void HandBack(const ProcessIdentity& id);

 private:
  struct Entry {
    int64_t pid = 0;
    uint64_t start = 0;
    std::chrono::steady_clock::time_point at;
    uint64_t key = 0;  // AddStart's; 0 for Add
    bool handedBack = false;
  };
  [[nodiscard]] std::optional<uint64_t> StartOf(int64_t pid) const;
  void PushLocked(const Entry& e) REQUIRES(mu_);
  void ExpireLocked() REQUIRES(mu_);

  const Options options_;
  Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);                  // oldest first
  std::unordered_map<uint64_t, size_t> keys_ GUARDED_BY(mu_);  // AddStart's keys in entries_
};

}  // namespace vx::processanalysis
