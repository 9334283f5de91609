/*
 * Runs queued jobs one after another on a single thread. Submit records a job and its key under
 * the lock, Run takes the front job out and runs it unlocked, and the key stays registered until
 * that job has ended and been destroyed. The worker and WaitIdle sleep on the same condition
 * variable, so changes notify all waiters.
 */
#include "internal/modules/processanalysis/incidents/signature_queue.h"

#include <exception>

#include <glog/logging.h>

#include "pkg/util/threads.h"

namespace vx::processanalysis {

// thread_ is declared last in the class, so the lock, the queue and the flags exist before Run
// touches them.
SignatureQueue::SignatureQueue(Options options) : options_(options), thread_([this] { Run(); }) {}

SignatureQueue::Queued SignatureQueue::Submit(std::string key, std::function<void()> job) {
  {
    MutexLock lock(mu_);
    if (stopping_) return Queued::Stopped;
    if (keys_.contains(key)) return Queued::AlreadyQueued;
    if (waiting_.size() >= options_.maxWaiting) return Queued::Full;
    keys_.insert(key);
    waiting_.emplace_back(std::move(key), std::move(job));
  }
  cv_.NotifyAll();
  return Queued::Yes;
}

bool SignatureQueue::Has(const std::string& key) const {
  MutexLock lock(mu_);
  return keys_.contains(key);
}

void SignatureQueue::Stop() {
  std::deque<std::pair<std::string, std::function<void()>>> dropped;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(waiting_);
  }
  cv_.NotifyAll();
  // Destroyed outside the lock: what they hold cleans up after itself.
  dropped.clear();
  JoinOrDetach(thread_);
}

bool SignatureQueue::WaitIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (!waiting_.empty() || running_) {
    if (!cv_.WaitUntil(mu_, deadline)) return waiting_.empty() && !running_;
  }
  return true;
}

void SignatureQueue::Run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && waiting_.empty()) cv_.Wait(mu_);
    if (stopping_) return;
    auto [key, job] = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = true;
    lock.Unlock();
    try {
      job();
    } catch (const std::exception& e) {
      LOG(INFO) << "Error: while creating signature: " << e.what();
    }
    // Destroys what the job holds while unlocked and before the key is erased, so its cleanup is
    // over before the same key can be queued again or WaitIdle reports idle.
    job = nullptr;
    lock.Lock();
    running_ = false;
    keys_.erase(key);
    cv_.NotifyAll();
  }
}

}  // namespace vx::processanalysis
