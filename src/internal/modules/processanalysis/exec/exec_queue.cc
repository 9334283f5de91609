/*
 * Holds starts between the threads that push them and the one that analyses them. Push charges
 * each event its size and makes room from the front; Loop or Drain takes batches from the front
 * too, so order is kept. The analysis runs with mu_ released, which lets pushing go on meanwhile.
 * mu_ guards the queue, its byte total and the stop flag.
 */
#include "internal/modules/processanalysis/exec/exec_queue.h"

#include <utility>

#include <glog/logging.h>

namespace vx::processanalysis {

size_t ExecEventBytes(const ExecEvent& e) {
  size_t n = sizeof(ExecEvent) + e.cwd.capacity();
  for (const auto& a : e.argv) n += sizeof(std::string) + a.capacity();
  return n;
}

ExecQueue::ExecQueue(Options options, AnalyzeFn analyze, std::function<void(uint64_t)> dropped)
    : options_(std::move(options)),
      analyze_(std::move(analyze)),
      onDropped_(std::move(dropped)),
      dropped_(options_.now) {
  if (options_.thread) thread_ = std::thread([this] { Loop(); });
}

ExecQueue::~ExecQueue() { Close(); }

void ExecQueue::Close() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    queue_.clear();
    bytes_ = 0;
  }
  cv_.NotifyAll();
  // The join happens after mu_ is released: Loop needs mu_ to see stopping_, so joining under it
  // would deadlock. A second Close finds nothing joinable.
  MutexLock lock(threadMu_);
  if (thread_.joinable()) thread_.join();
}

void ExecQueue::Push(ExecEvent&& event) {
  const size_t bytes = ExecEventBytes(event);
  uint64_t dropped = 0;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    // The oldest go: what starts now is still seen after a flood.
    while (!queue_.empty() && (queue_.size() >= options_.maxEvents || bytes_ + bytes > options_.maxBytes)) {
      bytes_ -= queue_.front().bytes;
      queue_.pop_front();
      ++dropped;
    }
    // Once the queue is empty the event goes in whatever its size, so one larger than maxBytes is
    // held alone.
    bytes_ += bytes;
    queue_.push_back({std::move(event), bytes});
  }
  cv_.NotifyOne();
  if (dropped == 0) return;
  if (const auto report = dropped_.Add(dropped)) {
    LOG(WARNING) << "Error: exec event queue full (" << options_.maxEvents << " starts or " << options_.maxBytes
                 << " bytes); dropped the oldest starts: " << report->total
                 << " in all; the process table is scanned for them";
  }
  // Called for every push that dropped something, even when the log line is held back, and without
  // mu_ held.
  if (onDropped_) onDropped_(dropped);
}

size_t ExecQueue::Queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

std::vector<ExecEvent> ExecQueue::TakeLocked() {
  std::vector<ExecEvent> batch;
  while (!queue_.empty() && batch.size() < options_.maxBatch) {
    bytes_ -= queue_.front().bytes;
    batch.push_back(std::move(queue_.front().event));
    queue_.pop_front();
  }
  return batch;
}

void ExecQueue::Drain() {
  for (;;) {
    std::vector<ExecEvent> batch;
    {
      MutexLock lock(mu_);
      batch = TakeLocked();
    }
    if (batch.empty()) return;
    analyze_(batch);
  }
}

void ExecQueue::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) cv_.Wait(mu_);
    if (stopping_) return;
    std::vector<ExecEvent> batch = TakeLocked();
    lock.Unlock();
    try {
      analyze_(batch);
    } catch (const std::exception& e) {
      // One batch's failure must not end the analysis of every later start.
      LOG(INFO) << "Error: analyzing processes: " << e.what();
    }
    lock.Lock();
  }
}

}  // namespace vx::processanalysis
