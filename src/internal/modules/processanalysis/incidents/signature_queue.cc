#include "internal/modules/processanalysis/incidents/signature_queue.h"

#include <exception>

#include <glog/logging.h>

#include "pkg/util/threads.h"

namespace vx::processanalysis {

SignatureQueue::SignatureQueue(Options options) : options_(options), thread_([this] { Run(); }) {}

SignatureQueue::Queued SignatureQueue::Submit(std::string key, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Queued::Stopped;
    if (keys_.contains(key)) return Queued::AlreadyQueued;
    if (waiting_.size() >= options_.maxWaiting) return Queued::Full;
    keys_.insert(key);
    waiting_.emplace_back(std::move(key), std::move(job));
  }
  cv_.notify_all();
  return Queued::Yes;
}

bool SignatureQueue::Has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

void SignatureQueue::Stop() {
  std::deque<std::pair<std::string, std::function<void()>>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(waiting_);
  }
  cv_.notify_all();
  // Destroyed outside the lock: what they hold cleans up after itself.
  dropped.clear();
  JoinOrDetach(thread_);
}

bool SignatureQueue::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_.empty() && !running_; });
}

void SignatureQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    auto [key, job] = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      LOG(INFO) << "Error: while creating signature: " << e.what();
    }
    job = nullptr;
    lock.lock();
    running_ = false;
    keys_.erase(key);
    cv_.notify_all();
  }
}

}  // namespace vx::processanalysis
