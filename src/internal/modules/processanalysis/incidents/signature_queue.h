#pragma once
// Signature requests off the threads that detect and kill: the signature
// tool may take its whole time limit (a minute), and the next kill must not
// wait for it. One thread runs the requests in the order they came. A
// request already waiting or running under the same key (the same content
// of the same user, found again by the next scan) is not queued twice, and
// at most `maxWaiting` wait; what is refused is found again by a later scan.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

class SignatureQueue {
 public:
  struct Options {
    size_t maxWaiting = 64;
  };
  SignatureQueue() : SignatureQueue(Options{}) {}
  explicit SignatureQueue(Options options);
  ~SignatureQueue() { Stop(); }
  SignatureQueue(const SignatureQueue&) = delete;
  SignatureQueue& operator=(const SignatureQueue&) = delete;

  enum class Queued { Yes, AlreadyQueued, Full, Stopped };
  // Queues `job` under `key`. A job that is not queued, or dropped by Stop,
  // is destroyed without running: what it holds (a private copy to sign)
  // must clean itself up.
  Queued Submit(std::string key, std::function<void()> job);
  // Whether a job under `key` waits or runs.
  [[nodiscard]] bool Has(const std::string& key) const;
  // No further job runs; waiting ones are dropped; waits for the one that
  // runs (the owner's teardown: the daemon's shutdown leaves it be).
  void Stop();
  // Waits until no job waits or runs, at most `timeout`; true when idle.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void Run();

  const Options options_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<std::pair<std::string, std::function<void()>>> waiting_ GUARDED_BY(mu_);
  std::set<std::string> keys_ GUARDED_BY(mu_);  // waiting and running
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace vx::processanalysis
