#pragma once
// Incidents on their way to the central service. The analysis stores each
// incident here and goes on at once; a sender thread of its own delivers
// them oldest first, retries with a capped backoff, and removes each one only
// once the service accepted it, so an outage neither holds a kill nor loses
// a report, and what waits at a stop is sent after the next start.
//
// The store is a SQLite file in a directory only root may enter. One
// transaction per incident in write-ahead-log mode with full sync: a crash
// at any moment leaves the whole record or none, and one sync per record is
// all a detection thread pays (a rollback journal needs at least two). When
// the file cannot be opened, or a write to it fails, incidents are kept in
// memory under smaller bounds until the daemon stops, and that is logged.
//
// Bounded in count and bytes: at the bound the oldest waiting incidents are
// dropped and counted, with one log line per time the outbox fills up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "internal/modules/processanalysis/status/counters.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

// One incident as it waits: the incident object exactly as it goes into the
// save request's "incidents" list, and the key its deliveries carry (the
// "Idempotency-Key" header), which tells a repeated delivery apart.
struct StoredIncident {
  int64_t id = 0;  // order of storing within its store
  std::string key;
  std::string type;        // "Killed", "Inspecting"
  std::string body;        // JSON text of the incident object
  int64_t queuedAtMs = 0;  // wall clock, Unix milliseconds
};

// What one delivery attempt came to.
enum class Delivery {
  Accepted,  // the service took it: removed
  Failed,    // not taken this time (no answer, an error status): tried again later
  Refused,   // the service refuses this very incident (a 4xx about its content): never sent again
};

struct OutboxOptions {
  // The SQLite file; its directory is created 0700 and taken from others.
  // Empty: the incidents are kept in memory only.
  std::string path;
  // An incident is one to a few KiB (a group with its processes; running
  // code up to 128 KiB): 10,000 of them are days of kills on a server under
  // attack while the service is away, in a few tens of MiB of disk.
  size_t maxIncidents = 10000;
  uint64_t maxBytes = uint64_t{64} << 20;
  // Without the file the incidents take the daemon's memory: a tighter bound.
  size_t memoryMaxIncidents = 1000;
  uint64_t memoryMaxBytes = uint64_t{8} << 20;
  // The pause after the first failed attempt in a row, doubled after each
  // further one up to the cap: an hour-long outage costs a request a minute.
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds maxRetry{60000};
  SteadyClock clock = RealSteadyClock();      // when the next attempt is due
  SystemClock wallClock = RealSystemClock();  // when an incident was stored (kept across restarts)
  // A number in [0, 1): spreads the retries of many servers after one outage.
  std::function<double()> jitter;
  // Sent, failed attempts, dropped and refused are counted here; null: nowhere outside.
  std::shared_ptr<ModuleCounters> counters;
};

// The pause before the next attempt after `failures` failed attempts in a
// row (1 or more): firstRetry doubled per further failure up to maxRetry;
// its second half scaled by `jitter` (in [0, 1)).
[[nodiscard]] std::chrono::milliseconds RetryDelay(int failures, const OutboxOptions& options, double jitter);

// Where the daemon keeps its outbox: "ProcessAnalysis/outbox/incidents.db" in varDir.
[[nodiscard]] std::string OutboxPath(const std::string& varDir);

class Outbox {
 public:
  using Deliver = std::function<Delivery(const StoredIncident&)>;

  // Opens the file (a broken one is set aside and a new one made); on
  // failure the incidents are kept in memory, which is logged.
  explicit Outbox(OutboxOptions options);
  // Stops the sender and waits for an attempt in flight to end.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Stores one incident (the JSON text of the incident object) under a new
  // key; the oldest waiting ones go when the bound is reached. False when
  // it could not be kept (larger than the bound by itself; counted dropped).
  bool Put(std::string_view type, std::string body);

  // Starts the sender thread with `deliver`, which sends one incident and
  // says what became of it. Once; incidents stored before wait for it.
  void Start(Deliver deliver);
  // The sender makes no further attempt; an attempt in flight is not waited
  // for, but its outcome is still recorded. What waits stays stored.
  void Stop();

  // One step of the sender: the oldest waiting incident is sent when its
  // attempt is due by the clock. The sender thread runs these; tests drive
  // them with their own clock.
  enum class Step { Empty, NotDue, Accepted, Failed, Refused, Stopped };
  Step DeliverDue(const Deliver& deliver);

  // Waits until nothing waits, at most `timeout`; true when empty.
  bool WaitEmpty(std::chrono::milliseconds timeout);

  struct Stats {
    uint64_t queued = 0;
    uint64_t bytes = 0;
    int64_t oldestQueuedAtMs = 0;  // 0 when nothing waits
    bool durable = false;          // the file is in use (else memory only)
    uint64_t inMemory = 0;         // incidents only in memory, lost at a stop
  };
  [[nodiscard]] Stats GetStats() const;
  [[nodiscard]] const std::string& path() const { return options_.path; }

  class Store;  // one of the two kinds of storage (outbox.cc)

 private:
  struct Head {
    Store* store = nullptr;
    StoredIncident incident;
  };
  // The oldest waiting incident of either store, after the last one done.
  [[nodiscard]] std::optional<Head> OldestLocked() REQUIRES(mu_);
  // Stores `incident` in `store`, dropping its oldest to stay within `max*`.
  [[nodiscard]] Status PutLocked(Store& store, StoredIncident& incident, size_t maxIncidents, uint64_t maxBytes)
      REQUIRES(mu_);
  void Finish(Store* store, const StoredIncident& incident, Delivery outcome);
  void Run();
  [[nodiscard]] std::string NewKey();
  void Count(std::atomic<uint64_t> ModuleCounters::* counter, uint64_t n = 1);

  const OutboxOptions options_;

  mutable Mutex mu_;
  CondVar cv_;
  std::unique_ptr<Store> file_ GUARDED_BY(mu_);    // null when the file is not in use
  std::unique_ptr<Store> memory_ GUARDED_BY(mu_);  // made on first need
  Store* inFlight_ GUARDED_BY(mu_) = nullptr;      // the store of the incident being sent
  int64_t inFlightId_ GUARDED_BY(mu_) = 0;
  int failures_ GUARDED_BY(mu_) = 0;  // failed attempts in a row
  std::chrono::steady_clock::time_point nextAttempt_ GUARDED_BY(mu_){};
  bool fullLogged_ GUARDED_BY(mu_) = false;  // until the outbox drains to half
  bool writeFailureLogged_ GUARDED_BY(mu_) = false;
  uint64_t puts_ GUARDED_BY(mu_) = 0;                     // incidents stored so far (wakes the sender)
  std::unique_ptr<std::mt19937_64> rng_ GUARDED_BY(mu_);  // the jitter unless options give one
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  Deliver deliver_;  // set once by Start, before the thread
  std::thread sender_;
};

}  // namespace vx::processanalysis
