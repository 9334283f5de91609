#pragma once
// Starts waiting for the analysis: the sources' reader threads put them in,
// one analysis thread takes them out in batches. Bounded by count and by
// bytes: past either bound the oldest start is dropped and counted (and the
// process table is scanned, which finds what was dropped), so a storm of
// starts costs bounded memory and what starts after it is still seen.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "internal/modules/processanalysis/audit/drop_counter.h"
#include "internal/modules/processanalysis/exec/exec_event.h"
#include "pkg/util/clock.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

class ExecQueue {
 public:
  using AnalyzeFn = std::function<void(std::vector<ExecEvent>& batch)>;
  struct Options {
    size_t maxEvents = 8192;
    size_t maxBytes = size_t{32} << 20;
    // Starts analysed together at most (one pass of the pipeline).
    size_t maxBatch = 512;
    // Paces the log lines about dropped starts.
    SteadyClock now = RealSteadyClock();
    // false: no thread; Drain() analyses (tests).
    bool thread = true;
  };

  // `analyze` runs on the queue's thread; `dropped` (may be empty) is told how
  // many starts were dropped, on the thread that pushed.
  ExecQueue(Options options, AnalyzeFn analyze, std::function<void(uint64_t)> dropped);
  ExecQueue(const ExecQueue&) = delete;
  ExecQueue& operator=(const ExecQueue&) = delete;
  // Stops the thread; starts still queued are not analysed.
  ~ExecQueue();

  void Push(ExecEvent&& event);
  // Stops the thread (after the batch it analyses); starts queued later are dropped.
  void Close();
  // Analyses what is queued on the calling thread (without a thread of its own).
  void Drain();

  [[nodiscard]] uint64_t Dropped() const { return dropped_.Total(); }
  [[nodiscard]] size_t Queued() const;

 private:
  void Loop();
  // Takes up to one batch; the lock is held.
  std::vector<ExecEvent> TakeLocked() REQUIRES(mu_);

  const Options options_;
  const AnalyzeFn analyze_;
  const std::function<void(uint64_t)> onDropped_;
  DropCounter dropped_;

  mutable Mutex mu_;
  CondVar cv_;  // with mu_: queued, or stopping_
  struct Entry {
    ExecEvent event;
    size_t bytes = 0;
  };
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  Mutex threadMu_;
  std::thread thread_ GUARDED_BY(threadMu_);
};

// Bytes of memory an event holds (for the queue's bound).
[[nodiscard]] size_t ExecEventBytes(const ExecEvent& e);

}  // namespace vx::processanalysis
