#pragma once
// Turns audit record lines into process rows and sends each completed event
// straight into the analysis pipeline.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/modules/processanalysis/audit/audit_parse.h"
#include "internal/modules/processanalysis/audit/drop_counter.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

// The analysis pipeline as the audit stream sees it: analyse the processes
// `pids` at once, with `pidData` holding their rows. The worker wires it to
// the process table for those IDs, the rules, grouping, enrichment and
// evaluation. A not-found error (Error::IsNotFound) means the processes had
// already ended.
using AuditAnalyzeFn = std::function<Status(const std::vector<int64_t>& pids, const ProcessDataMap& pidData)>;

class AuditDMessageHandler {
 public:
  struct Options {
    // Empty: completed events are parsed and dropped.
    AuditAnalyzeFn analyze;
    // Against the events' own times, which are wall-clock times.
    SystemClock now = RealSystemClock();
    // Paces the log lines about dropped open events.
    SteadyClock steady_now = RealSteadyClock();
    // Open events kept at most; the oldest is dropped for a new one.
    size_t max_cached_events = 10000;
  };

  AuditDMessageHandler() : AuditDMessageHandler(Options()) {}
  explicit AuditDMessageHandler(Options options);
  AuditDMessageHandler(const AuditDMessageHandler&) = delete;
  AuditDMessageHandler& operator=(const AuditDMessageHandler&) = delete;

  // Parses whole record lines, taking the cache's lock per line. The events
  // they complete are analysed together at the end, in one pipeline call (one
  // `ps` for all of them) without the lock held: a storm of short-lived
  // interpreters costs one listing per processing run, not one per process.
  void ProcessMessages(std::string_view text) EXCLUDES(mu_) {
    ProcessMessages(std::span<const std::string_view>(&text, 1));
  }
  void ProcessMessages(std::span<const std::string_view> texts) EXCLUDES(mu_);

  // Events analysed in one pipeline call at most.
  static constexpr size_t kMaxBatch = 512;

  // Row of a completed event; nullopt without error for events of other rules.
  [[nodiscard]] Result<std::optional<ProcessDataRow>> ProcessRow(const AuditCacheEntry& entry) const {
    return parser_.ProcessRow(entry);
  }

  // Runs the pipeline for these processes; failures are logged.
  void ProcessImmediately(const std::vector<int64_t>& pids, const ProcessDataMap& pidData);

  // Runs `f` on the cache of open events, under its lock; answers what `f` does.
  template <class F>
  decltype(auto) WithCache(F&& f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::forward<F>(f)(cached_);
  }

  // True when the event time is more than `seconds` in the past, or unreadable.
  [[nodiscard]] bool OldMessage(std::string_view timestamp, double seconds) const;

  // Removes every entry older than `seconds`, wherever it sits. Answers how
  // many went.
  size_t PurgeOlderThan(double seconds) EXCLUDES(mu_);

  // Open events are given this long to complete; the worker sweeps older
  // ones out (an event cut off by lost data never completes).
  static constexpr double kOpenEventSeconds = 20;

  // Completed events of our rules handed to the pipeline.
  [[nodiscard]] uint64_t EventsAnalysed() const { return analysed_; }
  // Open events pushed out because the cache was full.
  [[nodiscard]] uint64_t OpenEventsDropped() const { return evicted_.Total(); }

  [[nodiscard]] static std::string HexLookUp(std::string_view text) { return processanalysis::HexLookUp(text); }
  [[nodiscard]] const AuditParser& parser() const { return parser_; }

 private:
  // Adds the row of a completed event to the batch (a later event of the
  // same process replaces its earlier row).
  void collectRow(const AuditCacheEntry& entry, std::vector<int64_t>& pids, ProcessDataMap& rows) const;

  const Options options_;
  const AuditParser parser_;
  Mutex mu_;
  AuditRecordCache cached_ GUARDED_BY(mu_);
  std::atomic<uint64_t> analysed_{0};
  DropCounter evicted_;  // the cache's evictions, for readers without mu_
};

}  // namespace vx::processanalysis
