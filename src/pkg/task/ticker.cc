/*
 * Provides two tick sources behind one interface: one follows the steady clock, the other ticks
 * when a test says so. In both, Wait() sleeps on a condition variable and Stop() sets a flag and
 * wakes it; a stop wins over a pending tick. ManualTickers hands the owner a handle and keeps the
 * ticker itself in a shared record, where a test finds it by order of creation.
 */
#include "pkg/task/ticker.h"
#include "pkg/util/thread_annotations.h"

#include <algorithm>
#include <utility>

namespace vx {
namespace {

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(std::chrono::seconds interval)
      : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

  bool Wait() override {
    MutexLock lock(mu_);
    for (;;) {
      if (stopped_) return false;
      const auto now = std::chrono::steady_clock::now();
      // With a 5 s interval, next_ at 10 and now at 23, 13 / 5 + 1 = 3 steps move next_ to 25.
      if (now >= next_) {
        // Skip the grid points that passed while the owner was busy: they
        // count as this one pending tick.
        next_ += interval_ * ((now - next_) / interval_ + 1);
        return true;
      }
      // May return early or because of a stop, so the loop checks both conditions again.
      cv_.WaitUntil(mu_, next_);
    }
  }

  void Stop() override {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  Mutex mu_;
  CondVar cv_;
  std::chrono::steady_clock::time_point next_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// What a ManualTickers factory hands to the owner: forwards to the shared
// ManualTicker the test holds, so either side may go away first.
class ManualTickerHandle final : public Ticker {
 public:
  explicit ManualTickerHandle(std::shared_ptr<ManualTicker> t) : t_(std::move(t)) {}
  bool Wait() override { return t_->Wait(); }
  void Stop() override { t_->Stop(); }

 private:
  const std::shared_ptr<ManualTicker> t_;
};

}  // namespace

TickerFactory RealTickers() {
  return [](std::chrono::seconds interval) -> std::unique_ptr<Ticker> {
    // A zero interval would spin (and divide by zero when skipping ticks).
    return std::make_unique<RealTicker>(std::max(interval, std::chrono::seconds(1)));
  };
}

void ManualTicker::Tick() {
  {
    MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.NotifyAll();
}

bool ManualTicker::Wait() {
  MutexLock lock(mu_);
  waiting_ = true;
  // Tells WaitUntilBlocked() that the owner is back in Wait().
  cv_.NotifyAll();
  while (!pending_ && !stopped_) cv_.Wait(mu_);
  waiting_ = false;
  if (stopped_) return false;
  pending_ = false;
  return true;
}

void ManualTicker::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.NotifyAll();
}

bool ManualTicker::stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

bool ManualTicker::WaitUntilBlocked(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  // After Tick(), waiting_ stays true until the owner has woken, so it proves nothing by itself:
  // the tick must have been taken as well.
  while (!stopped_ && !(waiting_ && !pending_) && cv_.WaitUntil(mu_, deadline)) {}
  return !stopped_ && waiting_ && !pending_;
}

bool ManualTicker::TickAndWait(std::chrono::milliseconds timeout) {
  Tick();
  return WaitUntilBlocked(timeout);
}

ManualTickers::ManualTickers() : record_(std::make_shared<Record>()) {}

TickerFactory ManualTickers::Factory() const {
  return [record = record_](std::chrono::seconds interval) -> std::unique_ptr<Ticker> {
    auto t = std::make_shared<ManualTicker>(interval);
    {
      MutexLock lock(record->mu);
      // The record shares ownership, so a test can still look at a ticker whose owner has dropped
      // its handle.
      record->tickers.push_back(t);
    }
    record->cv.NotifyAll();
    return std::make_unique<ManualTickerHandle>(std::move(t));
  };
}

std::shared_ptr<ManualTicker> ManualTickers::Get(size_t index, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(record_->mu);
  while (record_->tickers.size() <= index && record_->cv.WaitUntil(record_->mu, deadline)) {}
  // The size is tested again, so a ticker that appears right at the deadline is still returned.
  return record_->tickers.size() > index ? record_->tickers[index] : nullptr;
}

size_t ManualTickers::Count() const {
  MutexLock lock(record_->mu);
  return record_->tickers.size();
}

}  // namespace vx
