#include "pkg/task/ticker.h"

#include <algorithm>
#include <utility>

namespace vx {
namespace {

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(std::chrono::seconds interval)
      : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

  bool Wait() override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_) {
        // Skip the grid points that passed while the owner was busy: they
        // count as this one pending tick.
        next_ += interval_ * ((now - next_) / interval_ + 1);
        return true;
      }
      cv_.wait_until(lock, next_);
    }
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point next_;  // guarded by mu_
  bool stopped_ = false;                        // guarded by mu_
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
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool ManualTicker::Wait() {
  std::unique_lock lock(mu_);
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return pending_ || stopped_; });
  waiting_ = false;
  if (stopped_) return false;
  pending_ = false;
  return true;
}

void ManualTicker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool ManualTicker::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool ManualTicker::WaitUntilBlocked(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return stopped_ || (waiting_ && !pending_); });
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
      std::lock_guard lock(record->mu);
      record->tickers.push_back(t);
    }
    record->cv.notify_all();
    return std::make_unique<ManualTickerHandle>(std::move(t));
  };
}

std::shared_ptr<ManualTicker> ManualTickers::Get(size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(record_->mu);
  record_->cv.wait_for(lock, timeout, [&] { return record_->tickers.size() > index; });
  return record_->tickers.size() > index ? record_->tickers[index] : nullptr;
}

size_t ManualTickers::Count() const {
  std::lock_guard lock(record_->mu);
  return record_->tickers.size();
}

}  // namespace vx
