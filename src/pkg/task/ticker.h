#pragma once
// Tick sources for the module runner and periodic tasks. Production code uses
// RealTickers(); tests hand in ManualTickers so they advance time themselves.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/util/thread_annotations.h"

namespace vx {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false once the ticker is stopped. Called by
  // the ticker's owner thread only.
  virtual bool Wait() = 0;
  // Safe from any thread; wakes a blocked Wait() at once.
  virtual void Stop() = 0;
};

using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::seconds interval)>;

// Steady-clock tickers: the first tick one interval after creation, then on
// the interval's grid; ticks missed while the owner was busy collapse into one
// pending tick.
[[nodiscard]] TickerFactory RealTickers();

// A ticker that ticks only when told to. Shared between the owner (through
// the Ticker handed out by ManualTickers) and the test.
class ManualTicker {
 public:
  explicit ManualTicker(std::chrono::seconds interval) : interval_(interval) {}

  [[nodiscard]] std::chrono::seconds interval() const { return interval_; }
  // Makes one tick pending; a tick not yet taken absorbs further ones.
  void Tick();
  // Waits until the owner has taken every pending tick and is blocked in Wait()
  // again. False when the ticker was stopped or the timeout passed first.
  [[nodiscard]] bool WaitUntilBlocked(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Tick() then WaitUntilBlocked(): one whole round of the owner's loop.
  [[nodiscard]] bool TickAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  [[nodiscard]] bool stopped() const;

  bool Wait();
  void Stop();

 private:
  const std::chrono::seconds interval_;
  mutable Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool waiting_ GUARDED_BY(mu_) = false;  // owner blocked in Wait()
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Factory of ManualTickers that remembers each one it made, in order.
class ManualTickers {
 public:
  ManualTickers();
  // Usable after this object is gone: the record lives as long as the factory.
  [[nodiscard]] TickerFactory Factory() const;
  // The index-th ticker created (0-based), waiting up to `timeout` for it to
  // appear; nullptr on timeout.
  [[nodiscard]] std::shared_ptr<ManualTicker> Get(size_t index,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  [[nodiscard]] size_t Count() const;

 private:
  struct Record {
    Mutex mu;
    CondVar cv;
    std::vector<std::shared_ptr<ManualTicker>> tickers GUARDED_BY(mu);
  };
  std::shared_ptr<Record> record_;
};

}  // namespace vx
